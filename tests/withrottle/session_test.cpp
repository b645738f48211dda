// Phones against the real vantrod on the simulated layout: each row a transcript of what
// phones send and read, the words the line must carry by then, and what the log must hold.

#include "daemon.h"
#include "srcp_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <sys/socket.h>
#include <unistd.h>

using namespace vantro::test;

namespace {

// The id fills the low byte, the step starts at bit 8 and the function is bit 0x1000: train(3, 7,
// true) is 0x700 | 0x1000 | 3 = 0x1703.
uint32_t train(int id, int step, bool f = false) { return static_cast<uint32_t>(step << 8 | (f ? 0x1000 : 0) | id); }
// Turning round has no word of its own: it is step 15, one past the highest driving step the rows
// use, 14. reverse(3, true) is 0x1F03, the word changeTrainDirection builds.
uint32_t reverse(int id, bool f = false) { return train(id, 15, f); }
// The same layout setElement uses: element(5, false) is 0x2205. The solenoid-off 0x20 that follows
// it on the line is a separate word.
uint32_t element(int id, bool straight) { return static_cast<uint32_t>((straight ? 0x2100 : 0x2200) | id); }

// The rows lean on the gaps in this layout. Train 3 has 28 steps and reports mode 2, train 4 gives
// none and reports mode 8, train 5 is not listed and so gets no labels, and element 6 is a signal,
// which turnout commands must refuse.
const char *const kLayout = R"([[train]]
id = 3
name = "Big Boy"
steps = 28

[[train]]
id = 4
name = "Switcher"

[[element]]
id = 5
name = "Yard"
kind = "turnout"

[[element]]
id = 6
name = "Home"
kind = "signal"
)";

// The function states an acquire reports: F0 as given, F1-F28 off.
std::vector<std::string> functionLines(const std::string &head, bool f0)
{
    // The digit after F is the state and the rest is the function number, so "F10" is function 0
    // on, while "F012" from the loop below is function 12 off.
    std::vector<std::string> lines{head + (f0 ? "F10" : "F00")};
    for (int f = 1; f <= 28; ++f)
        lines.push_back(head + "F0" + std::to_string(f));
    return lines;
}

// The acquire's answer: confirmation, labels (roster trains), function states, V, R, s.
std::vector<std::string> acquired(const std::string &t, const std::string &key, bool labels, int speed = 0,
                                  int mode = 8, bool forward = true, bool f0 = false)
{
    // The runner compares whole vectors, so order and count matter: one confirmation, the labels
    // if any, 29 function lines and three closing lines make 33, or 34 with labels.
    std::vector<std::string> lines{"M" + t + "+" + key + "<;>"};
    // A train that is not in the layout file has no roster entry, and the label line must then be
    // left out, as for L7 and S5.
    if (labels)
        lines.push_back("M" + t + "L" + key + "<;>]\\[Function]\\[");
    for (const std::string &l : functionLines("M" + t + "A" + key + "<;>", f0))
        lines.push_back(l);
    const std::string head = "M" + t + "A" + key + "<;>";
    lines.push_back(head + "V" + std::to_string(speed));
    lines.push_back(head + (forward ? "R1" : "R0"));
    lines.push_back(head + "s" + std::to_string(mode));
    return lines;
}

// The constructor blocks until the whole start has been read, so the first line a step reads is an
// answer to something sent and not a leftover of the greeting.
struct Phone {
    explicit Phone(int port) : client(port)
    {
        for (;;) {
            start.push_back(client.readRaw());
            if (start.back().size() > 1 && start.back()[0] == '*')
                break;
        }
    }
    Client client;
    // Kept because some checks go by position: without a layout file the power is at index 4, and
    // with kLayout the turnout list is at index 6.
    std::vector<std::string> start;
};

struct World {
    Daemon &daemon;
    std::vector<std::unique_ptr<Phone>> phones;
};

