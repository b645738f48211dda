// vantrod on the simulated layout, driven over SRCP on loopback: replies and the
// bytes they put on the line, INFO sessions, WAIT, misbehaving clients, many
// sessions, the drain at SIGTERM and refused addresses.

#include "daemon.h"
#include "srcp_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vantro::test;
using namespace std::chrono_literals;

namespace {

// One exchange on a single session. An empty words list means that the request must leave the line
// alone.
struct Row {
    std::string request;
    std::string reply;            // without the time stamp
    std::vector<uint32_t> words;  // command words the request puts on the line, in order
};

// Writes the words as "0x61 0x60", so that a failed comparison shows both sequences in full and
// not as decimal numbers. No words give an empty string.
std::string hex(const std::vector<uint32_t> &words)
{
    std::string out;
    // Room enough for the longest piece: a blank, 0x, eight digits and the terminating zero make
    // 12 characters.
    char buf[16];
    for (uint32_t w : words) {
        std::snprintf(buf, sizeof buf, "%s0x%X", out.empty() ? "" : " ", w);
        out += buf;
    }
    return out;
}

// The rows are one continuous conversation and depend on their order: GET 1 POWER has no data only
// until the first SET, and a train or element answers 416 before its INIT and after its TERM. A
// row put in between can change the words of later ones, since the direction last set decides
// whether a reversal word is sent.
std::vector<Row> conformanceRows()
{
    // 29 functions, the first on and 28 off, with a leading blank so that the text can be appended
    // to a request. Only the first function shows in the word sent: 0x1705 has it set, while the
    // row with 0 1 1 gives 0x0E03 without it.
    std::string functions29 = " 1";
    for (int i = 1; i < 29; ++i)
        functions29 += " 0";
    // In a train word the low byte is the address and the high byte the speed step from 0 to 14,
    // plus 0x10 when the first function is on. V is scaled to 14 steps: 50 of 100 is step 7, so
    // train 3 gets 0x1703. 1 of 126 still gives step 1, not a halt. A change of direction puts a
    // word with 0xF as the step in front, as in 0x0F03, 0x0703.
    return {
        // handshake
        {"GO", "402 ERROR insufficient data", {}},
        {"SET PROTOCOL SRCP 0.7", "400 ERROR unsupported protocol", {}},
        {"SET PROTOCOL SRCP 0.8", "201 OK PROTOCOL SRCP", {}},
        {"SET CONNECTIONMODE SRCP FAST", "401 ERROR unsupported connection mode", {}},
        {"HELLO", "410 ERROR unknown command", {}},
        {"SET  CONNECTIONMODE  SRCP COMMAND\r", "202 OK CONNECTIONMODE", {}},
        {"GO", "200 OK GO 1", {}},
        // bus 0 and the descriptions
        {"GET 0 DESCRIPTION", "100 INFO 0 DESCRIPTION SESSION SERVER DESCRIPTION", {}},
        {"GET 1 DESCRIPTION", "100 INFO 1 DESCRIPTION GL GA FB POWER", {}},
        {"GET 0 SERVER", "100 INFO 0 SERVER RUNNING", {}},
        {"GET 0 TIME", "422 ERROR unsupported device group", {}},
        {"INIT 0 TIME 1 1", "422 ERROR unsupported device group", {}},
        {"RESET 0 SERVER", "423 ERROR unsupported operation", {}},
        {"TERM 0 SESSION 99", "415 ERROR forbidden", {}},
        // power
        {"GET 1 POWER", "416 ERROR no data", {}},  // nothing told it yet
        {"SET 1 POWER OFF", "200 OK", {0x61}},
        {"GET 1 POWER", "100 INFO 1 POWER OFF", {}},
        {"SET 1 POWER ON", "200 OK", {0x60}},
        {"CHECK 1 POWER OFF", "200 OK", {}},
        {"INIT 1 POWER", "200 OK", {}},
        {"TERM 1 POWER", "200 OK", {0x61}},
        {"SET 1 POWER ON by hand", "200 OK", {0x60}},
        {"SET 1 POWER SOON", "412 ERROR wrong value", {}},
        // trains
        {"SET 1 GL 3 1 50 100 1", "416 ERROR no data", {}},
        {"GET 1 GL 3", "416 ERROR no data", {}},
        {"INIT 1 GL 3 N 1 14 5", "200 OK", {}},
        {"GET 1 DESCRIPTION GL 3", "101 INFO 1 GL 3 N 1 14 5", {}},
        {"SET 1 GL 3 1 50 100 1 0 0 0 0", "200 OK", {0x1703}},
        {"GET 1 GL 3", "100 INFO 1 GL 3 1 50 100 1 0 0 0 0", {}},
        {"SET 1 GL 3 0 7 14 0", "200 OK", {0x0F03, 0x0703}},
        {"SET 1 GL 3 0 14 14 0 1 1", "200 OK", {0x0E03}},
        {"SET 1 GL 3 2 9 14 1", "200 OK", {0x1003}},  // halted: reported with V 0
        {"GET 1 GL 3", "100 INFO 1 GL 3 2 0 14 1", {}},
        {"SET 1 GL 3 1 1 126 1", "200 OK", {0x1F03, 0x1103}},
        {"CHECK 1 GL 3 0 5 14 0", "200 OK", {}},
        {"SET 1 GL 3 1", "419 ERROR list too short", {}},
        {"SET 1 GL 81 1 50 100 0", "412 ERROR wrong value", {}},
        {"SET 1 GL 3 1 15 14 0", "412 ERROR wrong value", {}},
        {"TERM 1 GL 3", "200 OK", {}},
        {"GET 1 GL 3", "416 ERROR no data", {}},
        {"INIT 1 GL 5 N  1 28 29", "200 OK", {}},
        {"SET 1 GL 5 1 14 28" + functions29, "200 OK", {0x1705}},
        {"INIT 1 GL 80 N", "200 OK", {}},
        {"SET  1 GL 80 1 14 14 0", "200 OK", {0x0E50}},
        // elements
        {"SET 1 GA 12 0 1 -1", "416 ERROR no data", {}},
        {"INIT 1 GA 12 N", "200 OK", {}},
        {"GET 1 GA 12 0", "100 INFO 1 GA 12 0 0", {}},
        {"SET 1 GA 12 0 1 -1", "200 OK", {0x220C, 0x20}},   // JMRI thrown
        {"GET 1 GA 12 0", "100 INFO 1 GA 12 0 1", {}},
        {"SET 1 GA 12 0 0 -1", "200 OK", {0x210C, 0x20}},   // JMRI closed
        {"SET 1 GA 12 1 1 60000", "200 OK", {0x220C, 0x20}},  // double coil, round (port 1 for a minute)
        {"GET 1 GA 12 1", "100 INFO 1 GA 12 1 1", {}},
        {"SET 1 GA 12 1 0 250", "200 OK", {}},
        {"SET 1 GA 12 0 1 250", "200 OK", {0x210C, 0x20}},  // double coil, straight
        {"SET 1 GA 12 0 0 250", "200 OK", {}},
        {"SET 1 GA 12 1 1 -1", "200 OK", {0x220C, 0x20}},
        {"CHECK 1 GA 12 0 1 -1", "200 OK", {}},
        {"SET 1 GA 12 2 1 -1", "412 ERROR wrong value", {}},
        {"INIT 1 GA 255 N", "200 OK", {}},
        {"SET 1 GA 255 0 1 -1", "200 OK", {0x22FF, 0x20}},
        {"GET 1 DESCRIPTION GA 12", "101 INFO 1 GA 12 N", {}},
        {"GET 1 DESCRIPTION GA 13", "416 ERROR no data", {}},
        {"TERM 1 GA 12", "200 OK", {}},
        {"GET 1 GA 12 0", "416 ERROR no data", {}},
        // contacts
        {"GET 1 FB 17", "100 INFO 1 FB 17 0", {}},
        {"GET 1 FB 64", "100 INFO 1 FB 64 0", {}},
        {"GET 1 FB 65", "412 ERROR wrong value", {}},
        {"WAIT 1 FB 17 0 5", "100 INFO 1 FB 17 0", {}},
        {"WAIT 1 FB 17 1 0", "417 ERROR timeout", {}},
        {"SET 1 FB 17 1", "423 ERROR unsupported operation", {}},
        // errors
        {"FOO 1 GL 3", "410 ERROR unknown command", {}},
        {"get 1 power", "410 ERROR unknown command", {}},
        {"GET 1", "419 ERROR list too short", {}},
        {"GET 7 POWER", "412 ERROR wrong value", {}},
        {"GET 1 XYZ", "421 ERROR unsupported device", {}},
        {"GET 1 TIME", "422 ERROR unsupported device group", {}},
        {"VERIFY 1 GL 5 1", "423 ERROR unsupported operation", {}},
        {"GET 1 POWER" + std::string(989, ' '), "100 INFO 1 POWER ON", {}},       // 1000 characters
        {"GET 1 POWER" + std::string(989, ' ') + "\r", "100 INFO 1 POWER ON", {}},
        {"GET 1 POWER" + std::string(990, ' '), "418 ERROR list too long", {}},    // 1001
        {"SET 1 POWER OFF" + std::string(5000, 'x'), "418 ERROR list too long", {}},
        {"SET 1 POWER OFF", "200 OK", {0x61}},
    };
}

TEST(Srcp, ConformanceTableWithTheBytesOnTheLine)
{
    Daemon d;
    Client c(d.srcpPort());
    // Read raw because the greeting has no time stamp to take off.
    EXPECT_EQ(c.readRaw(), "vantrod " VANTRO_VERSION "; SRCP 0.8.4; SRCPOTHER 0.8.3");
    // Holds the words of all rows so far, not of one row, because the daemon helper returns
    // everything seen since the start.
    std::vector<uint32_t> expected;
    for (const Row &row : conformanceRows()) {
        // Cut to 60 characters, or the rows with overlong requests would flood the message.
        SCOPED_TRACE(row.request.substr(0, 60));
        EXPECT_EQ(c.request(row.request), row.reply);
        // Nothing to wait for here. A word sent by mistake is still caught: it shifts the sequence
        // compared at the next row with words, or at the end.
        if (row.words.empty())
            continue;
        expected.insert(expected.end(), row.words.begin(), row.words.end());
        // The reply says that a command was accepted, not that it has reached the line, so the
        // words have to be waited for.
        std::vector<uint32_t> seen = d.waitWords(expected.size());
        EXPECT_EQ(hex(seen), hex(expected));
        // Go on from what was really seen; otherwise one wrong word would fail every later row as
        // well.
        expected = seen;
    }
    // A blank line is no request; TERM 0 SESSION answers and closes.
    c.send("\n  \r\n");
    // Had the two blank lines before it been answered, their replies would come first and be read
    // in place of this one.
    EXPECT_EQ(c.request("TERM 0 SESSION 1"), "200 OK");
    EXPECT_TRUE(c.closedByPeer());
    // That nothing more comes cannot be waited for, so stray words get a moment to show up.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(hex(d.words()), hex(expected)) << "nothing more went out";
    EXPECT_TRUE(d.logHas("srcp session 1 closed"));
}

// What JMRI and Rocrail send, in their order, with what they need back.
TEST(Srcp, JmriAndRocrailSessions)
{
    Daemon d;
    {
        SCOPED_TRACE("JMRI");
        Client jmri(d.srcpPort());
        EXPECT_NE(jmri.readRaw().find("SRCP 0.8.4"), std::string::npos);
        EXPECT_EQ(jmri.request("SET PROTOCOL SRCP 0.8.3"), "201 OK PROTOCOL SRCP");
        EXPECT_EQ(jmri.request("SET CONNECTIONMODE SRCP COMMAND"), "202 OK CONNECTIONMODE");
        // Only the start is compared, as the session number follows.
        EXPECT_EQ(jmri.request("GO").rfind("200 OK GO ", 0), 0u);
        EXPECT_EQ(jmri.request("GET 1 DESCRIPTION"), "100 INFO 1 DESCRIPTION GL GA FB POWER");
        // Only buses 0 and 1 exist. A client that probes further must get an error for each bus,
        // not silence, or it would hang at the first one.
        for (int bus = 2; bus <= 10; ++bus)
            EXPECT_EQ(jmri.request("GET " + std::to_string(bus) + " DESCRIPTION"), "412 ERROR wrong value");
        EXPECT_EQ(jmri.request("GET 0 DESCRIPTION"), "100 INFO 0 DESCRIPTION SESSION SERVER DESCRIPTION");
        EXPECT_EQ(jmri.request("SET 1 POWER ON"), "200 OK");
        EXPECT_EQ(jmri.request("INIT 1 GA 3 N"), "200 OK");
        EXPECT_EQ(jmri.request("SET 1 GA 3 0 1 -1"), "200 OK");  // thrown
        EXPECT_EQ(jmri.request("SET 1 GA 3 0 0 -1"), "200 OK");  // closed
        EXPECT_EQ(jmri.request("INIT 1 GL 4 N  1 128 28"), "200 OK");
        std::string functions;
        // 29 functions again, F0 on. With V 63 of 126 this gives step 7 and the word 0x1704
        // expected below.
        for (int i = 0; i <= 28; ++i)
            functions += i == 0 ? " 1" : " 0";
        EXPECT_EQ(jmri.request("SET 1 GL 4 1 63 126" + functions), "200 OK");
        EXPECT_EQ(jmri.request("GET 1 FB 17"), "100 INFO 1 FB 17 0");
        EXPECT_EQ(jmri.request("TERM 1 GL 4"), "200 OK");
        // The client is destroyed at the end of this block, so the daemon sees an unfinished line
        // and then the end of the connection. It has to close the session all the same, which the
        // log check at the end of the test confirms.
        jmri.send("TERM 0 SESSION");  // no line end, then gone
    }
    {
        SCOPED_TRACE("Rocrail");
        // The daemon is the same one as before, so this client finds the power on and element 3
        // already set by the first.
        Client info(d.srcpPort());
        EXPECT_NE(info.readRaw().find("SRCP 0.8."), std::string::npos);
        EXPECT_NE(info.request("SET PROTOCOL SRCP 0.8").find("201"), std::string::npos);
        EXPECT_NE(info.request("SET CONNECTIONMODE SRCP INFO").find("202"), std::string::npos);
        EXPECT_NE(info.request("GO").find("200"), std::string::npos);
        Client cmd(d.srcpPort());
        cmd.handshake();
        EXPECT_EQ(cmd.request("GET 1 POWER"), "100 INFO 1 POWER ON");
        EXPECT_EQ(cmd.request("GET 1 GL 6"), "416 ERROR no data");
        EXPECT_EQ(cmd.request("INIT 1 GL 6 N 1 28 5"), "200 OK");
        // What an INIT alone leaves behind: forward, V 0 of 14 and the function off. INIT sends no
        // word for it.
        EXPECT_EQ(cmd.request("GET 1 GL 6"), "100 INFO 1 GL 6 1 0 14 0");
        EXPECT_EQ(cmd.request("SET 1 GL 6 1 14 28 1 0 0 0 0"), "200 OK");
        EXPECT_EQ(cmd.request("GET 1 GA 7 0"), "416 ERROR no data");
        EXPECT_EQ(cmd.request("INIT 1 GA 7 N"), "200 OK");
        EXPECT_EQ(cmd.request("GET 1 GA 7 0"), "100 INFO 1 GA 7 0 0");
        EXPECT_EQ(cmd.request("SET 1 GA 7 0 1 200"), "200 OK");  // double coil: straight
        // In request order: power on, element 3 thrown and closed, trains 4 and 6 at step 7,
        // element 7 straight and round. A 0x20 follows each switching; the INITs and the TERM of
        // train 4 add nothing.
        EXPECT_EQ(cmd.request("SET 1 GA 7 1 1 200"), "200 OK");  // turnout
        // What both sent so far, in order, before the stop overtakes anything still queued.
        const std::vector<uint32_t> want{0x60,   0x2203, 0x20,   0x2103, 0x20, 0x1704,
                                         0x1706, 0x2107, 0x20,   0x2207, 0x20};
        EXPECT_EQ(hex(d.waitWords(want.size())), hex(want));
        EXPECT_EQ(cmd.request("SET 1 POWER OFF"), "200 OK");
        // One more word than before, and the last one has to be the stop.
        EXPECT_EQ(d.waitWords(want.size() + 1).back(), 0x61u);
        d.control().command("contact 0 9 on");
        // The simulated contact is noticed only when the daemon polls, so WAIT serves to
        // synchronise: once it answers, the change is known.
        EXPECT_EQ(cmd.request("WAIT 1 FB 9 1 10"), "100 INFO 1 FB 9 1");
        // Rocrail's INFO reader takes the FB lines; the rest it skips.
        std::vector<std::string> lines;
        // Reads up to the contact's line and keeps everything before it, since the number of train
        // and element lines in between does not matter here.
        while (lines.empty() || lines.back() != "100 INFO 1 FB 9 1")
            lines.push_back(info.read());
        // The session began after the power was switched on, so the current power state is the
        // first line it gets.
        EXPECT_EQ(lines.front(), "100 INFO 1 POWER ON");
        EXPECT_NE(std::find(lines.begin(), lines.end(), "100 INFO 1 POWER OFF"), lines.end());
    }
    EXPECT_TRUE(d.logHas("srcp session 1 closed"));
}

// A setting with a delay in milliseconds makes the port read 1 at first and 0 once the delay has
// passed. With -1 the port keeps its value.
TEST(Srcp, ElementPortReadsZeroAfterItsDelay)
{
    Daemon d;
    Client info(d.srcpPort());
    info.handshake("INFO");
    Client cmd(d.srcpPort());
    cmd.handshake();
    for (const char *r : {"INIT 1 GA 20 N", "INIT 1 GA 22 N", "SET 1 GA 20 1 1 100"})
        EXPECT_EQ(cmd.request(r), "200 OK") << r;
    // Nothing is requested between the last two lines: the 0 comes by itself after the 100 ms.
    for (const char *l : {"101 INFO 1 GA 20 N", "101 INFO 1 GA 22 N", "100 INFO 1 GA 20 1 1", "100 INFO 1 GA 20 1 0"})
        EXPECT_EQ(info.read(), l);
    EXPECT_EQ(cmd.request("GET 1 GA 20 1"), "100 INFO 1 GA 20 1 0");
    // A newer setting cancels the release still pending: element 22's, due later, comes first.
    for (const char *r : {"SET 1 GA 20 1 1 2000", "SET 1 GA 20 0 1 -1", "SET 1 GA 22 0 1 2500"})
        EXPECT_EQ(cmd.request(r), "200 OK") << r;
    // Element 20's release would be due after 2000 ms and element 22's after 2500 ms. Were the
    // first not cancelled, a line for port 1 of element 20 would come before the last one here.
    for (const char *l : {"100 INFO 1 GA 20 1 1", "100 INFO 1 GA 20 0 1", "100 INFO 1 GA 22 0 1", "100 INFO 1 GA 22 0 0"})
        EXPECT_EQ(info.read(), l);
    // Set with -1, so it still reads 1 after the other element's release.
    EXPECT_EQ(cmd.request("GET 1 GA 20 0"), "100 INFO 1 GA 20 0 1");
    // The releases send nothing: only the switchings and their solenoid-off words.
    const std::vector<uint32_t> want{0x2214, 0x20, 0x2214, 0x20, 0x2214, 0x20, 0x2116, 0x20};
    // Power on serves as an end mark: a word sent by a release would stand before the 0x60 and
    // break the comparison.
    EXPECT_EQ(cmd.request("SET 1 POWER ON"), "200 OK");
    std::vector<uint32_t> words = d.waitWords(want.size() + 1);
    EXPECT_EQ(hex(words), hex(want) + " 0x60");
}

TEST(Srcp, InfoSessionsSeeEveryChangeInOrder)
{
    Daemon d;
    Client info1(d.srcpPort());
    info1.handshake("INFO");  // power unknown yet: no line for it
    Client cmd(d.srcpPort());
    cmd.handshake();
    for (const char *r : {"INIT 1 GL 3 N 1 14 5", "SET 1 GL 3 1 7 14 1", "INIT 1 GA 9 N", "SET 1 GA 9 0 1 -1",
                          "SET 1 POWER OFF"})
        EXPECT_EQ(cmd.request(r), "200 OK") << r;
    d.control().command("contact 1 5 on");  // address 16 * 1 + 5
    // The same order as the requests, with the contact last. An INFO session gets a line for each
    // change, whichever session made it.
    const std::vector<std::string> changes{
        "101 INFO 1 GL 3 N 1 14 5", "100 INFO 1 GL 3 1 7 14 1", "101 INFO 1 GA 9 N", "100 INFO 1 GA 9 0 1",
        "100 INFO 1 POWER OFF", "100 INFO 1 FB 21 1"};
    for (const std::string &l : changes)
        EXPECT_EQ(info1.read(), l);

    // A session opened now gets the state first.
    Client info2(d.srcpPort());
    // The state comes sorted by kind: power, trains, elements, contacts. It is not a replay, as
    // the power was switched off last but is told first. Of the contacts only the occupied one is
    // listed.
    info2.handshake("INFO");
    for (const char *l : {"100 INFO 1 POWER OFF", "101 INFO 1 GL 3 N 1 14 5", "100 INFO 1 GL 3 1 7 14 1",
                          "101 INFO 1 GA 9 N", "100 INFO 1 GA 9 0 1", "100 INFO 1 FB 21 1"})
        EXPECT_EQ(info2.read(), l);

    EXPECT_EQ(cmd.request("SET 1 POWER ON"), "200 OK");
    d.control().command("contact 1 5 off");
    // Without this wait the TERM could overtake the contact's change, which is noticed only by
    // polling, and the order expected below would not be fixed.
    EXPECT_EQ(cmd.request("WAIT 1 FB 21 0 10"), "100 INFO 1 FB 21 0");
    EXPECT_EQ(cmd.request("TERM 1 GL 3"), "200 OK");
    // The session that joined late must now get exactly what the older one gets.
    for (Client *info : {&info1, &info2}) {
        EXPECT_EQ(info->read(), "100 INFO 1 POWER ON");
        EXPECT_EQ(info->read(), "100 INFO 1 FB 21 0");
        EXPECT_EQ(info->read(), "102 INFO 1 GL 3");
    }

    // A running train trips a contact, seen by both.
    d.control().command("trains run");
    // INIT without parameters, so the line for it ends after the protocol.
    EXPECT_EQ(cmd.request("INIT 1 GL 1 N"), "200 OK");
    EXPECT_EQ(cmd.request("SET 1 GL 1 1 14 14 0"), "200 OK");
    for (Client *info : {&info1, &info2}) {
        EXPECT_EQ(info->read(), "101 INFO 1 GL 1 N");
        EXPECT_EQ(info->read(), "100 INFO 1 GL 1 1 14 14 0");
        std::string l = info->read();
        // Which contact the train reaches first is left open. Only the kind of line and the value
        // 1 at its end are fixed.
        EXPECT_EQ(l.rfind("100 INFO 1 FB ", 0), 0u) << l;
        EXPECT_EQ(l.back(), '1') << l;
    }
}

TEST(Srcp, WaitAnswersWhenTheContactComesOrTimesOutWithoutHoldingOthers)
{
    Daemon d;
    Client waiter(d.srcpPort());
    waiter.handshake();
    Client other(d.srcpPort());
    other.handshake();
    // WAIT longer than the guard: the other session's reply proves it is not held up.
    waiter.send("WAIT 1 FB 33 1 " + std::to_string(3 * kHangGuard.count() / 1000) + "\nGET 1 FB 33\n");
    // Both requests of the other session are answered while the WAIT is still pending, since its
    // contact changes only afterwards.
    EXPECT_EQ(other.request("GET 0 SERVER"), "100 INFO 0 SERVER RUNNING");
    EXPECT_EQ(other.request("SET 1 POWER OFF"), "200 OK");
    // Module 2, contact 1 is address 16 * 2 + 1 = 33, the one waited for.
    d.control().command("contact 2 1 on");
    // The first of two equal lines answers the WAIT, the second the GET sent along with it.
    // Requests of one session are answered in order, so the GET is held until the WAIT is done.
    EXPECT_EQ(waiter.read(), "100 INFO 1 FB 33 1");
    EXPECT_EQ(waiter.read(), "100 INFO 1 FB 33 1");  // the GET sent meanwhile, after it
    EXPECT_EQ(waiter.request("WAIT 1 FB 33 1 5"), "100 INFO 1 FB 33 1");  // already so

    // Taken before the request is sent, so the time measured cannot come out shorter than the wait
    // itself.
    auto start = std::chrono::steady_clock::now();
    waiter.send("WAIT 1 FB 34 1 1\n");
    EXPECT_EQ(other.request("GET 0 SERVER"), "100 INFO 0 SERVER RUNNING");
    EXPECT_EQ(waiter.read(), "417 ERROR timeout");
    // Only a lower bound, with a tenth of a second to spare: a loaded machine may answer late, but
    // an early answer means that the timeout was not kept.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    // The waiter's session goes on; a session closed in a WAIT leaves the daemon serving.
    EXPECT_EQ(waiter.request("GET 1 POWER"), "100 INFO 1 POWER OFF");
    {
        // Destroyed at the end of the block with its WAIT of 30 s still open.
        Client gone(d.srcpPort());
        gone.handshake();
        gone.send("WAIT 1 FB 35 1 30\n");
    }
    // Address 16 * 2 + 3 = 35, the very contact the closed session was waiting for. The reply
    // below shows that the daemon copes with a waiter that is gone.
    d.control().command("contact 2 3 on");
    EXPECT_EQ(other.request("WAIT 1 FB 35 1 10"), "100 INFO 1 FB 35 1");
}

// A session that sends requests but takes no replies makes the daemon's output for it grow until
// it is dropped. The INFO session opened before it and a command session opened after it must not
// notice.
TEST(Srcp, ClientThatNeverReadsIsDroppedAlone)
{
    Daemon d;
    Client info(d.srcpPort());
    info.handshake("INFO");
    Client deaf(d.srcpPort(), 4096);
    // The id is kept to recognise this session's line in the log.
    uint64_t id = deaf.handshake();
    // Non-blocking, or send would hang as soon as the buffers are full, and the loop could not
    // look at the log.
    fcntl(deaf.fd(), F_SETFL, fcntl(deaf.fd(), F_GETFL) | O_NONBLOCK);
    std::string chunk;
    // 683 requests of 12 bytes, 8196 in all. A send may take only a part and cut a request in two,
    // which does no harm here: a broken line is answered with an error and fills the output as
    // well.
    while (chunk.size() < 8192)
        chunk += "GET 1 POWER\n";
    const std::string dropped = "srcp session " + std::to_string(id) + " (127.0.0.1:";
    auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    bool gone = false;
    // Two signs end the loop: send fails because the connection is gone, or the buffers are full
    // and the log already names the session. A full buffer alone is no sign, so the loop sleeps a
    // millisecond and tries again.
    while (!gone && std::chrono::steady_clock::now() < deadline) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error. Without it SIGPIPE
        // would end the whole test program.
        ssize_t n = ::send(deaf.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            gone = true;
        else if (n < 0)
            gone = d.log().find(dropped) != std::string::npos || (std::this_thread::sleep_for(1ms), false);
    }
    EXPECT_TRUE(gone);
    EXPECT_TRUE(d.logHas(dropped));
    EXPECT_NE(d.log().find(") dropped: output buffer full"), std::string::npos);
    Client cmd(d.srcpPort());
    cmd.handshake();
    EXPECT_EQ(cmd.request("SET 1 POWER OFF"), "200 OK");
    // The first line this session gets, as the power was unknown at its start.
    EXPECT_EQ(info.read(), "100 INFO 1 POWER OFF");
}

TEST(Srcp, GarbageGetsErrorsAndTheSessionGoesOn)
{
    Daemon d;
    Client c(d.srcpPort());
    c.handshake();
    // A fixed seed, so that a failure can be repeated with the same bytes.
    std::mt19937 random(14);
    std::string garbage;
    while (garbage.size() < 200000) {
        // Of eight kinds, 0 is a run of 1500 to 4499 equal characters, 1 a train request with the
        // invalid drive mode 9, and the other six are 40 random bytes each.
        int kind = static_cast<int>(random() % 8);
        if (kind == 0)
            garbage += std::string(1500 + random() % 3000, static_cast<char>(random()));  // over the limit
        else if (kind == 1)
            garbage += "SET 1 GL " + std::to_string(random() % 200) + " 9 -3";
        else
            for (int i = 0; i < 40; ++i)
                garbage += static_cast<char>(random() % 256);
        // A newline follows only about half of the pieces, so pieces also run together into longer
        // and odder lines.
        if (random() % 2)
            garbage += '\n';
    }
    // The first newline ends whatever garbage is still open, so the GET stands on a line of its
    // own. Its reply marks the end for the reader.
    garbage += "\nGET 0 SERVER\n";
    std::atomic<bool> done{false};
    std::vector<std::string> replies;
    // The replies must be taken while the garbage is still being sent. Read only afterwards they
    // could pile up until the daemon drops the session, as in the test before.
    std::thread reader([&] {
        try {
            while (true) {
                std::string l = c.read();
                if (l == "100 INFO 0 SERVER RUNNING")
                    break;
                replies.push_back(l);
            }
        } catch (const std::exception &e) {
            // An exception leaving the thread would end the program. Stored as a reply, it fails
            // the format check below and shows its text there.
            replies.push_back(std::string("reader: ") + e.what());
        }
        done = true;
    });
    c.send(garbage);
    // From here on only this thread uses the replies, so they need no lock.
    reader.join();
    ASSERT_FALSE(replies.empty());
    // Nothing but lines of the form "4xx ERROR ..." may come back: no OK, no 499 missing its text,
    // no INFO.
    for (const std::string &l : replies)
        ASSERT_TRUE(l.size() > 10 && l[0] == '4' && l.substr(3, 7) == " ERROR ") << l;
    EXPECT_EQ(c.request("GET 0 SERVER"), "100 INFO 0 SERVER RUNNING");
    // No piece of the garbage was taken for a command that reaches the line.
    EXPECT_TRUE(d.words().empty());
}

TEST(Srcp, TwoHundredSessionsOpenAndClose)
{
    // All clients come from the loopback and count as one peer, so both limits have to be raised
    // above 200.
    Daemon d({"--max-srcp", "201", "--max-srcp-per-peer", "201"});
    std::vector<std::unique_ptr<Client>> clients;
    std::set<uint64_t> ids;
    for (int i = 0; i < 200; ++i) {
        clients.push_back(std::make_unique<Client>(d.srcpPort()));
        // Odd clients become INFO sessions, even ones COMMAND sessions. The set swallows
        // duplicates, so its size shows whether an id was given twice.
        ids.insert(clients.back()->handshake(i % 2 ? "INFO" : "COMMAND"));
    }
    EXPECT_EQ(ids.size(), 200u);
    EXPECT_EQ(clients[0]->request("SET 1 POWER OFF"), "200 OK");
    for (int i = 1; i < 200; i += 2) {
        // None of them got a line at its start, as the power was unknown then.
        EXPECT_EQ(clients[i]->read(), "100 INFO 1 POWER OFF");
    }
    // The set is sorted, so its last element is the highest id.
    uint64_t highest = *ids.rbegin();
    // Closes all 200 connections at once, without a TERM.
    clients.clear();
    // Ids go on counting: none is used twice.
    for (int i = 0; i < 200; ++i) {
        Client c(d.srcpPort());
        uint64_t id = c.handshake();
        EXPECT_GT(id, highest);
        highest = id;
        // Sessions end in turn by a TERM and by simply closing the connection, so both ways are
        // run through a hundred times.
        if (i % 2) {
            EXPECT_EQ(c.request("TERM 0 SESSION"), "200 OK");
        }
    }
    Client last(d.srcpPort());
    EXPECT_EQ(last.handshake(), highest + 1);
    // The power state belongs to the daemon and outlives the session that set it.
    EXPECT_EQ(last.request("GET 1 POWER"), "100 INFO 1 POWER OFF");
}

TEST(Srcp, SignalLetsQueuedCommandsReachTheLineThenExits)
{
    // Both signals have to drain in the same way; they differ only in the name logged.
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        Daemon d;
        Client info(d.srcpPort());
        info.handshake("INFO");
        Client c(d.srcpPort());
        c.handshake();
        // Thirty trains: no setting replaces another.
        std::string batch;
        std::vector<uint32_t> expected;
        for (int k = 0; k < 30; ++k) {
            // Steps run from 1 to 14 and start again. For k = 20 it is step 7 and train 21, so the
            // word is 7 << 8 | 21 = 0x0715. Driving forward with the function off adds no 0x10 and
            // no reversal word.
            int step = k % 14 + 1;
            std::string train = std::to_string(k + 1);
            batch += "INIT 1 GL " + train + " N\nSET 1 GL " + train + " 1 " + std::to_string(step) + " 14 0\n";
            expected.push_back(static_cast<uint32_t>(step << 8 | (k + 1)));
        }
        c.send(batch);
        // 30 INITs and 30 SETs. Reading all the replies first makes sure that every command was
        // accepted before the signal comes.
        for (int k = 0; k < 60; ++k)
            EXPECT_EQ(c.read(), "200 OK");
        d.signal(sig);
        EXPECT_EQ(d.wait(), 0);
        // Sent after the daemon has ended: nothing may be missing, doubled or out of order, even
        // what was still queued at the signal.
        EXPECT_EQ(hex(d.words()), hex(expected));
        EXPECT_TRUE(c.closedByPeer());
        EXPECT_TRUE(info.closedByPeer());
        EXPECT_NE(d.log().find(sig == SIGTERM ? "stopping (SIGTERM)" : "stopping (SIGINT)"), std::string::npos);
    }
}

