// vantrod attacked as a hostile or careless client would: one table, each row what is
// sent and what must and must not follow on the line, in the answers and in the log.
// The real daemon on the simulated layout, loopback only.

#include "daemon.h"
#include "http_client.h"
#include "sim_trace.h"
#include "srcp_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vantro::test;
using namespace std::chrono_literals;

namespace {

// Matches may overlap, because each search resumes one character past the last hit: "aa" occurs
// twice in "aaa". The log checks rely on the exact number, so a text that is logged twice is told
// apart from one logged once.
size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The id fills the low byte and the direction the high one: element 5 straight is 0x2105,
// otherwise 0x2205. An id above 255 would run into the high byte, so the rows stop at 255.
uint32_t elementWord(int id, bool straight) { return static_cast<uint32_t>((straight ? 0x2100 : 0x2200) | id); }
// The shift binds tighter than the ors, so the step lands in bits 8 to 11, f in bit 12 and the id
// in the low byte. Train 3 at step 9 is 0x0903; train 4 at step 5 with f is 0x1505.
uint32_t trainWord(int id, int step, bool f = false) { return static_cast<uint32_t>(step << 8 | (f ? 0x1000 : 0) | id); }

// A train set to step 1 after everything else: once it is on the line, every command
// queued before it is, too. Refused while the queue is full, so tried until taken.
std::vector<uint32_t> settle(Daemon &d)
{
    // A session of its own, so the row's clients may be closed, refused or still waiting without
    // disturbing the mark. Train 80 is used by no row, which keeps the mark 0x0150 distinct from
    // every word a row expects.
    Client c(d.srcpPort());
    c.handshake();
    EXPECT_EQ(c.request("INIT 1 GL 80 N"), "200 OK");
    const uint32_t mark = trainWord(80, 1);
    auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    for (;;) {
        std::string answer = c.request("SET 1 GL 80 1 1 14 0");
        if (answer == "200 OK")
            break;
        // Any other answer is recorded as a failure, but the loop goes on trying until the
        // deadline.
        EXPECT_EQ(answer, "413 ERROR temporarily prohibited");
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the queue never took the mark";
            // The failure has to be recorded here: a row that expects no words at all would
            // otherwise take the empty result for a pass.
            return {};
        }
        std::this_thread::sleep_for(20ms);
    }
    std::vector<uint32_t> w;
    // The line is read afresh on each try, and w keeps the last reading even when the wait times
    // out, so a failing row still shows what did arrive.
    vantro::test::waitUntil([&] {
        w = d.words();
        return !w.empty() && w.back() == mark;
    }, kHangGuard);
    EXPECT_FALSE(w.empty());
    // The mark is taken off again, so that rows compare only the words they caused themselves.
    if (!w.empty() && w.back() == mark)
        w.pop_back();
    return w;
}

// Below it every descriptor of the process is open.
rlim_t lowestFreeDescriptor(pid_t pid)
{
    // Reads the process's open descriptors from /proc, skipping the dot entries. If the directory
    // cannot be opened the set stays empty and the result is 0.
    std::set<int> open;
    if (DIR *dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent *e = ::readdir(dir))
            if (e->d_name[0] != '.')
                open.insert(std::atoi(e->d_name));
        ::closedir(dir);
    }
    // Looks for the first gap, not the highest number or the count. With 0, 1, 2 and 4 open the
    // result is 3; as a limit that forbids descriptor 3, whereas the count, 4, would still let one
    // more be opened.
    int fd = 0;
    while (open.count(fd))
        ++fd;
    return static_cast<rlim_t>(fd);
}

// The welcome of a new session once a slot is free (each try refused until then).
std::string welcomeOnceFree(int port)
{
    auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (std::chrono::steady_clock::now() < deadline) {
        Client c(port);
        std::string l = c.readRaw();
        if (l.rfind("vantrod ", 0) == 0)
            return "vantrod";
        std::this_thread::sleep_for(100ms);
    }
    return "no slot came free";
}

