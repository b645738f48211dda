// The simulator's line trace read as it grows (lines "MICROS TX|RX HEX").
#ifndef VANTRO_BENCH_TRACE_TAIL_H
#define VANTRO_BENCH_TRACE_TAIL_H

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

struct TraceLine {
    uint64_t micros;
    bool tx;
    unsigned byte;
};

class TraceTail {
public:
    explicit TraceTail(const std::string &path) : in_(path) {}
    std::vector<TraceLine> more()
    {
        std::vector<TraceLine> out;
        std::string l;
        while (true) {
            std::streampos at = in_.tellg();
            if (!std::getline(in_, l) || in_.eof()) {
                in_.clear();
                in_.seekg(at);  // a line not yet complete is read again later
                break;
            }
            if (l.empty() || l[0] == '#')
                continue;
            unsigned long long us;
            char dir[3];
            unsigned b;
            if (std::sscanf(l.c_str(), "%llu %2s %x", &us, dir, &b) == 3)
                out.push_back({us, dir[0] == 'T', b});
        }
        return out;
    }

private:
    std::ifstream in_;
};

#endif