TEST(Srcp, DrainGivesUpWhenTheLineMakesNoProgress)
{
    Daemon d;
    // The simulated interface now withholds clear to send, so no word can leave.
    d.control().command("cts hold");
    Client c(d.srcpPort());
    c.handshake();
    // Accepted into the queue, which is all that 200 OK says; the word itself stays behind.
    EXPECT_EQ(c.request("SET 1 POWER OFF"), "200 OK");
    d.signal(SIGTERM);
    // Giving up the drain is still an ordinary stop, so the status is 0 and only the log tells of
    // it.
    EXPECT_EQ(d.wait(), 0);
    EXPECT_NE(d.log().find("gave up waiting for the line"), std::string::npos) << d.log();
}

TEST(Srcp, TheLineGoingDownIsLoggedAndCommandsFail)
{
    Daemon d;
    Client c(d.srcpPort());
    c.handshake();
    // The line says what happened: nothing went out, and what waits.
    d.control().command("cts hold");
    // INIT puts nothing on the line, so the one command counted as waiting below is the SET that
    // follows.
    EXPECT_EQ(c.request("INIT 1 GL 3 N"), "200 OK");
    EXPECT_EQ(c.request("SET 1 GL 3 1 5 14 0"), "200 OK");
    EXPECT_TRUE(d.logHas("error: no poll answered for 3 s: nothing went out (clear to send withheld); 1 commands "
                         "waiting (0 in the daemon's queue, 1 in the engine's)"))
        << d.log();
    d.control().command("cts release");
    EXPECT_TRUE(d.logHas("the interface answers polls again"));
    // The session has outlived the standstill and commands are taken again.
    EXPECT_EQ(c.request("SET 1 POWER OFF"), "200 OK");
    // Polls that go unanswered make the engine give up the line.
    d.control().command("polls ignore");
    EXPECT_TRUE(d.logHas("error: the line is down: no answer to polls"));
    EXPECT_NE(d.log().find("PANIC: Hardware is going mad!"), std::string::npos);
    // With the line given up a command is refused outright, unlike during the standstill above,
    // when it was queued and answered with 200 OK.
    EXPECT_EQ(c.request("SET 1 POWER ON"), "499 ERROR unspecified error");
    // Not known while the line is down.
    EXPECT_EQ(c.request("GET 1 POWER"), "416 ERROR no data");
}

