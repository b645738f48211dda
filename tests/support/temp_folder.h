// A folder of the test's own under /tmp, removed with everything in it at the end.
#ifndef VANTRO_TEST_TEMP_FOLDER_H
#define VANTRO_TEST_TEMP_FOLDER_H

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include <stdlib.h>

namespace vantro::test {

class TempFolder {
public:
    explicit TempFolder(const std::string &prefix)
    {
        std::string path = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(path.data()) == nullptr)
            throw std::runtime_error("mkdtemp");
        path_ = path;
    }
    ~TempFolder() { (void)!std::system(("rm -rf '" + path_ + "'").c_str()); }
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;
    // Writes name in the folder; its path.
    std::string file(const std::string &name, const std::string &text) const
    {
        const std::string path = path_ + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

private:
    std::string path_;
};

} // namespace vantro::test

#endif
