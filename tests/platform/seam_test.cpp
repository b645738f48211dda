// The engine reaches its port functions through the dynamic linker: a preloaded device library
// gets the UART set-up and the command bytes.
#include "built_files.h"
#include "child_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

std::vector<std::string> readLines(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string readAll(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs program with extra environment entries; stdout and stderr go to outputPath.
int runWith(const std::string &program, const std::vector<std::string> &extraEnvironment,
            const std::string &outputPath)
{
    const int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0)
        return -1;
    vantro::test::Spawn how;
    how.environment = extraEnvironment;
    how.out = how.err = out;
    const pid_t child = vantro::test::spawnProgram(program, how);
    close(out);
    return vantro::test::exitCode(vantro::test::waitForEnd(child).status);
}

} // namespace

TEST(Seam, PreloadedDeviceGetsTheEnginesTraffic)
{
    const std::string client = vantro::test::builtFile("seam_client");
    // The device library, behind the sanitizer's runtime where that has to come first.
    const char *preload = std::getenv("VANTRO_SEAM_PRELOAD");
    ASSERT_NE(preload, nullptr);

    char dirTemplate[] = "/tmp/vantro-seam-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    const std::string log = dir + "/device.log";
    const std::string output = dir + "/client.out";

    // VANTRO_DEVICE names no device: had the platform library served the engine, it would
    // have refused.
    int status = runWith(client,
                         {"LD_PRELOAD=" + std::string(preload), "VANTRO_PRELOAD_LOG=" + log,
                          "VANTRO_DEVICE=not-a-device"},
                         output);
    const std::string clientText = readAll(output);
    EXPECT_EQ(status, 0) << clientText;
    EXPECT_NE(clientText.find("completed 0 7"), std::string::npos) << clientText;

    std::vector<std::string> lines = readLines(log);
    const std::vector<std::string> setup = {
        "privilege",   "map 0x3f8 1", "out 3 0x80", "out 0 0x30", "out 1 0x00",
        "out 3 0x07",  "out 2 0xc7",  "out 4 0x0b", "out 1 0x0d",
    };
    ASSERT_GE(lines.size(), setup.size()) << clientText;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + setup.size()), setup);
    bool commandSent = false;
    for (size_t i = setup.size(); i < lines.size(); ++i)
        commandSent = commandSent || lines[i] == "out 0 0x60";
    EXPECT_TRUE(commandSent) << "0x60 never reached the preloaded device";
    EXPECT_EQ(lines.back(), "unmap 0x3f8 1");

    std::remove(log.c_str());
    std::remove(output.c_str());
    rmdir(dir.c_str());
}
