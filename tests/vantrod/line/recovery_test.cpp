// vantrod brings the line back by itself: the far end gone and back, a runaway, polls
// ignored, a tty node missing at start; meanwhile commands are refused, a signal still
// ends the daemon, and after the return nothing goes out that no client sent.
#include "child_process.h"
#include "daemon.h"
#include "srcp_client.h"
#include "sim_trace.h"
#include "vantrosim_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantro::test {
namespace {

unsigned long polls(SimControl control)
{
    for (const std::string &line : control.command("state"))
        if (line.rfind("polls ", 0) == 0)
            return std::stoul(line.substr(6));
    return 0;
}

std::vector<uint32_t> wordsIn(const std::string &trace)
{
    if (!exists(trace))
        return {};
    return commandWords(readTrace(trace));
}

// Reads an INFO session until the line comes; false at the guard.
bool infoSees(Client &info, const std::string &line)
{
    try {
        for (;;)
            if (info.read() == line)
                return true;
    } catch (const std::exception &) {
        return false;
    }
}

// One scenario: a daemon on a device, the line taken away and given back.
struct World {
    std::string dir = makeTempFolder("vantrod-recovery");
    std::string link = dir + "/line";
    std::unique_ptr<Vantrosim> far;  // vantrosim at the far end of a tty line
    unsigned generation = 0;
    std::unique_ptr<Daemon> daemon;