// One step: phone sends (each line with LF), then reads the lines expected; or a lambda.
struct Step {
    // Index into World::phones, from 0. The daemon's log counts sessions from 1 in order of
    // connecting, so phone 2 is "session 3" there.
    int phone = 0;
    // The runner adds the last LF, so several lines need "\n" only between them. Empty sends
    // nothing and just reads, which is how a row looks at what another phone's command caused.
    std::string send;
    std::vector<std::string> expect;
    // Compared as a prefix of the line, so each step repeats the words of the steps before it,
    // solenoid-off words included.
    std::vector<uint32_t> words;  // on the line by then, since the start (empty: not checked)
    // When set, the runner calls it and skips the rest of the step; the other fields are then not
    // looked at.
    std::function<void(World &)> action;
};

Step say(int phone, std::string send, std::vector<std::string> expect = {}, std::vector<uint32_t> words = {})
{
    return Step{phone, std::move(send), std::move(expect), std::move(words), nullptr};
}
Step act(std::function<void(World &)> f) { return Step{0, "", {}, {}, std::move(f)}; }

struct Row {
    const char *name;
    std::vector<std::string> args;   // beside --withrottle 127.0.0.1:0
    bool layout;                     // with kLayout as --layout
    int phones;
    std::vector<Step> steps;
    // Checked against what settle() returns, which has no solenoid-off words: a turnout is one
    // word here but two in Step::words.
    std::vector<uint32_t> words;     // the whole line at the end, SRCP's mark left out
    std::vector<std::string> logHas;
    // In place of words, where the order of halts that overtake one another is not fixed.
    std::function<void(const std::vector<uint32_t> &)> line = nullptr;
};

// Everything queued before it is on the line once train 80's step 1 is.
std::vector<uint32_t> settle(Daemon &d)
{
    // The mark comes in over SRCP, so it works whatever state the phones are in. It also means
    // that no row may drive train 80 itself.
    Client c(d.srcpPort());
    c.handshake();
    EXPECT_EQ(c.request("INIT 1 GL 80 N"), "200 OK");
    EXPECT_EQ(c.request("SET 1 GL 80 1 1 14 0"), "200 OK");
    std::vector<uint32_t> w;
    // The predicate stores the words it looked at, so w still holds the last reading when the wait
    // gives up.
    waitUntil([&] { return !(w = d.words()).empty() && w.back() == train(80, 1); }, kHangGuard);
    // Checked again because the wait may have run out. The words then stay as they were read, and
    // the row's comparison shows how far the line got.
    if (!w.empty() && w.back() == train(80, 1))
        w.pop_back();
    // A restart's solenoid-off is the line's start, not a phone's.
    w.erase(std::remove(w.begin(), w.end(), 0x20u), w.end());
    // The erase above takes out each 0x20, also those that follow a turnout word.
    return w;
}

std::string header(const char *t, const char *key) { return std::string("M") + t + "A" + key + "<;>"; }