// HTTP/1.1 keeps the connection open after the reply unless told otherwise, and the row on the web
// connection cap needs that: its first two connections must stay occupied.
const char *const kGetState = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Content-Length is taken from the body, so requests can be strung together in one send and the
// daemon finds where the next begins. The body {"straight": true} gives 18.
std::string post(const std::string &target, const std::string &body)
{
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Filled by a row's attack function and handed to its expect function. A row that does not look at
// the line leaves words empty.
struct Seen {
    std::vector<std::string> answers;  // as the attack gathered them
    std::vector<uint32_t> words;       // on the line
};

// Rows are filled in by position, so the order of these fields is part of the table's format. The
// log texts are checked last, after the daemon has ended.
struct Attack {
    const char *name;
    std::vector<std::string> args;                 // beside --srcp 127.0.0.1:0 --no-http
    // Returns a value, so gtest's ASSERT macros, which return nothing, cannot be used inside it;
    // only the expect function may stop early with them.
    std::function<Seen(Daemon &)> attack;
    std::function<void(const Seen &)> expect;      // on the answers and the line
    // Plain substrings, not patterns. A trailing newline matters: it tells a message logged on its
    // own from the same message followed by a repeat count.
    std::vector<std::string> logOnce;              // each in the log exactly once
    std::vector<std::string> logNever;
};

std::vector<Attack> attacks()
{
    std::vector<Attack> rows;

    rows.push_back({"a web page's POST to the SRCP port runs nothing",
        {},
        [](Daemon &d) {
            Client c(d.srcpPort());
            c.send("POST / HTTP/1.1\r\nHost: 127.0.0.1:4303\r\nOrigin: http://evil.example\r\n"
                   "Content-Type: text/plain\r\n\r\nSET PROTOCOL SRCP 0.8.4\nSET CONNECTIONMODE SRCP COMMAND\n"
                   "GO\nSET 1 POWER OFF\nTERM 0 SERVER\n");
            Seen s;
            s.answers.push_back(c.readRaw().substr(0, 8));  // the welcome, then nothing
            while (true) {
                try {
                    s.answers.push_back(c.readRaw());
                } catch (const std::exception &) {
                    break;
                }
            }
            s.words = settle(d);
            return s;
        },
        [](const Seen &s) {
            EXPECT_EQ(s.answers, std::vector<std::string>{"vantrod "});
            EXPECT_TRUE(s.words.empty());
        },
        {"(127.0.0.1:", "closed: an HTTP request, not SRCP"},
        {"srcp session 1 COMMAND", "stopping (TERM 0 SERVER)"}});

    rows.push_back({"a flood of switchings: beyond the bound refused at once, what was taken all reaches the line",
        {},
        [](Daemon &d) {
            Client c(d.srcpPort());
            c.handshake();
            // The line stands still while the flood comes, however slowly the daemon takes it.
            d.control().command("cts hold");
            std::string batch;
            for (int a = 1; a <= 200; ++a)
                batch += "INIT 1 GA " + std::to_string(a) + " N\n";
            for (int a = 1; a <= 200; ++a)
                batch += "SET 1 GA " + std::to_string(a) + " 0 1 -1\n";
            c.send(batch);
            Seen s;
            for (int k = 0; k < 400; ++k)
                s.answers.push_back(c.read());
            d.control().command("cts release");
            s.words = settle(d);
            return s;
        },
        [](const Seen &s) {
            std::vector<uint32_t> want;
            size_t refused = 0;
            for (int a = 1; a <= 200; ++a) {
                const std::string &answer = s.answers.at(199 + a);
                if (answer == "200 OK") {
                    want.push_back(elementWord(a, false));
                    want.push_back(0x20);
                } else {
                    EXPECT_EQ(answer, "413 ERROR temporarily prohibited") << a;
                    ++refused;
                }
            }
            EXPECT_GT(refused, 0u);
            EXPECT_GE(want.size() / 2, 436u / 3);  // at least the bound was taken
            EXPECT_EQ(s.words, want);
        },
        {},
        {}});

    rows.push_back({"the stop is never refused and overtakes a full queue",
        {},
        [](Daemon &d) {
            Client c(d.srcpPort());
            c.handshake();
            d.control().command("cts hold");
            std::string batch;
            for (int a = 1; a <= 200; ++a)
                batch += "INIT 1 GA " + std::to_string(a) + " N\nSET 1 GA " + std::to_string(a) + " 0 1 -1\n";
            batch += "SET 1 POWER OFF\n";
            c.send(batch);
            Seen s;
            for (int k = 0; k < 401; ++k)
                s.answers.push_back(c.read());
            d.control().command("cts release");
            s.words = settle(d);
            return s;
        },
        [](const Seen &s) {
            EXPECT_EQ(s.answers.back(), "200 OK");
            EXPECT_NE(std::find(s.answers.begin(), s.answers.end(), "413 ERROR temporarily prohibited"),
                      s.answers.end());
            auto stop = std::find(s.words.begin(), s.words.end(), 0x61u);
            ASSERT_NE(stop, s.words.end());
            // Sent after at most a few of the switchings queued before it.
            EXPECT_LT(stop - s.words.begin(), static_cast<long>(s.words.size() / 2));
        },
        {},
        {}});

    rows.push_back({"a throttle flood merges: never refused, the last setting wins, the queue does not grow",
        {},
        [](Daemon &d) {
            Client c(d.srcpPort());
            c.handshake();
            std::string batch = "INIT 1 GL 3 N\nINIT 1 GL 4 N\n";
            for (int k = 0; k < 3000; ++k)
                batch += "SET 1 GL " + std::to_string(3 + k % 2) + " 1 " + std::to_string(k % 15) + " 14 1\n";
            batch += "SET 1 GL 3 1 9 14 0\nSET 1 GL 4 0 5 14 1\n";
            c.send(batch);
            Seen s;
            for (int k = 0; k < 3004; ++k)
                s.answers.push_back(c.read());
            s.words = settle(d);
            return s;
        },
        [](const Seen &s) {
            EXPECT_EQ(std::count(s.answers.begin(), s.answers.end(), "200 OK"), 3004);
            ASSERT_GE(s.words.size(), 3u);
            EXPECT_LT(s.words.size(), 300u);  // merged: far fewer than the 3002 settings
            // Train 4's last: reversed (direction word, 0x0F04 with f), then step 5 with f.
            std::vector<uint32_t> t3, t4;
            for (uint32_t w : s.words)
                ((w & 0xFF) == 3 ? t3 : t4).push_back(w);
            EXPECT_EQ(t3.back(), trainWord(3, 9));
            ASSERT_GE(t4.size(), 2u);
            EXPECT_EQ(t4[t4.size() - 2], 0x1F04u);
            EXPECT_EQ(t4.back(), trainWord(4, 5, true));
        },
        {},
        {}});

    rows.push_back({"pipelined web requests beyond the bound: 503 with Retry-After, never 200 and dropped",
        {"--http", "127.0.0.1:0"},
        [](Daemon &d) {
            std::string requests;
            for (int a = 1; a <= 200; ++a)
                requests += post("/api/elements/" + std::to_string(a), "{\"straight\": true}");
            d.control().command("cts hold");
            Seen s;
            for (const Reply &a : exchange(d.httpPort(), requests, 200))
                s.answers.push_back(std::to_string(a.status) + " " +
                                    (a.headers.count("retry-after") ? a.headers.at("retry-after") : "-") + " " +
                                    a.body);
            d.control().command("cts release");
            s.words = settle(d);
            return s;
        },
        [](const Seen &s) {
            ASSERT_EQ(s.answers.size(), 200u);
            std::vector<uint32_t> want;
            size_t refused = 0;
            for (int a = 1; a <= 200; ++a) {
                const std::string &answer = s.answers[a - 1];
                if (answer.rfind("200 - ", 0) == 0) {
                    want.push_back(elementWord(a, true));
                    want.push_back(0x20);
                } else {
                    EXPECT_EQ(answer, "503 1 {\"error\":\"the line is busy: too many commands waiting\","
                                      "\"field\":null}") << a;
                    ++refused;
                }
            }
            EXPECT_GT(refused, 0u);
            EXPECT_EQ(s.words, want);
        },
        {},
        {}});

    rows.push_back({"SRCP sessions beyond the cap: one error line, then closed; logged once with a count",
        {"--max-srcp", "3", "--max-srcp-per-peer", "3"},
        [](Daemon &d) {
            std::vector<std::unique_ptr<Client>> held;
            for (int i = 0; i < 3; ++i)
                held.push_back(std::make_unique<Client>(d.srcpPort()));
            for (auto &c : held)
                c->readRaw();  // each welcomed, none past the handshake
            Seen s;
            for (int i = 0; i < 20; ++i) {
                Client extra(d.srcpPort());
                s.answers.push_back(extra.read());
                EXPECT_TRUE(extra.closedByPeer());
            }
            EXPECT_TRUE(d.logHas("times in the last 5 s)"));
            held.pop_back();
            EXPECT_TRUE(d.logHas("srcp session 3 closed"));
            Client again(d.srcpPort());
            again.handshake();
            EXPECT_EQ(again.request("GET 0 SERVER"), "100 INFO 0 SERVER RUNNING");
            s.words = d.words();
            return s;
        },
        [](const Seen &s) {
            EXPECT_EQ(s.answers, std::vector<std::string>(20, "500 ERROR out of resources"));
            EXPECT_TRUE(s.words.empty());
        },
        {": 3 sessions open, the most allowed\n", "the most allowed (19 times in the last 5 s)"},
        {}});

    rows.push_back({"web connections beyond the cap: 503, closed, SRCP still served",
        {"--http", "127.0.0.1:0", "--max-http", "2", "--max-http-per-peer", "2"},
        [](Daemon &d) {
            int port = d.httpPort();
            // Two connections served and kept open, then a third.
            Client a(port), b(port);
            EXPECT_EQ(exchange(a, kGetState, 1).size(), 1u);
            EXPECT_EQ(exchange(b, kGetState, 1).size(), 1u);
            Seen s;
            for (Reply &r : exchange(port, kGetState, 1))
                s.answers.push_back(std::to_string(r.status) + " " + r.headers["retry-after"] + " " + r.body);
            Client c(d.srcpPort());
            c.handshake();
            s.answers.push_back(c.request("GET 0 SERVER"));
            return s;
        },
        [](const Seen &s) {
            EXPECT_EQ(s.answers, (std::vector<std::string>{"503 5 {\"error\":\"too many connections\",\"field\":null}",
                                                           "100 INFO 0 SERVER RUNNING"}));
        },
        {"http refused 127.0.0.1:", ": 2 connections open, the most allowed\n"},
        {}});

    rows.push_back({"a session that sends no GO is closed after the handshake time",
        {"--handshake-timeout", "1"},
        [](Daemon &d) {
            Client silent(d.srcpPort());
            Client half(d.srcpPort());
            half.readRaw();
            EXPECT_EQ(half.request("SET PROTOCOL SRCP 0.8.4"), "201 OK PROTOCOL SRCP");
            Client working(d.srcpPort());
            working.handshake();
            EXPECT_TRUE(silent.closedByPeer());
            EXPECT_TRUE(half.closedByPeer());
            Seen s;
            s.answers.push_back(working.request("GET 0 SERVER"));
            return s;
        },
        [](const Seen &s) { EXPECT_EQ(s.answers, std::vector<std::string>{"100 INFO 0 SERVER RUNNING"}); },
        {"srcp session 1 (127.0.0.1:", "srcp session 2 (127.0.0.1:"},
        {"srcp session 3 (127.0.0.1:"}});

    rows.push_back({"out of descriptors: accepts neither spin nor flood the log, and recover",
        {},
        [](Daemon &d) {
            // Everything it does in the meantime done once before: a sanitizer's first check of
            // a type needs descriptors of its own.
            settle(d);
            // As few descriptors as it holds now: every accept fails until the limit is raised.
            rlimit old{};
            EXPECT_EQ(prlimit(d.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
            rlimit tight = old;
            tight.rlim_cur = lowestFreeDescriptor(d.pid());
            EXPECT_EQ(prlimit(d.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
            std::vector<std::unique_ptr<Client>> waiting;
            for (int i = 0; i < 20; ++i)
                waiting.push_back(std::make_unique<Client>(d.srcpPort()));  // completed by the kernel's backlog
            EXPECT_TRUE(d.logHas("srcp accept failed: Too many open files"));
            EXPECT_TRUE(d.logHas("Too many open files ("));
            // Tried again every so often, not in a spin: a handful of times in those seconds.
            std::smatch m;
            std::string log = d.log();
            EXPECT_TRUE(std::regex_search(log, m, std::regex("Too many open files \\(([0-9]+) times in the last 5 s")));
            if (!m.empty()) {
                EXPECT_LT(std::stoul(m[1].str()), 500u) << log;
            }
            EXPECT_EQ(prlimit(d.pid(), RLIMIT_NOFILE, &old, nullptr), 0);
            Seen s;
            for (auto &c : waiting)
                s.answers.push_back(c->readRaw().substr(0, 8));
            return s;
        },
        [](const Seen &s) { EXPECT_EQ(s.answers, std::vector<std::string>(20, "vantrod ")); },
        {"srcp accept failed: Too many open files\n"},
        {}});

    rows.push_back({"INIT words that would forge or swell what INFO sessions read: refused",
        {},
        [](Daemon &d) {
            Client info(d.srcpPort());
            info.handshake("INFO");
            Client c(d.srcpPort());
            c.handshake();
            Seen s;
            s.answers.push_back(c.request("INIT 1 GL 3 X\r1797860568.521 100 INFO 1 FB 5 1" + std::string(1, '\0') +
                                          "\x1b[2J"));
            s.answers.push_back(c.request("INIT 1 GA 1 " + std::string(980, 'P')));
            s.answers.push_back(c.request("INIT 1 GL 4 N 1 2 3 4 5 6 7 8 9"));
            s.answers.push_back(c.request("SET 1 POWER ON"));
            s.answers.push_back(info.read());  // the first change any INFO session sees
            s.words = settle(d);
            return s;
        },
        [](const Seen &s) {
            EXPECT_EQ(s.answers, (std::vector<std::string>{"412 ERROR wrong value", "412 ERROR wrong value",
                                                           "418 ERROR list too long", "200 OK",
                                                           "100 INFO 1 POWER ON"}));
            EXPECT_EQ(s.words, std::vector<uint32_t>{0x60});
        },
        {},
        {}});

    rows.push_back({"the largest state there can be reaches a new INFO session whole",
        {},
        [](Daemon &d) {
            Client c(d.srcpPort());
            c.handshake();
            std::string functions;
            for (int f = 0; f < 128; ++f)
                functions += " 1";
            std::string batch;
            for (int t = 1; t <= 79; ++t)
                batch += "INIT 1 GL " + std::to_string(t) + " ABCDEFGHIJKLMNOP 1234567890123456 2 3 4 5 6 7 8\n"
                         "SET 1 GL " + std::to_string(t) + " 1 0 2147483647" + functions + "\n";
            for (int a = 1; a <= 255; ++a)
                batch += "INIT 1 GA " + std::to_string(a) + " ABCDEFGHIJKLMNOP\nSET 1 GA " + std::to_string(a) +
                         " 1 0 2147483647\n";
            c.send(batch);
            Seen s;
            for (int k = 0; k < 2 * 79 + 2 * 255; ++k)
                EXPECT_EQ(c.read(), "200 OK");
            for (int m = 0; m < 4; ++m)
                for (int k = 1; k <= 16; ++k)
                    d.control().command("contact " + std::to_string(m) + " " + std::to_string(k) + " on");
            EXPECT_EQ(c.request("WAIT 1 FB 64 1 10"), "100 INFO 1 FB 64 1");
            // Through a small window, so that most of it waits in the daemon.
            Client info(d.srcpPort(), 4096);
            info.handshake("INFO");
            size_t bytes = 0;
            while (true) {
                std::string l = info.readRaw();
                bytes += l.size() + 1;
                s.answers.push_back(unstamp(l).substr(0, 13));
                if (s.answers.back() == "100 INFO 1 FB" && l.find(" FB 64 1") != std::string::npos)
                    break;
            }
            EXPECT_GT(bytes, 40u * 1024);
            EXPECT_EQ(c.request("SET 1 POWER OFF"), "200 OK");
            EXPECT_EQ(info.read(), "100 INFO 1 POWER OFF");
            return s;
        },
        [](const Seen &s) {
            EXPECT_EQ(s.answers.size(), 2u * 79 + 2 * 255 + 64);
            EXPECT_EQ(std::count(s.answers.begin(), s.answers.end(), "101 INFO 1 GL"), 79);
        },
        {},
        {"output buffer full"}});

    rows.push_back({"a half-close still gets every answer owed, the WAIT's timeout included",
        {},
        [](Daemon &d) {
            Client c(d.srcpPort());
            c.handshake();
            EXPECT_EQ(c.request("INIT 1 GL 1 N"), "200 OK");
            EXPECT_EQ(c.request("SET 1 GL 1 1 14 14 0"), "200 OK");
            c.send("WAIT 1 FB 60 1 1\nSET 1 GL 1 1 0 14 1\n");
            ::shutdown(c.fd(), SHUT_WR);
            Seen s;
            s.answers.push_back(c.read());
            s.answers.push_back(c.read());
            EXPECT_TRUE(c.closedByPeer());
            s.words = settle(d);
            return s;
        },
        [](const Seen &s) {
            EXPECT_EQ(s.answers, (std::vector<std::string>{"417 ERROR timeout", "200 OK"}));
            EXPECT_EQ(s.words, (std::vector<uint32_t>{trainWord(1, 14), trainWord(1, 0, true)}));
        },
        {},
        {}});

    rows.push_back({"power unknown at start: no claim until a client sets it; Rocrail's fallback taken",
        {"--http", "127.0.0.1:0"},
        [](Daemon &d) {
            Seen s;
            Client info(d.srcpPort());
            info.handshake("INFO");
            Client rocrail(d.srcpPort());
            rocrail.handshake();
            s.answers.push_back(rocrail.request("GET 1 POWER"));
            s.answers.push_back(rocrail.request("INIT 1 POWER"));
            auto state = exchange(d.httpPort(), kGetState, 1);
            s.answers.push_back(state.empty() ? "" : state[0].body.find("\"power\":null") != std::string::npos
                                                        ? "power null"
                                                        : state[0].body);
            s.answers.push_back(rocrail.request("SET 1 POWER ON"));
            s.answers.push_back(info.read());  // the state at GO held no POWER line
            s.answers.push_back(rocrail.request("GET 1 POWER"));
            s.words = settle(d);
            return s;
        },
        [](const Seen &s) {
            EXPECT_EQ(s.answers, (std::vector<std::string>{"416 ERROR no data", "200 OK", "power null",
                                                           "200 OK", "100 INFO 1 POWER ON", "100 INFO 1 POWER ON"}));
            EXPECT_EQ(s.words, std::vector<uint32_t>{0x60});
        },
        {},
        {}});

    // Throttles dragged by many clients keep the line busy with commands; a poll still goes
    // out between any two of them, and INFO and WAIT see every change the polls bring.
    for (int clients : {5, 30}) {
        static std::string names[2];
        std::string &name = names[clients == 5 ? 0 : 1];
        name = std::to_string(clients) + " dragged throttles blind no contact";
        rows.push_back({name.c_str(),
            {"--max-srcp-per-peer", "64"},
            [clients](Daemon &d) {
                Seen s;
                // The INFO session reads as it comes, to the power's going off at the end.
                std::atomic<size_t> seen{0};
                std::thread info([&] {
                    Client c(d.srcpPort());
                    c.handshake("INFO");
                    for (;;) {
                        std::string l = c.read();
                        if (l == "100 INFO 1 POWER OFF")
                            break;
                        seen += l.rfind("100 INFO 1 FB ", 0) == 0;
                    }
                });
                Client driver(d.srcpPort());
                driver.handshake();
                d.control().command("trains run");
                EXPECT_EQ(driver.request("INIT 1 GL 1 N"), "200 OK");
                EXPECT_EQ(driver.request("SET 1 GL 1 1 14 14 0"), "200 OK");
                std::atomic<bool> done{false};
                std::vector<std::thread> throttles;
                for (int k = 0; k < clients; ++k) {
                    throttles.emplace_back([&, k] {
                        Client c(d.srcpPort());
                        c.handshake();
                        const std::string id = std::to_string(40 + k);
                        EXPECT_EQ(c.request("INIT 1 GL " + id + " N"), "200 OK");
                        for (unsigned i = 0; !done; ++i) {
                            EXPECT_EQ(c.request("SET 1 GL " + id + " 1 " + std::to_string(1 + (i + k) % 14) +
                                                " 14 0"),
                                      "200 OK");
                            std::this_thread::sleep_for(10ms);
                        }
                    });
                }
                // Train 1 crosses contacts 3 and 9 while they drag.
                Client waiter(d.srcpPort());
                waiter.handshake();
                s.answers.push_back(waiter.request("WAIT 1 FB 3 1 60"));
                s.answers.push_back(waiter.request("WAIT 1 FB 9 1 60"));
                done = true;
                for (auto &t : throttles)
                    t.join();
                EXPECT_EQ(driver.request("SET 1 GL 1 1 0 14 0"), "200 OK");
                d.control().command("trains pause");
                s.words = settle(d);
                // Between two polls at most one command (the line's start, its probe and a
                // solenoid-off before the first command, not counted); every change an answer
                // brought is an INFO line.
                const std::vector<TraceByte> trace = readTrace(d.tracePath());
                size_t between = 0, most = 0, polls = 0, changes = 0;
                std::vector<uint8_t> answer, last(8, 0);
                for (const TraceByte &b : trace) {
                    if (b.fromPc && b.byte == 0x84) {
                        ++polls;
                        if (polls > 2)
                            most = std::max(most, between);
                        between = 0;
                        answer.clear();
                    } else if (b.fromPc) {
                        ++between;
                    } else {
                        answer.push_back(b.byte);
                        if (answer.size() == last.size()) {
                            for (size_t i = 0; i < last.size(); ++i)
                                changes += static_cast<size_t>(__builtin_popcount(answer[i] ^ last[i]));
                            last = answer;
                        }
                    }
                }
                EXPECT_LE(most, 2u) << polls << " polls";
                EXPECT_GT(s.words.size(), 30u);
                EXPECT_GT(changes, 0u);
                EXPECT_EQ(driver.request("SET 1 POWER OFF"), "200 OK");
                info.join();
                s.answers.push_back(std::to_string(seen.load()));
                s.answers.push_back(std::to_string(changes));
                return s;
            },
            [](const Seen &s) {
                ASSERT_EQ(s.answers.size(), 4u);
                EXPECT_EQ(s.answers[0], "100 INFO 1 FB 3 1");
                EXPECT_EQ(s.answers[1], "100 INFO 1 FB 9 1");
                EXPECT_EQ(s.answers[2], s.answers[3]);
            },
            {},
            {"no poll answered"}});
    }

    // The slots: nobody gone, silent, or at home on one host holds them for ever.
    rows.push_back({"WAITs left by departed clients give up their slots",
        {"--max-srcp", "4", "--max-srcp-per-peer", "4"},
        [](Daemon &d) {
            for (int i = 0; i < 4; ++i) {
                Client c(d.srcpPort());
                c.handshake();
                c.send("WAIT 1 FB 64 1 2147483647\n");
            }  // closed
            Seen s;
            s.answers.push_back(welcomeOnceFree(d.srcpPort()));
            return s;
        },
        [](const Seen &s) { EXPECT_EQ(s.answers, std::vector<std::string>{"vantrod"}); },
        {},
        {}});
    rows.push_back({"idle sessions after GO are closed after the idle time-out",
        {"--max-srcp", "2", "--max-srcp-per-peer", "2", "--idle-timeout", "1"},
        [](Daemon &d) {
            Client idle1(d.srcpPort()), idle2(d.srcpPort());
            idle1.handshake();
            idle2.handshake();
            Seen s;
            s.answers.push_back(welcomeOnceFree(d.srcpPort()));
            s.answers.push_back(idle1.closedByPeer() && idle2.closedByPeer() ? "closed" : "open");
            s.answers.push_back(d.logHas("closed: nothing sent for 1 s") ? "logged" : "not logged");
            return s;
        },
        [](const Seen &s) { EXPECT_EQ(s.answers, (std::vector<std::string>{"vantrod", "closed", "logged"})); },
        {},
        {}});
    rows.push_back({"one host cannot take every slot",
        {"--max-srcp", "4", "--max-srcp-per-peer", "2"},
        [](Daemon &d) {
            Client a(d.srcpPort()), b(d.srcpPort());
            a.handshake();
            b.handshake();
            Seen s;
            Client third(d.srcpPort());
            s.answers.push_back(unstamp(third.readRaw()));
            s.answers.push_back(third.closedByPeer() ? "closed" : "open");
            Client other(d.srcpPort(), 0, "127.0.0.1", "127.0.0.2");
            other.handshake();
            s.answers.push_back(other.request("GET 0 SERVER"));
            return s;
        },
        [](const Seen &s) {
            EXPECT_EQ(s.answers, (std::vector<std::string>{"500 ERROR out of resources", "closed",
                                                           "100 INFO 0 SERVER RUNNING"}));
        },
        {"sessions open from it, the most allowed from one address"},
        {}});
    rows.push_back({"a flood of INIT and TERM does not drop an INFO reader",
        {},
        [](Daemon &d) {
            Client info(d.srcpPort(), 4096);
            info.handshake("INFO");
            Client c(d.srcpPort());
            c.handshake();
            std::atomic<bool> done{false};
            std::thread answers([&] {
                try {
                    while (!done)
                        c.read();
                } catch (const std::exception &) {
                    // closed at the end
                }
            });
            std::string flood;
            for (int i = 0; i < 20000; ++i)
                flood += "INIT 1 GL 5 N\nTERM 1 GL 5\n";
            std::thread sender([&] {
                try {
                    c.send(flood);
                } catch (const std::exception &) {
                }
            });
            Seen s;
            // Read at a page's pace, slower than the flood, faster than its bound.
            size_t lines = 0;
            try {
                for (; lines < 1200; ++lines) {
                    info.readRaw();
                    std::this_thread::sleep_for(1ms);
                }
            } catch (const std::exception &) {
            }
            s.answers.push_back(std::to_string(lines));
            done = true;
            ::shutdown(c.fd(), SHUT_RDWR);
            sender.join();
            answers.join();
            return s;
        },
        [](const Seen &s) { EXPECT_EQ(s.answers, std::vector<std::string>{"1200"}); },
        {},
        {"output buffer full"}});
    rows.push_back({"TERM 0 SERVER from a client is refused",
        {},
        [](Daemon &d) {
            Client c(d.srcpPort());
            c.handshake();
            Seen s;
            s.answers.push_back(c.request("TERM 0 SERVER"));
            return s;
        },
        [](const Seen &s) { EXPECT_EQ(s.answers, std::vector<std::string>{"415 ERROR forbidden"}); },
        {},
        {"stopping (TERM 0 SERVER)"}});
    // Phones (WiThrottle): a line that reads a phone's next line, whatever it holds.
    const std::vector<std::string> phones{"--withrottle", "127.0.0.1:0"};
    auto startOf = [](Client &phone) {
        while (phone.readRaw().rfind("*", 0) != 0) {
        }
    };

    rows.push_back({"a phone's flood of speeds coalesces: never refused, the newest wins, the queue does not grow",
        phones,
        [startOf](Daemon &d) {
            Client phone(d.withrottlePort());
            startOf(phone);
            std::string batch = "NFlood\nM0+S3<;>S3\nM1+S4<;>S4\n";
            for (int k = 0; k < 3000; ++k)
                batch += std::string(k % 2 ? "M1A*" : "M0A*") + "<;>V" + std::to_string(k % 127) + "\n";
            batch += "M0A*<;>V126\nM1A*<;>V63\nM0A*<;>qV\n";
            phone.send(batch);
            Seen s;
            for (std::string l; (l = phone.readRaw()) != "M0AS3<;>V126";)
                if (l.rfind("HM", 0) == 0)
                    s.answers.push_back(l);  // a refusal
            s.words = settle(d);
            return s;
        },
        [](const Seen &s) {
            EXPECT_TRUE(s.answers.empty());
            ASSERT_GE(s.words.size(), 2u);
            EXPECT_LT(s.words.size(), 300u);  // merged: far fewer than the 3002 settings
            std::vector<uint32_t> t3, t4;
            for (uint32_t w : s.words)
                ((w & 0xFF) == 3 ? t3 : t4).push_back(w);
            ASSERT_FALSE(t3.empty());
            ASSERT_FALSE(t4.empty());
            EXPECT_EQ(t3.back(), trainWord(3, 14));
            EXPECT_EQ(t4.back(), trainWord(4, 7));
        },
        {},
        {"output buffer full"}});

    rows.push_back({"phones beyond the cap: one HM line, then closed; logged once with a count; SRCP served",
        {"--withrottle", "127.0.0.1:0", "--max-withrottle", "2", "--max-withrottle-per-peer", "2"},
        [startOf](Daemon &d) {
            Client a(d.withrottlePort()), b(d.withrottlePort());
            startOf(a);
            startOf(b);
            Seen s;
            for (int i = 0; i < 20; ++i) {
                Client extra(d.withrottlePort());
                s.answers.push_back(extra.readRaw());
                EXPECT_TRUE(extra.closedByPeer());
            }
            EXPECT_TRUE(d.logHas("times in the last 5 s)"));
            a.send("NStill here\n");
            s.answers.push_back(a.readRaw());
            s.words = d.words();
            return s;
        },
        [](const Seen &s) {
            std::vector<std::string> want(20, "HMtoo many phones connected; try again later");
            want.push_back("*10");
            EXPECT_EQ(s.answers, want);
            EXPECT_TRUE(s.words.empty());
        },
        {": 2 phones open, the most allowed\n", "the most allowed (19 times in the last 5 s)"},
        {}});

    rows.push_back({"a phone that never names itself is closed; one that does not read is dropped, its train halted",
        {"--withrottle", "127.0.0.1:0", "--handshake-timeout", "1"},
        [startOf](Daemon &d) {
            Client silent(d.withrottlePort());
            Client slow(d.withrottlePort(), 4096);
            startOf(slow);
            slow.send("NSlow\nM0+S3<;>S3\nM0A*<;>V126\n");
            d.waitWords(1);
            // Answers it never reads, far beyond what the sockets' buffers hold.
            const std::string queries = [] {
                std::string q;
                for (int k = 0; k < 10000; ++k)
                    q += "M0A*<;>qV\n";
                return q;
            }();
            try {
                for (int k = 0; k < 100 && d.log().find("output buffer full") == std::string::npos; ++k)
                    slow.send(queries);
            } catch (const std::exception &) {
                // dropped while it sent
            }
            EXPECT_TRUE(silent.closedByPeer());
            EXPECT_TRUE(d.logHas("halted train 3"));
            Seen s;
            s.words = settle(d);
            return s;
        },
        [](const Seen &s) { EXPECT_EQ(s.words, (std::vector<uint32_t>{trainWord(3, 14), trainWord(3, 0)})); },
        {"closed: no name (N) within 1 s", "withrottle session 2 (Slow) dropped: output buffer full (the phone does not read)",
         "withrottle session 2 (Slow): the connection dropped: halted train 3"},
        {}});

    auto served = [](Daemon &d) {
        Client c(d.srcpPort());  // 127.0.0.1
        c.handshake();
        Seen s;
        s.answers.push_back(c.request("GET 0 SERVER"));
        return s;
    };
    auto running = [](const Seen &s) {
        EXPECT_EQ(s.answers, std::vector<std::string>{"100 INFO 0 SERVER RUNNING"});
    };
    rows.push_back({"[::] takes IPv4 as well", {"--srcp", "[::]:0", "--allow", "203.0.113.0/24"}, served, running,
        {}, {"warning"}});
    rows.push_back({"an --allow of every address is warned of", {"--allow", "0.0.0.0/0,::/0"}, served, running,
        {"warning: --allow names every address"}, {}});

    return rows;
}

TEST(Attacks, Table)
{
    // Each row gets a daemon of its own, so session numbers, queue and log start afresh and the
    // log counts are not mixed between rows.
    for (const Attack &row : attacks()) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<Daemon> d;
        try {
            d = std::make_unique<Daemon>(row.args);
        } catch (const std::exception &e) {
            // Only the row that listens on the IPv6 wildcard may be skipped when the daemon does
            // not start; for any other row the exception goes on and fails the test.
            if (std::find(row.args.begin(), row.args.end(), "[::]:0") != row.args.end()) {
                std::printf("skipped (no IPv6 here): %s\n", e.what());
                continue;
            }
            throw;
        }
        Seen seen = row.attack(*d);
        row.expect(seen);
        // Whatever was tried, others are still served.
        Client after(d->srcpPort());
        after.handshake();
        EXPECT_EQ(after.request("GET 0 SERVER"), "100 INFO 0 SERVER RUNNING");
        // The log is read only after the daemon has ended, so it includes what was written while
        // stopping. Exit status 0 is required whatever the row did before.
        d->signal(SIGTERM);
        EXPECT_EQ(d->wait(), 0);
        std::string log = d->log();
        for (const std::string &text : row.logOnce)
            EXPECT_EQ(count(log, text), 1u) << text << "\n" << log;
        for (const std::string &text : row.logNever)
            EXPECT_EQ(count(log, text), 0u) << text << "\n" << log;
        // The engine's figures at its stop come through the log, stamped.
        EXPECT_TRUE(std::regex_search(log, std::regex("\\n[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]+ Bytes sent: ")))
            << log;
    }
}

// A line that moves, but slowly, holds the stop no longer than the drain's time in all.
TEST(Attacks, DrainEndsInItsTimeOnALineThatCrawls)
{
    Daemon d;
    // Held before the flood, so that the queue is still full when the stop is asked for.
    d.control().command("cts hold");
    Client c(d.srcpPort());
    c.handshake();
    std::string batch;
    for (int a = 1; a <= 150; ++a)
        batch += "INIT 1 GA " + std::to_string(a) + " N\nSET 1 GA " + std::to_string(a) + " 0 1 -1\n";
    c.send(batch);
    size_t taken = 0;
    // INIT and SET alternate, so the odd answers belong to the SETs: k = 1 is element 1's. Only
    // those answered 200 OK count as taken.
    for (int k = 0; k < 300; ++k)
        taken += c.read() == "200 OK" && k % 2 == 1;
    d.signal(SIGTERM);
    // A byte now and then: never 2 s without progress, far from done in 5 s.
    std::atomic<bool> crawling{true};
    // The thread opens its own control connection, as the main thread is meanwhile waiting for the
    // daemon to end.
    std::thread crawl([&] {
        auto control = d.control();
        try {
            while (crawling) {
                control.command("cts release");
                std::this_thread::sleep_for(5ms);
                control.command("cts hold");
                std::this_thread::sleep_for(300ms);
            }
        } catch (const std::exception &) {
            // the daemon, and its simulator, ended
        }
    });
    // Giving up on the line is still an orderly end, with status 0.
    EXPECT_EQ(d.wait(), 0);
    crawling = false;
    // The thread must be joined before it goes out of scope, and the flag cleared before that, or
    // the join might never return.
    crawl.join();
    EXPECT_NE(d.log().find("gave up waiting for the line"), std::string::npos) << d.log();
    // A switching taken is two words, so fewer than twice as many shows that the drain was cut
    // short and not simply completed.
    EXPECT_LT(d.words().size(), 2 * taken);
}

// Options the daemon refuses before it starts anything.
TEST(Attacks, BadPortsAreBadOptions)
{
    // A sign, a number above 65535, a leading blank and a hexadecimal form: a lenient number
    // parser would accept most of these, so the port has to be checked strictly.
    for (const char *srcp : {"127.0.0.1:+80", "127.0.0.1:99999", "127.0.0.1: 80", "127.0.0.1:0x50"}) {
        SCOPED_TRACE(srcp);
        // Waits only for the process to have started, since with such an option it is expected to
        // exit rather than to serve.
        Daemon d({"--srcp", srcp}, Daemon::Wait::Started);
        EXPECT_EQ(d.wait(), 2);
        EXPECT_NE(d.log().find("invalid --srcp address"), std::string::npos) << d.log();
    }
}

} // namespace

namespace {

std::string hexWords(const std::vector<uint32_t> &w)
{
    std::string text;
    char b[16];
    for (uint32_t x : w) {
        std::snprintf(b, sizeof b, " %x", x);
        text += b;
    }
    return text;
}

// The stop during the shutdown drain, from SRCP and from the web (a connection open
// before the signal): each answered, on the line before anything older, and the drain
// ends with it.
TEST(Attacks, TheStopIsTakenDuringTheDrainAndEndsIt)
{
    for (bool web : {false, true}) {
        SCOPED_TRACE(web ? "POST /api/stop" : "SET 1 POWER OFF");
        Daemon d({"--http", "127.0.0.1:0"});
        Client c(d.srcpPort());
        c.handshake();
        Client page(d.httpPort());
        ASSERT_EQ(exchange(page, kGetState, 1).at(0).status, 200);
        EXPECT_EQ(c.request("SET 1 POWER ON"), "200 OK");
        EXPECT_EQ(c.request("INIT 1 GL 1 N"), "200 OK");
        EXPECT_EQ(c.request("SET 1 GL 1 1 14 14 0"), "200 OK");
        std::string batch;
        for (int a = 1; a <= 139; ++a)
            batch += "INIT 1 GA " + std::to_string(a) + " N\nSET 1 GA " + std::to_string(a) + " 0 1 -1\n";
        c.send(batch);
        for (int k = 0; k < 2 * 139; ++k)
            ASSERT_EQ(c.read(), "200 OK");
        d.signal(SIGTERM);
        ASSERT_TRUE(d.logHas("stopping (SIGTERM)"));
        if (web) {
            std::vector<Reply> r = exchange(page, post("/api/stop", ""), 1);
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].status, 200) << r[0].body;
        } else {
            EXPECT_EQ(c.request("SET 1 POWER OFF"), "200 OK");
        }
        EXPECT_EQ(d.wait(), 0);
        EXPECT_EQ(d.log().find("gave up waiting"), std::string::npos) << d.log();
        // Nothing that waited goes out after the stop; the one command the engine had been
        // given already may, and then the stop once more, the last word on the line.
        const std::vector<uint32_t> w = d.words();
        auto stop = std::find(w.begin(), w.end(), 0x61u);
        ASSERT_NE(stop, w.end());
        std::vector<uint32_t> after(stop + 1, w.end());
        after.erase(std::remove(after.begin(), after.end(), 0x20u), after.end());  // a solenoid's release
        EXPECT_LE(after.size(), 2u) << hexWords(after);
        if (!after.empty()) {
            EXPECT_EQ(after.back(), 0x61u) << hexWords(after);
        }
        EXPECT_LT(std::count(w.begin(), w.end(), 0x20u), 139);
    }
}

// A client, or a page, connecting in a loop grows the log by a bounded number of lines:
// a peer's first sessions a minute, then one line with the count.
TEST(Attacks, AConnectLoopAddsABoundedNumberOfLogLines)
{
    Daemon d;
    const size_t before = count(d.log(), "\n");
    constexpr int kLoops = 2000;
    for (int i = 0; i < kLoops; ++i) {
        Client c(d.srcpPort());
        if (i % 2)
            c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:4303\r\n\r\n");  // a page's fetch
        else
            c.send("SET PROTOCOL SRCP 0.8.4\nSET CONNECTIONMODE SRCP COMMAND\nGO\n");
        c.readRaw();
    }
    Client last(d.srcpPort());
    last.handshake();
    EXPECT_EQ(last.request("GET 0 SERVER"), "100 INFO 0 SERVER RUNNING");
    EXPECT_EQ(d.stop(), 0);
    const std::string log = d.log();
    EXPECT_LT(count(log, "\n") - before, 60u) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("srcp: [0-9]+ sessions from 127\\.0\\.0\\.1 in the last minute")))
        << log;
}

// Phones connecting in a loop: past the first few, counted, and the count is logged at the stop.
TEST(Attacks, PhonesConnectingInALoopAreCountedAtTheStop)
{
    Daemon d({"--withrottle", "127.0.0.1:0"});
    for (int i = 0; i < 20; ++i) {
        Client phone(d.withrottlePort());
        phone.readRaw();
    }
    EXPECT_EQ(d.stop(), 0);
    const std::string log = d.log();
    EXPECT_TRUE(std::regex_search(log, std::regex("withrottle: [0-9]+ sessions from 127\\.0\\.0\\.1 in the last minute")))
        << log;
}

} // namespace