    ~World()
    {
        daemon.reset();
        far.reset();
        if (!::testing::Test::HasFailure())
            std::system(("rm -rf '" + dir + "'").c_str());
    }
    void startFar()
    {
        ++generation;
        far = std::make_unique<Vantrosim>(dir, std::vector<std::string>{
            "--link", link, "--control", farControlPath(), "--trace", farTrace()});
        ASSERT_TRUE(waitUntil([&] { return exists(link); }, kHangGuard));
        control().command("trains pause");
    }
    std::string farControlPath() const { return dir + "/sim" + std::to_string(generation) + ".sock"; }
    std::string farTrace() const { return dir + "/trace" + std::to_string(generation); }
    SimControl control() const { return far ? SimControl(farControlPath()) : daemon->control(); }
    std::string trace() const { return far ? farTrace() : daemon->tracePath(); }
};

TEST(Recovery, TheLineComesBackByItself)
{
    enum class Device { Sim, Tty, TtyMissing, Unknown };
    struct Row {
        const char *what;
        Device device;
        std::function<void(World &)> breakLine;    // "" when the line never was up
        std::string lossLog;                       // logged at the loss
        std::function<void(World &)> restoreLine;  // none: the daemon is signalled while down
    };
    const std::vector<Row> rows = {
        {"vantrosim killed and started again", Device::Tty,
         [](World &w) { EXPECT_TRUE(WIFSIGNALED(w.far->end(SIGKILL))); },
         "error: the line is down: device lost (", [](World &w) { w.startFar(); }},
        // An interface switched off and on under a flood of switching: the new one gets the
        // line's start and nothing of what was half sent.
        {"vantrosim killed under a flood of switching and started again", Device::Tty,
         [](World &w) {
             Client flood(w.daemon->srcpPort());
             flood.handshake();
             for (int a = 1; a <= 8; ++a)
                 EXPECT_EQ(flood.request("INIT 1 GA " + std::to_string(a) + " N"), "200 OK");
             for (int i = 0; i < 40; ++i)
                 EXPECT_EQ(flood.request("SET 1 GA " + std::to_string(1 + i % 8) + " " + std::to_string(i % 2) +
                                         " 1 -1"),
                           "200 OK");
             EXPECT_TRUE(WIFSIGNALED(w.far->end(SIGKILL)));
         },
         "error: the line is down: device lost (", [](World &w) { w.startFar(); }},
        {"runaway injected, then fault clear", Device::Sim,
         [](World &w) { w.control().command("inject runaway"); }, "error: the line is down: runaway UART",
         [](World &w) { w.control().command("fault clear"); }},
        {"polls ignored, then answered", Device::Sim,
         [](World &w) {
             w.control().command("polls ignore");
             // Still ignored at the first retry: the back-off goes on.
             EXPECT_TRUE(w.daemon->logHas("retry 1: still down: no answer to polls; next retry in 2 s"))
                 << w.daemon->log();
         },
         "error: the line is down: no answer to polls",
         [](World &w) { w.control().command("polls answer"); }},
        {"tty path missing at start, then created", Device::TtyMissing, nullptr, "waiting for ",
         [](World &w) { w.startFar(); }},
        {"SIGTERM during the back-off", Device::Sim,
         [](World &w) { w.control().command("inject runaway"); }, "error: the line is down: runaway UART",
         nullptr},
        {"unknown device", Device::Unknown, nullptr, "", nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        World w;
        if (row.device == Device::Unknown) {
            w.daemon = std::make_unique<Daemon>(std::vector<std::string>{}, Daemon::Wait::Started, "bogus");
            EXPECT_EQ(w.daemon->wait(), 1);
            EXPECT_NE(w.daemon->log().find("error: the line cannot work: unknown VANTRO_DEVICE \"bogus\""),
                      std::string::npos)
                << w.daemon->log();
            EXPECT_EQ(w.daemon->output().find("srcp listening"), std::string::npos);
            continue;
        }
        if (row.device == Device::Tty)
            w.startFar();
        w.daemon = std::make_unique<Daemon>(std::vector<std::string>{"-c", "2"}, Daemon::Wait::Listening,
                                            row.device == Device::Sim ? "sim" : "tty:" + w.link);
        Daemon &d = *w.daemon;
        Client command(d.srcpPort());
        command.handshake();
        Client info(d.srcpPort());
        info.handshake("INFO");

        if (row.breakLine) {
            ASSERT_TRUE(waitUntil([&] { return polls(w.control()) > 2; }, kHangGuard)) << d.log();
            EXPECT_EQ(command.request("SET 1 POWER ON"), "200 OK");
            row.breakLine(w);
        }
        ASSERT_TRUE(d.logHas(row.lossLog)) << d.log();
        if (row.device == Device::TtyMissing) {
            EXPECT_NE(d.log().find("waiting for " + w.link + "\n"), std::string::npos) << d.log();
        }
        // Down: commands refused, the power no longer known.
        EXPECT_EQ(command.request("SET 1 POWER OFF"), "499 ERROR unspecified error");
        EXPECT_EQ(command.request("GET 1 POWER"), "416 ERROR no data");

        if (!row.restoreLine) {
            d.signal(SIGTERM);
            EXPECT_EQ(d.wait(), 0);
            const std::string log = d.log();
            const size_t stopping = log.find("stopping (SIGTERM)");
            ASSERT_NE(stopping, std::string::npos) << log;
            EXPECT_EQ(log.find("retry", stopping), std::string::npos) << log;
            EXPECT_EQ(log.find("gave up waiting for the line"), std::string::npos) << log;
            continue;
        }

        // A contact that changed while the line was down is read by the first polls.
        const size_t before = wordsIn(w.trace()).size();
        if (row.device == Device::Sim)
            w.control().command("contact 1 3 on");
        row.restoreLine(w);
        if (row.device != Device::Sim)
            w.control().command("contact 1 3 on");
        ASSERT_TRUE(d.logHas("line up again after ")) << d.log();
        EXPECT_TRUE(infoSees(info, "100 INFO 1 FB 19 1")) << d.log();
        // Nothing went out by itself but the new engine's start: a few polls and its
        // solenoid-off, no other word since the loss.
        const std::string trace = w.trace();
        ASSERT_TRUE(waitUntil([&] { return polls(w.control()) > 3; }, kHangGuard));
        const size_t unsent = (row.device == Device::Sim ? before : 0) + 1;
        EXPECT_EQ(wordsIn(trace).size(), unsent);
        EXPECT_EQ(wordsIn(trace).back(), 0x20u);
        EXPECT_EQ(command.request("GET 1 POWER"), "416 ERROR no data");

        EXPECT_EQ(command.request("INIT 1 GL 3 N 1 14 5"), "200 OK");
        EXPECT_EQ(command.request("SET 1 GL 3 1 5 14 0"), "200 OK");
        ASSERT_TRUE(waitUntil([&] { return wordsIn(trace).size() > unsent; }, kHangGuard));
        const std::vector<uint32_t> words = wordsIn(trace);
        EXPECT_EQ(std::vector<uint32_t>(words.begin() + static_cast<long>(unsent), words.end()),
                  std::vector<uint32_t>{0x0503});
        EXPECT_EQ(command.request("SET 1 POWER ON"), "200 OK");
        EXPECT_EQ(command.request("GET 1 POWER"), "100 INFO 1 POWER ON");
    }
}

} // namespace
} // namespace vantro::test