std::vector<Row> rows()
{
    std::vector<Row> r;
    const std::string s3 = header("0", "S3");

    // Speeds 0-126 map to steps 0-14: V63 gives 7, V126 gives 14, and V1 still gives 1, not 0.
    // Changing direction sends the reverse word and then the old step again. A halt puts step 0 on
    // the line but is told to the phone as V-126. The release and the quit add no word, as the
    // train already stands.
    r.push_back({"the apps' start, acquire by roster, speed on 28 steps, F0, direction, halts, release, quit",
        {}, true, 1,
        {say(0, "HUa1b2c3\nNAlice's phone", {"*10"}),
         say(0, "*+\nPPA1", {"PPA1"}, {0x60}),
         say(0, "M0+S3<;>EBig Boy", acquired("0", "S3", true, 0, 2)),
         say(0, "M0A*<;>V63", {}, {0x60, train(3, 7)}),           // 63 of 126: step 14 of 28: 7 of 14
         say(0, "M0A*<;>F10", {s3 + "F10"}, {0x60, train(3, 7), train(3, 7, true)}),
         say(0, "M0A*<;>F00\nM0A*<;>F15\nM0A*<;>F05", {s3 + "F05"}),  // F0's release: nothing; F5: taken
         say(0, "M0AS3<;>R0", {}, {0x60, train(3, 7), train(3, 7, true), reverse(3, true), train(3, 7, true)}),
         say(0, "M0A*<;>qV\nM0A*<;>qR\nM0A*<;>qs", {s3 + "V63", s3 + "R0", s3 + "s2"}),
         say(0, "M0A*<;>X", {s3 + "V-126"}),
         say(0, "M0A*<;>V1", {}, {0x60, train(3, 7), train(3, 7, true), reverse(3, true), train(3, 7, true),
                                  train(3, 0, true), train(3, 1, true)}),
         say(0, "M0A*<;>I", {}, {0x60, train(3, 7), train(3, 7, true), reverse(3, true), train(3, 7, true),
                                 train(3, 0, true), train(3, 1, true), train(3, 0, true)}),
         say(0, "M0A*<;>V126", {}, {0x60, train(3, 7), train(3, 7, true), reverse(3, true), train(3, 7, true),
                                    train(3, 0, true), train(3, 1, true), train(3, 0, true), train(3, 14, true)}),
         say(0, "M0A*<;>V-1", {s3 + "V-126"}),
         say(0, "M0-*<;>r", {"M0-S3<;>"}),
         say(0, "Q"),
         act([](World &w) { EXPECT_TRUE(w.phones[0]->client.closedByPeer()); })},
        {0x60, train(3, 7), train(3, 7, true), reverse(3, true), train(3, 7, true), train(3, 0, true),
         train(3, 1, true), train(3, 0, true), train(3, 14, true), train(3, 0, true)},
        {"withrottle session 1 (127.0.0.1:", ") is Alice's phone", "withrottle session 1 (Alice's phone) quit"}});

    // The refused speeds send nothing, so the last query still reads V0 and the turnout word is
    // the only one on the line. The batch of bad lines must give one answer, PTA26: a reply to any
    // other line in it would be read first and fail the step.
    r.push_back({"without a layout file: any address 1-80 by S or L; 0, 81, 99999 and bad lines: a message or nothing",
        {}, false, 1,
        {say(0, "NBob", {"*10"}),
         say(0, "M0+S0<;>S0", {"HMno train 0 on this layout: its trains are 1-80"}),
         say(0, "M0+L81<;>L81", {"HMno train 81 on this layout: its trains are 1-80"}),
         say(0, "M0+L99999<;>L99999", {"HMno train 99999 on this layout: its trains are 1-80"}),
         say(0, "M0+S3<;>EBig Boy", {"HMno train named Big Boy in the roster"}),
         say(0, "M0+L7<;>L7", acquired("0", "L7", false)),
         say(0, "M0A*<;>V127\nM0A*<;>V-2\nM0A*<;>Vabc",
             {"HMspeed out of range (0-126, or -1 to halt): V127", "HMspeed out of range (0-126, or -1 to halt): V-2",
              "HMspeed out of range (0-126, or -1 to halt): Vabc"}),
         say(0, "M0AS9<;>V5", {"HMthrottle 0 holds no train S9"}),
         say(0, std::string("Zoo\nRCC0\n\x01\x02\xff\x00garbage\n") + std::string(5000, 'V') + "\nM0A*<;>Y\nPTAC6\n*",
             {"PTA26"}),  // element 6 by number, no file: a turnout
         say(0, "M0A*<;>qV", {header("0", "L7") + "V0"})},
        {element(6, true)},
        {"withrottle: ignored \"Zoo\" from session 1 (Bob)"}});

    // Sending the question M1SS4 back is the consent to the steal. Until then phone 0 keeps the
    // train; afterwards its V0 is refused, so train(4, 14) stays the only word.
    r.push_back({"two phones: the steal question, the old holder told, the speed of the new one",
        {}, true, 2,
        {say(0, "NA\nM0+S4<;>S4", {"*10"}),
         say(0, "", acquired("0", "S4", true)),
         say(1, "NB\nM1+S4<;>ESwitcher", {"*10", "M1SS4<;>S4"}),
         say(1, "M1SS4<;>S4", acquired("1", "S4", true)),
         say(0, "", {"M0-S4<;>", "Hmtrain 4 was taken over by another throttle"}),
         say(1, "M1A*<;>V126", {}, {train(4, 14)}),
         say(0, "M0AS4<;>V0", {"HMthrottle 0 holds no train S4"})},
        {train(4, 14)},
        {}});

    // The start lists Yard in state 1, and the first toggle from there gives 4, the element(5,
    // false) word; PTA2 then sets it straight. The three refused commands add no words.
    r.push_back({"turnouts by name, broadcast to every phone, from any front end; a train set over SRCP reaches its holder",
        {}, true, 2,
        {say(0, "NA", {"*10"}), say(1, "NB", {"*10"}),
         act([](World &w) {
             EXPECT_EQ(w.phones[0]->start.at(6), "PTL]\\[Yard}|{Yard}|{1");  // the signal is no turnout
         }),
         say(0, "PTATYard", {"PTA4Yard"}, {element(5, false), 0x20}),
         say(1, "", {"PTA4Yard"}),
         say(1, "PTA2Yard", {"PTA2Yard"}, {element(5, false), 0x20, element(5, true), 0x20}),
         say(0, "", {"PTA2Yard"}),
         say(0, "PTACHome\nPTAC6\nPTAT300", {"HMno turnout Home on this layout", "HMno turnout 6 on this layout",
                                              "HMno turnout 300 on this layout"}),
         act([](World &w) {
             Client c(w.daemon.srcpPort());
             c.handshake();
             EXPECT_EQ(c.request("INIT 1 GA 5 N"), "200 OK");
             EXPECT_EQ(c.request("SET 1 GA 5 1 1 -1"), "200 OK");
         }),
         say(0, "", {"PTA4Yard"}), say(1, "", {"PTA4Yard"}),
         say(0, "M0+S3<;>S3", acquired("0", "S3", true, 0, 2)),
         act([](World &w) {
             Client c(w.daemon.srcpPort());
             c.handshake();
             EXPECT_EQ(c.request("INIT 1 GL 3 N"), "200 OK");
             // Direction 0, step 7 of 14 and function on: the holder is told F10, R0 and then V63,
             // since 7 of 14 is 63 of 126. The line gets reverse(3, true) and then train(3, 7,
             // true).
             EXPECT_EQ(c.request("SET 1 GL 3 0 7 14 1"), "200 OK");
         }),
         say(0, "", {header("0", "S3") + "F10", header("0", "S3") + "R0", header("0", "S3") + "V63"})},
        {element(5, false), element(5, true), element(5, false), reverse(3, true), train(3, 7, true)},
        {}});

    // Until someone sets the power it is reported as 2, unknown.
    r.push_back({"power on, off and unknown, to every phone",
        {}, false, 2,
        {act([](World &w) { EXPECT_EQ(w.phones[0]->start.at(4), "PPA2"); }),
         say(0, "PPA1", {"PPA1"}, {0x60}), say(1, "", {"PPA1"}),
         say(1, "PPA0", {"PPA0"}, {0x60, 0x61}), say(0, "", {"PPA0"}),
         act([](World &w) {
             // A phone that connects after the change must find the present state in its start,
             // since it missed the broadcast.
             Phone late(w.daemon.withrottlePort());
             EXPECT_EQ(late.start.at(4), "PPA0");
         })},
        {0x60, 0x61},
        {}});

    // Only phone 0 sends "*+", so only its silence is timed. Phone 1 is just as quiet, but it
    // never asked for heartbeats, and its train must run on.
    r.push_back({"a silent phone that asked for heartbeats, and a dropped one: exactly their trains halted",
        {"--withrottle-heartbeat", "1"}, true, 3,
        {say(0, "NSilent\n*+\nM0+S3<;>S3", {"*1"}),
         say(0, "", acquired("0", "S3", true, 0, 2)),
         say(1, "NSteady\nM0+S4<;>S4", {"*1"}),
         say(1, "", acquired("0", "S4", true)),
         say(2, "NDropped\nM0+S5<;>S5", {"*1"}),
         say(2, "", acquired("0", "S5", false)),
         say(0, "M0A*<;>V126", {}, {train(3, 14)}),
         say(1, "M0A*<;>V126", {}, {train(3, 14), train(4, 14)}),
         say(2, "M0A*<;>V126", {}, {train(3, 14), train(4, 14), train(5, 14)}),
         act([](World &w) {
             EXPECT_TRUE(w.daemon.logHas("withrottle session 1 (Silent): no heartbeat for 1.50 s: halted train 3 (Big Boy)"));
         }),
         say(0, "", {header("0", "S3") + "V-126"}),
         act([](World &w) { ::shutdown(w.phones[2]->client.fd(), SHUT_RDWR); }),
         act([](World &w) {
             EXPECT_TRUE(w.daemon.logHas("withrottle session 3 (Dropped): the connection dropped: halted train 5"));
         }),
         say(1, "M0-S4<;>r", {"M0-S4<;>"})},
        {},
        {"withrottle session 3 (Dropped) closed: the connection ended"},
        [](const std::vector<uint32_t> &w) {
            // The iterators below reach three words in, so a shorter line has to end the check
            // here. Five is the three starts and at least one halt for each of trains 3 and 5.
            ASSERT_GE(w.size(), 5u);
            // These three have a fixed order because each step waited for its word before the next
            // phone sent.
            EXPECT_EQ(std::vector<uint32_t>(w.begin(), w.begin() + 3),
                      (std::vector<uint32_t>{train(3, 14), train(4, 14), train(5, 14)}));
            // A halt may be there more than once and the two trains' halts in either order, so
            // each word is checked by itself and the two finds below make sure neither train was
            // left out.
            for (uint32_t x : std::vector<uint32_t>(w.begin() + 3, w.end()))
                EXPECT_TRUE(x == train(3, 0) || x == train(5, 0)) << std::hex << x;  // never train 4's
            EXPECT_NE(std::find(w.begin(), w.end(), train(3, 0)), w.end());
            EXPECT_NE(std::find(w.begin(), w.end(), train(5, 0)), w.end());
        }});

    // Each refused command gets its own message, and none is kept for later: after the fault is
    // cleared the line still holds only the 0x60 sent before it.
    r.push_back({"the line down: a message with the reason, PPA2, commands refused; back: nothing sent by itself",
        {}, true, 1,
        {say(0, "NA\nPPA1", {"*10", "PPA1"}, {0x60}),
         say(0, "M0+S3<;>S3", acquired("0", "S3", true, 0, 2)),
         act([](World &w) { w.daemon.control().command("inject runaway"); }),
         say(0, "", {"PPA2", "HMthe line to the layout is down: runaway UART"}),
         say(0, "M0A*<;>V50\nPPA1\nPTATYard",
             {"HMnot done: the line to the layout is down (runaway UART)",
              "HMnot done: the line to the layout is down (runaway UART)",
              "HMnot done: the line to the layout is down (runaway UART)"}),
         act([](World &w) {
             w.daemon.control().command("fault clear");
             EXPECT_TRUE(w.daemon.logHas("line up again after "));
         }),
         say(0, "", {"Hmthe line to the layout is back; the power is not known until it is set", "PPA2"})},
        {0x60},
        {"error: the line is down: runaway UART"}});

    // The first 80 requests, letters '!' to 'p', take all 80 trains. From k = 80, where 'q' asks
    // for train 1, a request finds its train held. '!' asks for train 11 at k = 90 but must not
    // get it, so its query at the end is answered for S1 alone.
    r.push_back({"a thousand throttle letters on one connection: no more held than trains, session kept",
        {}, false, 1,
        {act([](World &w) {
             std::string batch;
             // 90 letters against 80 trains: the pairs repeat only after 720 requests, so k = 720
             // is '!' with train 1 again.
             for (int k = 0; k < 1000; ++k)
                 batch += std::string("M") + static_cast<char>('!' + k % 90) + "+S" + std::to_string(1 + k % 80) +
                          "<;>S" + std::to_string(1 + k % 80) + "\n";
             // The name's "*10" marks the end of the answers, so the loop below needs no count of
             // them.
             batch += "NDone\n";
             w.phones[0]->client.send(batch);
             // Every acquire answered (a steal question where another letter holds it), then the name's.
             for (;;) {
                 const std::string l = w.phones[0]->client.readRaw();
                 if (l == "*10")
                     break;
             }
         }),
         say(0, "M!A*<;>qV", {"M!AS1<;>V0"})},
        {},
        {}});

    return r;
}

