// Debounce on the simulated layout, contacts made to flicker by the simulator: what an
// INFO session and WAIT see of a debounced contact beside one that is not. And a layout
// file with a fault stops the daemon at its start.
#include "daemon.h"
#include "srcp_client.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

using namespace vantro::test;
using namespace std::chrono_literals;

namespace {

// A folder of the test's own, removed at the end.
class Folder : public TempFolder {
public:
    Folder() : TempFolder("vantrod-debounce") {}
};

// The FB lines an INFO session got, per contact, in order ("1", "0", ...).
class Feedback {
public:
    explicit Feedback(Client &info) : info_(info) {}
    // Reads until pred holds (the hang guard fails the test).
    template <typename Pred>
    void until(Pred pred)
    {
        while (!pred(*this))
            take(info_.read());
    }
    // Reads what comes for a while: to show that nothing more does.
    void drain(std::chrono::milliseconds window)
    {
        const auto end = std::chrono::steady_clock::now() + window;
        while (std::chrono::steady_clock::now() < end) {
            try {
                take(info_.read(100ms));
            } catch (const std::exception &) {
            }
        }
    }
    std::string of(int address) const
    {
        auto it = lines_.find(address);
        return it == lines_.end() ? "" : it->second;
    }
    size_t count(int address, char value) const
    {
        const std::string s = of(address);
        return static_cast<size_t>(std::count(s.begin(), s.end(), value));
    }

private:
    void take(const std::string &line)
    {
        int address = 0, value = 0;
        if (std::sscanf(line.c_str(), "100 INFO 1 FB %d %d", &address, &value) == 2)
            lines_[address] += value ? '1' : '0';
    }
    Client &info_;
    std::map<int, std::string> lines_;
};

// Contacts 1-7 of module 0; 5 has no entry, so the option's active delay holds for it.
const char *const kLayout = R"(modules = 1
[[contact]]
address = 1
name = "drops under the delay"
active_ms = 0
inactive_ms = 1500
[[contact]]
address = 2
name = "no debounce"
active_ms = 0
inactive_ms = 0
[[contact]]
address = 3
name = "drops over the delay"
active_ms = 0
inactive_ms = 100
[[contact]]
address = 6
name = "bouncing, no debounce"
active_ms = 0
inactive_ms = 0
[[contact]]
address = 7
name = "bouncing over the delay"
active_ms = 100
inactive_ms = 0
)";

} // namespace

TEST(Debounce, FlickerShorterThanTheDelayReachesNobodyAndLongerPasses)
{
    Folder folder;
    Daemon d({"--layout", folder.file("layout.toml", kLayout), "--debounce-active", "1500"});
    SimControl sim = d.control();
    Client info(d.srcpPort());
    info.handshake("INFO");
    Client cmd(d.srcpPort());
    cmd.handshake("COMMAND");
    Feedback fb(info);

    // Free direction: set contacts dropping for 100 ms twice a second (1 debounced for
    // 1500 ms, 2 not) and for 600 ms once a second (3, debounced for 100 ms).
    for (const char *line : {"flicker 0 1 100 2 0", "flicker 0 2 100 2 0", "flicker 0 3 600 1 0", "contact 0 1 on",
                             "contact 0 2 on", "contact 0 3 on"})
        sim.command(line);
    fb.until([](const Feedback &f) { return f.count(2, '0') >= 3 && f.count(3, '0') >= 2; });
    // WAIT during the flicker: the debounced contact never counts as free.
    EXPECT_EQ(cmd.request("WAIT 1 FB 1 0 2"), "417 ERROR timeout");
    EXPECT_EQ(cmd.request("GET 1 FB 1"), "100 INFO 1 FB 1 1");
    const std::string wait3 = cmd.request("WAIT 1 FB 3 0 20");
    EXPECT_EQ(wait3, "100 INFO 1 FB 3 0");
    fb.drain(200ms);
    EXPECT_EQ(fb.of(1), "1") << "a drop under the delay reached the session";
    EXPECT_EQ(fb.of(2).substr(0, 4), "1010");
    EXPECT_EQ(fb.of(3).substr(0, 4), "1010");

    // Set direction: arrivals and departures bouncing (a third of the bounce time the
    // other way: 200 ms for 5 and 6, 300 ms for 7).
    for (const char *line : {"flicker 0 5 0 0 600", "flicker 0 6 0 0 600", "flicker 0 7 0 0 900", "contact 0 5 on",
                             "contact 0 6 on", "contact 0 7 on"})
        sim.command(line);
    fb.until([](const Feedback &f) { return f.of(5) == "1" && f.of(6) == "101" && f.of(7) == "101"; });
    for (const char *line : {"contact 0 5 off", "contact 0 6 off", "contact 0 7 off"})
        sim.command(line);
    fb.until([](const Feedback &f) { return f.of(6) == "101010" && f.of(7) == "101010"; });
    // Long enough for a bounce that was let through its 1500 ms to show.
    fb.drain(2500ms);
    EXPECT_EQ(fb.of(5), "10") << "a bounce under the active delay reached the session";
    EXPECT_EQ(fb.of(6), "101010");
    EXPECT_EQ(fb.of(7), "101010");
    EXPECT_EQ(fb.of(1), "1");
    EXPECT_EQ(d.stop(), 0);
    EXPECT_TRUE(d.logHas("debounce: ")) << d.log();
}