// Refused unless allowed; where allowed it ends the daemon with status 3, for a service
// that restarts on failure to bring the layout back. SIGHUP ends nothing.
TEST(Srcp, TermServerStopsTheDaemonOnlyWhereAllowed)
{
    {
        Daemon d;
        Client c(d.srcpPort());
        c.handshake();
        // The parser accepts the request; the refusal is the daemon's, for lack of the option
        // given below.
        EXPECT_EQ(c.request("TERM 0 SERVER"), "415 ERROR forbidden");
        EXPECT_EQ(c.request("GET 0 SERVER"), "100 INFO 0 SERVER RUNNING");
        // SIGHUP is logged and changes nothing.
        d.signal(SIGHUP);
        EXPECT_TRUE(d.logHas("SIGHUP ignored"));
        EXPECT_EQ(c.request("GET 0 SERVER"), "100 INFO 0 SERVER RUNNING");
        EXPECT_EQ(d.stop(), 0);
    }
    Daemon d({"--allow-term"});
    Client c(d.srcpPort());
    c.handshake();
    // The reply must still arrive before the connection closes.
    EXPECT_EQ(c.request("TERM 0 SERVER"), "200 OK");
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_EQ(d.wait(), 3);
    EXPECT_NE(d.log().find("stopped (exit status 3)"), std::string::npos) << d.log();
}