// The caller removes the file.
std::string layoutFile()
{
    // An array and not a string literal, because mkstemp writes the chosen name over the X's.
    char path[] = "/tmp/withrottle-layout-XXXXXX";
    const int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    ::close(fd);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a daemon opens the file.
    std::ofstream(path) << kLayout;
    return path;
}

} // namespace

// Each row gets a fresh daemon and fresh phones, so session numbers, the words on the line and the
// log start anew and rows do not depend on their order. Only the layout file is shared.
TEST(WiThrottle, Transcripts)
{
    const std::string layout = layoutFile();
    for (const Row &row : rows()) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args{"--withrottle", "127.0.0.1:0"};
        if (row.layout) {
            args.push_back("--layout");
            args.push_back(layout);
        }
        args.insert(args.end(), row.args.begin(), row.args.end());
        Daemon d(args);
        World w{d, {}};
        // One after the other, and each Phone waits for its start, so the session numbers follow
        // the index.
        for (int p = 0; p < row.phones; ++p)
            w.phones.push_back(std::make_unique<Phone>(d.withrottlePort()));
        for (size_t i = 0; i < row.steps.size(); ++i) {
            const Step &s = row.steps[i];
            SCOPED_TRACE("step " + std::to_string(i + 1));
            if (s.action) {
                s.action(w);
                continue;
            }
            Client &c = w.phones.at(s.phone)->client;
            if (!s.send.empty())
                c.send(s.send + "\n");
            std::vector<std::string> got;
            // Reads just as many lines as are expected. An extra line stays unread and shows up as
            // a mismatch in that phone's next reading step, which may be a later one than its
            // cause.
            for (size_t k = 0; k < s.expect.size(); ++k)
                got.push_back(c.readRaw());
            EXPECT_EQ(got, s.expect) << s.send.substr(0, 60);
            if (!s.words.empty()) {
                std::vector<uint32_t> now = d.waitWords(s.words.size());
                // Cuts off words beyond those the step names but never pads: with too few on the
                // line the vector stays short and the comparison fails.
                now.resize(std::min(now.size(), s.words.size()));
                EXPECT_EQ(now, s.words) << s.send.substr(0, 60);
            }
        }
        // settle() needs the daemon running, so it comes before stop(), and the log is read after
        // stop() so that it holds what the shutdown wrote too.
        if (row.line)
            row.line(settle(d));
        else
            EXPECT_EQ(settle(d), row.words);
        EXPECT_EQ(d.stop(), 0);
        const std::string log = d.log();
        for (const std::string &text : row.logHas)
            EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    }
    std::remove(layout.c_str());
}

