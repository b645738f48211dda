// Runs every input kept for a fuzz target (seeds and the inputs of faults once found) through
// the target, so that the normal suite, under every sanitizer, replays them.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

std::vector<std::string> inputs(const std::string &dir)
{
    std::vector<std::string> files;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] != '.')
                files.push_back(dir + "/" + e->d_name);
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(FuzzReplay, KeptInputsRunClean)
{
    const std::vector<std::string> files = inputs(VANTRO_FUZZ_CORPUS);
    ASSERT_FALSE(files.empty()) << "no inputs in " << VANTRO_FUZZ_CORPUS;
    for (const std::string &file : files) {
        SCOPED_TRACE(file);
        // Named before it runs: a target that finds a fault aborts the process.
        std::fprintf(stderr, "input %s\n", file.c_str());
        std::ifstream in(file, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    }
}

} // namespace