// An IPv4 address of this machine beyond the loopback, or "".
std::string outsideAddress()
{
    // Must start as null and be freed with freeifaddrs, which happens on the one path where the
    // call succeeded.
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return "";
    std::string found;
    for (ifaddrs *i = list; i != nullptr && found.empty(); i = i->ifa_next) {
        // An interface may have no address at all, so the pointer is tested before the family is
        // read.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET)
            continue;
        auto *a = reinterpret_cast<sockaddr_in *>(i->ifa_addr);
        // The top byte in host order: 127 means the whole loopback network, not just its usual
        // first address.
        if ((ntohl(a->sin_addr.s_addr) >> 24) == 127)
            continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        found = text;
    }
    // The text was copied into found, so nothing points into the list any more.
    freeifaddrs(list);
    return found;
}

TEST(Srcp, StartFailures)
{
    // Keeps its SRCP port taken for the whole test; the last row tries to listen on the same one.
    Daemon running;
    struct Row {
        // Status 2 stands for arguments that are refused, 1 for a start that fails although the
        // arguments are valid, as with the port in use.
        std::vector<std::string> args;
        int status;
        std::string log;
    } rows[] = {
        {{"--srcp", "0.0.0.0:0"}, 2, "needs --allow"},
        {{"-c", "17"}, 2, "invalid number of s88 controllers: 17"},
        {{"--srcp", "example.org:4303"}, 2, "invalid --srcp address"},
        {{"-a", "+3f8"}, 2, "invalid I/O address: +3f8"},
        {{"-p", " 70"}, 2, "invalid polling interval:  70"},
        {{"--max-srcp", "0"}, 2, "invalid --max-srcp (1-100000): 0"},
        {{"--max-http", "-1"}, 2, "invalid --max-http (1-100000): -1"},
        {{"--handshake-timeout", "86401"}, 2, "invalid --handshake-timeout (seconds, 0-86400): 86401"},
        {{"--http", "127.0.0.1:65536"}, 2, "invalid --http address (ADDR:PORT): 127.0.0.1:65536"},
        {{"--allow", "10.0.0.0/40"}, 2, "invalid network in --allow: 10.0.0.0/40"},
        {{"-c", "0"}, 2, "invalid number of s88 controllers: 0"},
        {{"--device", "serial0"}, 2, "invalid --device (sim, ports, tty:PATH or a path starting with /): serial0"},
        {{"--device", "tty:"}, 2, "invalid --device"},
        {{"--srcp", "127.0.0.1:" + std::to_string(running.srcpPort())}, 1, "error: cannot listen for srcp"},
    };
    for (const Row &row : rows) {
        // Wait::Started, since a daemon that refuses to start never gets as far as listening.
        Daemon d(row.args, Daemon::Wait::Started);
        EXPECT_EQ(d.wait(), row.status) << row.log;
        EXPECT_NE(d.log().find(row.log), std::string::npos) << d.log();
        // The failure must come before the port is announced, or something watching the output
        // would take the daemon for ready.
        EXPECT_EQ(d.output().find("srcp listening"), std::string::npos);
    }
}