// The start as the apps read it, with a web panel: PW, and the version the daemon is.
TEST(WiThrottle, StartNamesTheWebPanel)
{
    Daemon d({"--withrottle", "127.0.0.1:0", "--http", "127.0.0.1:0"});
    Phone p(d.withrottlePort());
    // Fatal, since the checks below index up to 7.
    ASSERT_EQ(p.start.size(), 8u);
    EXPECT_EQ(p.start[0], "VN2.0");
    EXPECT_EQ(p.start[2].rfind("Htvantrod ", 0), 0u);
    EXPECT_EQ(p.start[3], "RL0");
    EXPECT_EQ(p.start[6], "PW" + std::to_string(d.httpPort()));
    EXPECT_EQ(p.start[7], "*10");
}

namespace {

// A folder with a layout file naming two automations and their scripts.
std::string automationLayout()
{
    // The first automation's name holds "}|{", the separator of the phones' lists, so the test can
    // see that it does not break the route list. The caller removes the folder.
    char dir[] = "/tmp/withrottle-automations-XXXXXX";
    EXPECT_NE(::mkdtemp(dir), nullptr);
    const std::string d = dir;
    std::ofstream(d + "/layout.toml") << "[[element]]\nid = 5\nname = \"Yard\"\nkind = \"turnout\"\n\n"
                                         "[[automation]]\nname = \"yard}|{round\"\nfile = \"round.lua\"\n\n"
                                         "[[automation]]\nname = \"broken\"\nfile = \"broken.lua\"\n";
    std::ofstream(d + "/round.lua") << "layout.switch(5, \"round\")\n";
    // The error stands on the script's second line, and the message expected later, "broken.lua:2:
    // boom", depends on that.
    std::ofstream(d + "/broken.lua") << "layout.on_contact(1, \"set\", function()\n  error(\"boom\")\nend)\n";
    return d;
}

} // namespace