TEST(Debounce, ABadLayoutFileOrDelayStopsTheStart)
{
    Folder folder;
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string bad = folder.file("bad.toml", "modules = 2\n[[contact]]\naddress = 40\nname = \"x\"\n");
    const std::string typo = folder.file("typo.toml", "[[train]]\nid = 1\nnmae = \"Express\"\n");
    const std::string four = folder.file("four.toml", "modules = 4\n[[contact]]\naddress = 60\nname = \"x\"\n");
    const std::string none = folder.file("none.toml", "modules = 0\n");
    // A key of 200,000 parts: deeper than the parser's stack goes.
    std::string deepKey = "a";
    for (int i = 0; i < 200000; ++i)
        deepKey += ".a";
    const std::string deep = folder.file("deep.toml", deepKey + " = 1\n");
    const Case cases[] = {
        {{"--layout", bad}, bad + ":3:11: address must be an integer 1-32\n"},
        {{"--layout", typo}, typo + ":3:1: unknown key 'nmae' in train (did you mean 'name'?)\n"},
        {{"--layout", four, "-c", "2"}, four + ":3:11: address must be an integer 1-32 (-c 2)\n"},
        {{"--layout", none}, none + ":1:11: modules must be an integer 1-16\n"},
        {{"--layout", deep}, deep + ":1:65: keys and tables nested more than 32 deep\n"},
        {{"-c", "0"}, "invalid number of s88 controllers: 0"},
        {{"--layout", "/nonexistent.toml"}, "/nonexistent.toml: No such file or directory\n"},
        {{"--debounce-active", "60001"}, "invalid --debounce-active (ms, 0-60000): 60001"},
        {{"--debounce-inactive", "-1"}, "invalid --debounce-inactive (ms, 0-60000): -1"},
        {{"--layout", ""}, "--layout needs a file"},
    };
    for (const Case &c : cases) {
        Daemon d(c.args, Daemon::Wait::Started);
        EXPECT_EQ(d.wait(), 2) << c.message;
        EXPECT_NE(d.log().find(c.message), std::string::npos) << d.log();
    }
    // -c counts over the file's modules; the file's count holds without it.
    const std::string two = folder.file("two.toml", "modules = 2\n");
    Daemon fromFile({"--layout", two});
    Client a(fromFile.srcpPort());
    a.handshake();
    EXPECT_EQ(a.request("GET 1 FB 32"), "100 INFO 1 FB 32 0");
    EXPECT_EQ(a.request("GET 1 FB 33"), "412 ERROR wrong value");
    EXPECT_TRUE(fromFile.logHas("layout file " + two + ": 2 modules in use; 0 trains, 0 elements, 0 contacts named"))
        << fromFile.log();
    // A contact beyond the file's modules but within -c's is named.
    const std::string named = folder.file("named.toml", "modules = 2\n[[contact]]\naddress = 40\nname = \"far\"\n");
    Daemon given({"--layout", named, "-c", "3"});
    Client b(given.srcpPort());
    b.handshake();
    EXPECT_EQ(b.request("GET 1 FB 48"), "100 INFO 1 FB 48 0");
    EXPECT_TRUE(given.logHas("layout file " + named + ": 3 modules in use; 0 trains, 0 elements, 1 contact named"))
        << given.log();
    // An element at the line's probe address (0x80 + modules) is warned about; one beside it not.
    const std::string probed = folder.file("probed.toml", "[[element]]\nid = 131\nname = \"yard\"\nkind = \"turnout\"\n"
                                                          "[[element]]\nid = 132\nname = \"shed\"\nkind = \"turnout\"\n");
    Daemon warned({"--layout", probed, "-c", "3"});
    EXPECT_TRUE(warned.logHas("warning: element 131 (yard) is the line's probe address with 3 modules: a start "
                              "after a lost line may switch it; leave it unused"))
        << warned.log();
    EXPECT_EQ(warned.log().find("element 132"), std::string::npos) << warned.log();
}