// --device counts over VANTRO_DEVICE: the serial line it names, not there, is waited for.
TEST(Srcp, DeviceOptionNamesTheLine)
{
    Daemon d({"--device", "tty:/nonexistent/vantro-tty"}, Daemon::Wait::Listening, "/nonexistent/from-environment");
    EXPECT_TRUE(d.logHas("waiting for /nonexistent/vantro-tty")) << d.log();
    // Waiting for the line must not block an ordinary stop.
    EXPECT_EQ(d.stop(), 0);
}

TEST(Srcp, ConnectionsFromOtherNetworksAreClosedAtOnce)
{
    // The refusal can be tested only from an address beyond the loopback, as loopback clients are
    // let in whatever the list says.
    std::string outside = outsideAddress();
    if (outside.empty())
        GTEST_SKIP() << "no address beyond the loopback on this machine";
    {
        Daemon d({"--srcp", "0.0.0.0:0", "--allow", "203.0.113.0/24"});
        Client stranger(d.srcpPort(), 0, outside, outside);
        EXPECT_TRUE(stranger.closedByPeer());
        EXPECT_TRUE(d.logHas("srcp refused " + outside + ":"));
        // Let in although the loopback is not in the list.
        Client local(d.srcpPort());
        EXPECT_EQ(local.readRaw().rfind("vantrod ", 0), 0u);
    }
    // The second entry is a /32 and so allows this single address, which also shows that the list
    // takes several networks separated by commas.
    Daemon d({"--srcp", "0.0.0.0:0", "--allow", "203.0.113.0/24," + outside + "/32"});
    Client friendly(d.srcpPort(), 0, outside, outside);
    friendly.handshake();
    EXPECT_EQ(friendly.request("GET 0 SERVER"), "100 INFO 0 SERVER RUNNING");
}

} // namespace