// A phone starts and stops the daemon's automations as routes; every phone sees each change,
// the script's command reaches the line, and the log names the phone that asked.
TEST(WiThrottle, AutomationsAreRoutes)
{
    const std::string dir = automationLayout();
    Daemon d({"--withrottle", "127.0.0.1:0", "--layout", dir + "/layout.toml"});
    Phone alice(d.withrottlePort()), bob(d.withrottlePort());
    // The separator in the name becomes "} {" for phones, and they send the route back in that
    // form, while the log further down keeps the name as written in the layout.
    EXPECT_NE(std::find(alice.start.begin(), alice.start.end(), "PRL]\\[yard} {round}|{yard} {round}|{4]\\[broken}|{broken}|{4"),
              alice.start.end());
    alice.client.send("NAlice's phone\n");
    EXPECT_EQ(alice.client.readRaw(), "*10");

    // Its main chunk switches the turnout as it starts.
    alice.client.send("PRA2yard} {round\n");
    // The turnout's line comes before the route's, because the script has already switched it when
    // the start is reported.
    for (Phone *p : {&alice, &bob}) {
        EXPECT_EQ(p->client.readRaw(), "PTA4Yard");
        EXPECT_EQ(p->client.readRaw(), "PRA2yard} {round");
    }
    const std::vector<uint32_t> words = d.waitWords(1);
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words[0], element(5, false));
    // The same command as the start: on a route that is running, 2 stops it, and any phone may do
    // so.
    bob.client.send("PRA2yard} {round\n");
    EXPECT_EQ(bob.client.readRaw(), "PRA4yard} {round");
    EXPECT_EQ(alice.client.readRaw(), "PRA4yard} {round");

    // An error in a handler ends that automation: inactive, and its error to every phone.
    bob.client.send("PRA2broken\n");
    EXPECT_EQ(bob.client.readRaw(), "PRA2broken");
    EXPECT_EQ(alice.client.readRaw(), "PRA2broken");
    // Module 0, contact 1 is the contact the script's on_contact(1, "set") waits for, so the
    // handler runs now and raises its error.
    d.control().command("contact 0 1 on");
    for (Phone *p : {&alice, &bob}) {
        EXPECT_EQ(p->client.readRaw(), "PRA4broken");
        EXPECT_EQ(p->client.readRaw(), "HMroute broken ended: broken.lua:2: boom");
    }
    EXPECT_TRUE(d.logHas("automation yard}|{round: started by withrottle Alice's phone (127.0.0.1:"));
    // bob never sent a name, so the log has only his address, where alice's entry has her phone's
    // name and then the address.
    EXPECT_TRUE(d.logHas("automation yard}|{round: stopped by withrottle 127.0.0.1:"));
    EXPECT_TRUE(d.logHas("automation broken: started by withrottle 127.0.0.1:"));
    EXPECT_EQ(d.stop(), 0);
    std::filesystem::remove_all(dir);
}
