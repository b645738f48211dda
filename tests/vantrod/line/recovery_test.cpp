// vantrod brings the line back by itself: the far end gone and back, a runaway, polls
// ignored, a tty node missing at start; meanwhile commands are refused, a signal still
// ends the daemon, and after the return nothing goes out that no client sent.
#include "child_process.h"
#include "daemon.h"
#include "event_stream.h"
#include "srcp_client.h"
#include "sim_trace.h"
#include "vantrosim_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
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

// The log's stamped lines from the first that holds from on (a sanitized build leaves the
// engine's standard error unrelayed: its lines come without a stamp).
std::vector<std::string> linesFrom(const std::string &log, const std::string &from)
{
    static const std::regex stamped("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]{12} .*");
    std::vector<std::string> lines;
    const size_t at = log.find(from);
    if (at == std::string::npos)
        return lines;
    std::istringstream in(log.substr(log.rfind('\n', at) + 1));
    for (std::string line; std::getline(in, line);)
        if (std::regex_match(line, stamped))
            lines.push_back(line);
    return lines;
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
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
             EXPECT_TRUE(w.daemon->logHas("retry 1: still down: no answer to polls; next retry in 0.5 s"))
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

// The keeper on a line that keeps failing: each step of the back-off logged in one line
// with the engine's own words left out after the loss's register dump; a line that comes
// back and fails again at once waits longer each time; a loss during the stop's drain ends
// it; a loss at the start, the far end gone with it, names its reason.
TEST(Recovery, TheKeeperStaysCalm)
{
    // Sanitized builds leave standard error unrelayed: the engine's lines reach the log
    // without a time stamp and unfiltered.
    const std::regex stampedPanic("(^|\n)[0-9-]+ [0-9:.]+ PANIC: Hardware is going mad!\n");
    {
        SCOPED_TRACE("a runaway that stays: one dump, then one line a retry");
        Daemon d({"-c", "2"});
        ASSERT_TRUE(waitUntil([&] { return polls(d.control()) > 2; }, kHangGuard));
        d.control().command("inject runaway");
        ASSERT_TRUE(d.logHas("retry 3: still down: runaway UART; next retry in 2 s")) << d.log();
        const std::string log = d.log();
        // The lost engine's figures follow the loss; each restart says nothing of its own.
        const std::vector<std::string> down = linesFrom(log, "error: the line is down:");
        ASSERT_FALSE(down.empty()) << log;
        EXPECT_NE(down[0].find("error: the line is down: runaway UART (0x50001); commands no longer reach "
                                "the layout; next retry in 0.25 s"),
                  std::string::npos)
            << log;
        const std::vector<std::string> after = linesFrom(log, "retry 1: ");
        ASSERT_GE(after.size(), 3u) << log;
        EXPECT_NE(after[0].find("retry 1: still down: runaway UART; next retry in 0.5 s"), std::string::npos) << log;
        EXPECT_NE(after[1].find("retry 2: still down: runaway UART; next retry in 1 s"), std::string::npos) << log;
        EXPECT_NE(after[2].find("retry 3: still down: runaway UART; next retry in 2 s"), std::string::npos) << log;
        if (std::regex_search(log, stampedPanic)) {
            EXPECT_EQ(count(log, "PANIC: Hardware is going mad!"), 1u) << log;
        }
        d.control().command("fault clear");
        ASSERT_TRUE(d.logHas("line up again after ")) << d.log();
        EXPECT_EQ(d.stop(), 0);
    }
    {
        SCOPED_TRACE("a line back and lost again at once: the back-off goes on growing");
        Daemon d({"-c", "2"});
        ASSERT_TRUE(waitUntil([&] { return polls(d.control()) > 2; }, kHangGuard));
        for (const char *next : {"0.25 s", "0.5 s", "1 s", "2 s"}) {
            SCOPED_TRACE(next);
            const size_t ups = count(d.log(), "line up again after ");
            d.control().command("inject runaway");
            ASSERT_TRUE(d.logHas(std::string("commands no longer reach the layout; next retry in ") + next))
                << d.log();
            d.control().command("fault clear");
            ASSERT_TRUE(waitUntil([&] { return count(d.log(), "line up again after ") > ups; }, kHangGuard))
                << d.log();
        }
        if (std::regex_search(d.log(), stampedPanic)) {
            EXPECT_EQ(count(d.log(), "PANIC: Hardware is going mad!"), 4u) << d.log();
        }
        EXPECT_EQ(d.stop(), 0);
    }
    {
        SCOPED_TRACE("a loss during the drain ends it at once");
        Daemon d({"-c", "2"});
        ASSERT_TRUE(waitUntil([&] { return polls(d.control()) > 2; }, kHangGuard));
        Client command(d.srcpPort());
        command.handshake();
        EXPECT_EQ(command.request("INIT 1 GL 3 N 1 14 5"), "200 OK");
        d.control().command("cts hold");
        for (int v = 1; v <= 5; ++v)
            EXPECT_EQ(command.request("SET 1 GL 3 1 " + std::to_string(v) + " 14 0"), "200 OK");
        d.signal(SIGTERM);
        ASSERT_TRUE(d.logHas("stopping (SIGTERM)")) << d.log();
        d.control().command("inject runaway");
        EXPECT_EQ(d.wait(), 0);
        const std::string log = d.log();
        EXPECT_NE(log.find("error: the line went down while stopping: runaway UART"), std::string::npos) << log;
    }
}

TEST(Recovery, ALossAtTheStartNamesItsReason)
{
    World w;
    w.startFar();
    w.control().command("polls ignore");
    w.daemon = std::make_unique<Daemon>(std::vector<std::string>{"-c", "2"}, Daemon::Wait::Listening,
                                        "tty:" + w.link);
    ASSERT_TRUE(w.daemon->logHas("engine started")) << w.daemon->log();
    // Gone with its link still there: the node reads as missing at the loss.
    EXPECT_TRUE(WIFSIGNALED(w.far->end(SIGKILL)));
    ASSERT_TRUE(w.daemon->logHas("error: the line is down: ")) << w.daemon->log();
    EXPECT_EQ(w.daemon->stop(), 0);
}

// SRCP WAITs and the pages hear of the loss: every WAIT ends with 499 (and one begun while
// the line is down at once); the stream's first down event has the device's reason, no
// retry that fails is reported up, and after the return the power is unknown on the page.
TEST(Recovery, WaitsAndPagesAreToldOfTheLoss)
{
    Daemon d({"-c", "2", "--http", "127.0.0.1:0"});
    ASSERT_TRUE(waitUntil([&] { return polls(d.control()) > 2; }, kHangGuard));
    Client command(d.srcpPort());
    command.handshake();
    EXPECT_EQ(command.request("SET 1 POWER ON"), "200 OK");
    std::vector<std::unique_ptr<Client>> waiters;
    for (int i = 0; i < 20; ++i) {
        waiters.push_back(std::make_unique<Client>(d.srcpPort()));
        waiters.back()->handshake();
        waiters.back()->send("WAIT 1 FB " + std::to_string(i + 1) + " 1 600\n");
    }
    Events events(d.httpPort());
    ASSERT_TRUE(events.connected()) << events.error();
    ASSERT_TRUE(events.next().has_value());  // the state
    EXPECT_EQ(command.request("GET 1 POWER"), "100 INFO 1 POWER ON");

    d.control().command("polls ignore");
    for (auto &w : waiters)
        EXPECT_EQ(w->read(), "499 ERROR unspecified error");
    EXPECT_EQ(command.request("WAIT 1 FB 30 1 600"), "499 ERROR unspecified error");
    // Two retries that fail, then the line back.
    ASSERT_TRUE(d.logHas("retry 2: still down: no answer to polls")) << d.log();
    d.control().command("polls answer");
    ASSERT_TRUE(d.logHas("line up again after ")) << d.log();

    std::vector<nlohmann::json> lines;
    std::optional<nlohmann::json> power;
    for (;;) {
        const std::optional<std::string> text = events.next();
        ASSERT_TRUE(text.has_value()) << d.log();
        const nlohmann::json ev = nlohmann::json::parse(*text);
        if (ev["type"] == "power")
            power = ev;
        if (ev["type"] != "line")
            continue;
        lines.push_back(ev["line"]);
        if (ev["line"]["up"] == true)
            break;
    }
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front()["up"], false);
    EXPECT_EQ(lines.front()["errorText"], "no answer to polls") << lines.front().dump();
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        EXPECT_EQ(lines[i]["up"], false) << lines[i].dump();
    ASSERT_TRUE(power.has_value()) << "no power event since the loss";
    EXPECT_TRUE((*power)["on"].is_null()) << power->dump();
    EXPECT_EQ(command.request("GET 1 POWER"), "416 ERROR no data");
    // The waiters' sessions still serve.
    EXPECT_EQ(waiters.front()->request("GET 1 FB 1"), "100 INFO 1 FB 1 0");
}

} // namespace
} // namespace vantro::test
