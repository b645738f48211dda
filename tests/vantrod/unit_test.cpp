// The daemon's pure parts: SRCP lines, the layout model over a fake line, the
// allowed networks and the listen address.

#include "net/allow_list.h"
#include "layout/layout_model.h"
#include "net/session_set.h"
#include "options.h"
#include "srcp/srcp_protocol.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace vantrod;
namespace ip = boost::asio::ip;

namespace {

// The blanks stand where an empty word could slip in: at the start, as a tab, doubled, and before
// the CR. None may yield a word, so the line gives exactly four, and a line of blanks gives none.
TEST(SrcpLines, SplitsOnRunsOfBlanksAndDropsTheCr)
{
    auto w = srcp::splitWords("  SET 1\tGL  3 \r");
    // An ASSERT, because w[3] below is read out of range if fewer words come back.
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0], "SET");
    EXPECT_EQ(w[3], "3");
    EXPECT_TRUE(srcp::splitWords(" \t \r").empty());
}

TEST(SrcpLines, StampHasThreeDigitsOfMilliseconds)
{
    // The stamp is whole seconds, a dot and the remainder padded to three digits: 1766300000005 ms
    // leaves 5, which must read .005, since .5 would mean 500 ms.
    EXPECT_EQ(srcp::stamp(1766300000101), "1766300000.101");
    EXPECT_EQ(srcp::stamp(1766300000005), "1766300000.005");
    EXPECT_EQ(srcp::line(1000, "200 OK"), "1.000 200 OK\n");
    EXPECT_EQ(srcp::welcome("1.0.0"), "vantrod 1.0.0; SRCP 0.8.4; SRCPOTHER 0.8.3\n");
}

TEST(SrcpLines, Handshake)
{
    // The code is compared for every row, not only for errors, so the parser has to leave it at 0
    // for any kind but Error. The error code tells which step failed: 400 for the protocol, 401
    // for the connection mode, 410 for a line that is neither of these, nor GO, nor HTTP.
    struct Row {
        const char *line;
        srcp::Handshake::Kind kind;
        int code;
    } rows[] = {
        {"SET PROTOCOL SRCP 0.8.4", srcp::Handshake::Protocol, 0},
        {"SET PROTOCOL SRCP 0.8", srcp::Handshake::Protocol, 0},
        {"SET  PROTOCOL SRCP 0.8.3\r", srcp::Handshake::Protocol, 0},
        {"SET PROTOCOL SRCP 0.7", srcp::Handshake::Error, 400},
        {"SET PROTOCOL SRCP", srcp::Handshake::Error, 400},
        {"SET PROTOCOL FOO 0.8", srcp::Handshake::Error, 400},
        {"SET CONNECTIONMODE SRCP COMMAND", srcp::Handshake::ConnectionMode, 0},
        {"SET CONNECTIONMODE SRCP INFO", srcp::Handshake::ConnectionMode, 0},
        {"SET CONNECTIONMODE SRCP INFOS", srcp::Handshake::Error, 401},
        {"SET CONNECTIONMODE SRCP", srcp::Handshake::Error, 401},
        {"GO", srcp::Handshake::Go, 0},
        {"GO NOW", srcp::Handshake::Error, 410},
        {"go", srcp::Handshake::Error, 410},
        {"", srcp::Handshake::Error, 410},
        {"GET 1 POWER", srcp::Handshake::Error, 410},
        // A browser's request to the SRCP port: request lines and headers.
        {"POST / HTTP/1.1\r", srcp::Handshake::Http, 0},
        {"GET /api?x=1 HTTP/1.0", srcp::Handshake::Http, 0},
        {"M-SEARCH * HTTP/2", srcp::Handshake::Http, 0},
        {"Host: 127.0.0.1:4303\r", srcp::Handshake::Http, 0},
        {"Content-Type:text/plain", srcp::Handshake::Http, 0},
        {"Origin: http://evil.example", srcp::Handshake::Http, 0},
        {"SET PROTOCOL SRCP HTTP/1.1", srcp::Handshake::Error, 400},  // four words
        {"GET / HTTP/", srcp::Handshake::Error, 410},
        {"GET / HTTPS/1", srcp::Handshake::Error, 410},
        {"SET PROTOCOL: SRCP", srcp::Handshake::Error, 410},             // a blank before the colon
        {": value", srcp::Handshake::Error, 410},
    };
    for (const Row &r : rows) {
        // Each line is parsed on its own: the result depends on the text alone, not on the
        // handshake lines before it.
        srcp::Handshake h = srcp::parseHandshake(r.line);
        EXPECT_EQ(h.kind, r.kind) << r.line;
        EXPECT_EQ(h.code, r.code) << r.line;
    }
    // The table has no column for the mode, so it is checked apart.
    EXPECT_EQ(srcp::parseHandshake("SET CONNECTIONMODE SRCP INFO").mode, srcp::Mode::Info);
}

// The error code of each request line on a layout of 4 modules (64 contacts); 0: valid.
TEST(SrcpLines, RequestCodes)
{
    // The rows fix which complaint is given. A word count that is off gives 419 (too few) or 418
    // (too many), a word out of range 412, an unknown verb 410, and a known verb that the device
    // does not take 423. The limits are tried on both sides where they matter: GL 80 passes and 81
    // fails, a protocol name of 16 letters passes and one of 17 fails, 8 INIT parameters pass and
    // a ninth gives 418.
    struct Row {
        const char *line;
        int code;
    } rows[] = {
        {"GET 1 POWER", 0},
        {"GET 1 POWER ON", 418},
        {"SET 1 POWER ON", 0},
        {"SET 1 POWER OFF emergency stop by me", 0},
        {"SET 1 POWER MAYBE", 412},
        {"SET 1 POWER", 419},
        {"CHECK 1 POWER OFF", 0},
        {"INIT 1 POWER", 0},
        {"TERM 1 POWER", 0},
        {"FOO 1 GL 3", 410},
        {"get 1 power", 410},
        {"GET", 419},
        {"GET 1", 419},
        {"GET x POWER", 412},
        {"GET 2 POWER", 412},
        {"GET -1 POWER", 412},
        {"GET 1 BAR", 421},
        {"GET 1 TIME", 422},
        {"GET 0 TIME", 422},
        {"GET 0 POWER", 422},
        {"GET 1 SESSION", 422},
        {"VERIFY 1 GL 3 1", 423},
        {"RESET 0 SERVER", 423},
        {"INIT 1 GL 3 N 1 14 5", 0},
        {"INIT 1 GL 3 whatever", 0},
        {"INIT 1 GL 3", 419},
        {"INIT 1 GL 0 N", 412},
        {"INIT 1 GL 81 N", 412},
        // INIT words reach every INFO session: short, printable, a handful.
        {"INIT 1 GL 3 ABCDEFGHIJKLMNOP 1 2 3 4 5 6 7 8", 0},
        {"INIT 1 GL 3 ABCDEFGHIJKLMNOPQ", 412},
        {"INIT 1 GL 3 N 1 2 3 4 5 6 7 8 9", 418},
        {"INIT 1 GL 3 X\r1797860568.521", 412},
        {"INIT 1 GL 3 N 1\x1b[2J", 412},
        {"INIT 1 GL 3 N \x7f", 412},
        {"INIT 1 GL 3 N caf\xc3\xa9", 412},
        {"SET 1 GL 3 1 50 100 1", 0},
        {"SET 1 GL 3 1 50 100 1 0 1 0 1", 0},
        {"SET 1 GL 3 1", 419},
        {"SET 1 GL 3 1 50 100", 419},
        {"SET 1 GL 81 1 50 100 0", 412},
        {"SET 1 GL 3 3 50 100 0", 412},
        {"SET 1 GL 3 1 101 100 0", 412},
        {"SET 1 GL 3 1 -1 100 0", 412},
        {"SET 1 GL 3 1 0 0 0", 0},
        {"SET 1 GL 3 1 5 x 0", 412},
        {"SET 1 GL 3 1 5 10 2", 412},
        {"SET 1 GL 3 1 5 10 99999999999", 412},
        {"CHECK 1 GL 3 2 0 14 0", 0},
        {"GET 1 GL 3", 0},
        {"GET 1 GL 3 4", 418},
        {"GET 1 GL", 419},
        {"TERM 1 GL 80", 0},
        {"WAIT 1 GL 3", 423},
        {"INIT 1 GA 12 N", 0},
        {"INIT 1 GA 256 N", 412},
        {"INIT 1 GA 12 N\x01", 412},
        {"INIT 1 GA 12 PPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPP", 412},
        {"SET 1 GA 12 0 1 -1", 0},
        {"SET 1 GA 12 1 1 250", 0},
        {"SET 1 GA 12 2 1 250", 412},
        {"SET 1 GA 12 0 2 250", 412},
        {"SET 1 GA 12 0 1 -2", 412},
        {"SET 1 GA 12 0 1", 419},
        {"SET 1 GA 12 0 1 -1 7", 418},
        {"GET 1 GA 12 0", 0},
        {"GET 1 GA 12", 419},
        {"TERM 1 GA 255", 0},
        {"GET 1 FB 1", 0},
        {"GET 1 FB 64", 0},
        {"GET 1 FB 65", 412},
        {"GET 1 FB 0", 412},
        {"WAIT 1 FB 17 1 20", 0},
        {"WAIT 1 FB 17 2 20", 412},
        {"WAIT 1 FB 17 1 -1", 412},
        {"WAIT 1 FB 17 1", 419},
        {"SET 1 FB 17 1", 423},
        {"GET 1 DESCRIPTION", 0},
        {"GET 1 DESCRIPTION GL 3", 0},
        {"GET 1 DESCRIPTION GA 300", 412},
        {"GET 1 DESCRIPTION FB 3", 422},
        {"GET 1 DESCRIPTION XY 3", 421},
        {"GET 1 DESCRIPTION GL", 419},
        {"SET 1 DESCRIPTION", 423},
        {"GET 0 DESCRIPTION", 0},
        {"GET 0 SERVER", 0},
        {"TERM 0 SERVER", 0},
        {"TERM 0 SESSION", 0},
        {"TERM 0 SESSION 7", 0},
        {"TERM 0 SESSION x", 412},
        {"TERM 0 SESSION 7 8", 418},
        {"GET 0 SESSION", 423},
    };
    // The second argument is the number of contacts, which bounds the FB addresses: with 64, "GET
    // 1 FB 64" passes and "GET 1 FB 65" gives 412.
    for (const Row &r : rows)
        EXPECT_EQ(srcp::parseRequest(r.line, 64).code, r.code) << r.line;
}

TEST(SrcpLines, RequestFields)
{
    // After the address come the drive mode, v and vMax, and whatever follows is functions. The
    // values 0, 7 and 14 differ, so a mix-up of fields would show, and the CR on the last function
    // must not spoil it.
    srcp::Parsed p = srcp::parseRequest("SET  1 GL 3 0 7 14 1 0 1\r", 64);
    // The fields are looked at only once the code is 0, since a refused line need not have filled
    // them.
    ASSERT_EQ(p.code, 0);
    EXPECT_EQ(p.request.op, srcp::Request::SetGl);
    EXPECT_EQ(p.request.addr, 3);
    EXPECT_EQ(p.request.driveMode, 0);
    EXPECT_EQ(p.request.v, 7);
    EXPECT_EQ(p.request.vMax, 14);
    EXPECT_EQ(p.request.functions, (std::vector<bool>{true, false, true}));
    // For INIT the first word after the address is the protocol, and the rest are kept as text in
    // their order, not turned into numbers.
    p = srcp::parseRequest("INIT 1 GL 5 N 2 28 29", 64);
    EXPECT_EQ(p.request.protocol, "N");
    EXPECT_EQ(p.request.params, (std::vector<std::string>{"2", "28", "29"}));
    // CHECK fills the same fields as SET and is told from it by the check flag, so whoever carries
    // out a request has to look at that flag.
    p = srcp::parseRequest("CHECK 1 GA 9 1 1 200", 64);
    EXPECT_TRUE(p.request.check);
    EXPECT_EQ(p.request.port, 1);
    EXPECT_EQ(p.request.delay, 200);
}

TEST(SrcpLines, InfoBodies)
{
    // The train is filled in by hand: the formatters need only its fields and the address, neither
    // a model nor a line. trainInit takes the protocol and its parameters, trainInfo the drive
    // mode, v, vMax and one 0 or 1 for each function.
    LayoutModel::Train t;
    t.protocol = "N";
    t.params = {"1", "14", "5"};
    t.driveMode = 1;
    t.v = 50;
    t.vMax = 100;
    t.functions = {true, false, false, false, false};
    EXPECT_EQ(srcp::trainInit(3, t), "101 INFO 1 GL 3 N 1 14 5");
    EXPECT_EQ(srcp::trainInfo(3, t), "100 INFO 1 GL 3 1 50 100 1 0 0 0 0");
    EXPECT_EQ(srcp::trainTerm(3), "102 INFO 1 GL 3");
    // Port 1 and value 0 differ on purpose here: swapped, they would give "12 0 1".
    EXPECT_EQ(srcp::elementInfo(12, 1, 0), "100 INFO 1 GA 12 1 0");
    EXPECT_EQ(srcp::contactInfo(17, true), "100 INFO 1 FB 17 1");
    EXPECT_EQ(srcp::powerInfo(false), "100 INFO 1 POWER OFF");
    EXPECT_EQ(srcp::error(417), "417 ERROR timeout");
    EXPECT_EQ(srcp::error(421), "421 ERROR unsupported device");
}

TEST(SrcpLines, EveryErrorCodeHasItsText)
{
    // The last four rows try the fallback in a gap between known codes (403), just past the end of
    // each group (426, 501) and on a code that is no error (200). 499 has the same text, but as
    // its own.
    const std::pair<int, const char *> rows[] = {
        {400, "unsupported protocol"},     {401, "unsupported connection mode"},
        {402, "insufficient data"},        {410, "unknown command"},
        {411, "unknown value"},            {412, "wrong value"},
        {413, "temporarily prohibited"},   {414, "device locked"},
        {415, "forbidden"},                {416, "no data"},
        {417, "timeout"},                  {418, "list too long"},
        {419, "list too short"},           {420, "unsupported device protocol"},
        {421, "unsupported device"},       {422, "unsupported device group"},
        {423, "unsupported operation"},    {424, "device reinitialized"},
        {425, "not supported"},            {499, "unspecified error"},
        {500, "out of resources"},
        // Codes without a text of their own.
        {403, "unspecified error"},        {426, "unspecified error"},
        {501, "unspecified error"},        {200, "unspecified error"},
    };
    // The whole line is compared, so the code has to be printed as it came in, even when its text
    // is the fallback.
    for (const auto &[code, text] : rows)
        EXPECT_EQ(srcp::error(code), std::to_string(code) + " ERROR " + text);
}

TEST(LayoutModel, SpeedStepIsRoundedAndNeverZeroWhileMoving)
{
    // The step is v * 14 / vMax, rounded, with at least 1 for any v above 0. 3 of 100 gives 0.42,
    // which rounds to 0 and is lifted to 1; 54 of 100 gives 7.56, so 8; 27 of 28 gives 13.5 and
    // goes up to 14. 0 of 0 must not divide. With v at 2147483647 the product does not fit in 32
    // bits, so it has to be worked out in a wider type.
    struct Row {
        int v, vMax, step;
    } rows[] = {
        {0, 100, 0}, {1, 100, 1}, {3, 100, 1}, {4, 100, 1}, {50, 100, 7}, {54, 100, 8},
        {100, 100, 14}, {1, 14, 1}, {13, 14, 13}, {14, 14, 14}, {1, 126, 1}, {63, 126, 7},
        {125, 126, 14}, {27, 28, 14}, {0, 0, 0}, {2147483647, 2147483647, 14}, {1, 2147483647, 1},
    };
    for (const Row &r : rows)
        EXPECT_EQ(LayoutModel::speedStep(r.v, r.vMax), r.step) << r.v << "/" << r.vMax;
}

// Records the commands as strings.
class FakeLine : public LayoutLine {
public:
    std::vector<std::string> sent;
    // Set to false, it makes every command fail, as a line that takes nothing would.
    bool accept = true;
    bool go() override { return log("go"); }
    bool stop() override { return log("stop!"); }
    bool setTrain(int id, int step, bool f, bool priority) override
    {
        // The id and the step are followed by " f" only when the function is on and by " !" only
        // for a priority command: train 3 at step 7 with its function on reads "train 3 7 f".
        return log("train " + std::to_string(id) + " " + std::to_string(step) + (f ? " f" : "") + (priority ? " !" : ""));
    }
    bool reverseTrain(int id, bool f) override { return log("reverse " + std::to_string(id) + (f ? " f" : "")); }
    bool setElement(int id, bool straight) override
    {
        return log("element " + std::to_string(id) + (straight ? " straight" : " round"));
    }

private:
    // The result is what the model gets as the line's answer. A refused command is not recorded,
    // so sent holds just what the line took.
    bool log(const std::string &s)
    {
        if (accept)
            sent.push_back(s);
        return accept;
    }
};

// Keeps a copy of each change, so that a test can look at them after the call that reported them
// has returned.
class Recorder : public LayoutModel::Listener {
public:
    std::vector<LayoutModel::Change> changes;
    void layoutChanged(const LayoutModel::Change &c) override { changes.push_back(c); }
};

TEST(LayoutModel, DirectionChangeGoesOutOnlyWhenItDiffers)
{
    // Declared before the model, which sends its commands through it, so that it is destroyed
    // after the model.
    FakeLine line;
    LayoutModel model(line, 4);
    // Puts nothing on the line: the first command expected below is already the one of the first
    // drive.
    model.initTrain(3, "N", {});
    model.driveTrain(3, 1, 50, 100, {true});   // forward at start: no reversal
    model.driveTrain(3, 0, 50, 100, {true});   // backwards: reverse, then the speed
    // Same direction as before, so no second reverse: only the speed and the function that is now
    // off go out.
    model.driveTrain(3, 0, 14, 14, {false});
    // Mode 2 sends step 0 with priority whatever v says: the 14 given here is ignored, and the
    // model keeps v as 0.
    model.driveTrain(3, 2, 14, 14, {false});   // emergency halt keeps the direction
    EXPECT_EQ(model.train(3).v, 0);
    model.driveTrain(3, 0, 1, 14, {});         // still backwards; functions kept
    // Five drives make six commands, the extra one being the single reverse, which has to come
    // before the speed for the new direction. In the last drive 1 of 14 is step 1, without " f"
    // because the function was switched off earlier.
    EXPECT_EQ(line.sent, (std::vector<std::string>{"train 3 7 f", "reverse 3 f", "train 3 7 f", "train 3 14",
                                                   "train 3 0 !", "train 3 1"}));
    EXPECT_FALSE(model.train(3).forward);
    EXPECT_EQ(model.train(3).step, 1);
    EXPECT_EQ(model.train(3).driveMode, 0);
}

TEST(LayoutModel, ListenersGetChangesInOrderAndMayLeaveDuringOne)
{
    FakeLine line;
    // One module means 16 contacts, so contact 16 is the last one reported.
    LayoutModel model(line, 1);
    Recorder a, b;
    // Takes itself and a listener that is still due off the list while the model is walking
    // through it. The walk must neither trip over the changed list nor call the one just removed.
    struct Leaver : LayoutModel::Listener {
        LayoutModel *model;
        Recorder *other;
        int calls = 0;
        void layoutChanged(const LayoutModel::Change &) override
        {
            ++calls;
            model->unsubscribe(this);
            model->unsubscribe(other);
        }
    } leaver;
    leaver.model = &model;
    leaver.other = &b;
    // The order matters: a comes before the leaver and has its change already, while b comes after
    // it and must miss even the change during which it is removed.
    model.subscribe(&a);
    model.subscribe(&leaver);
    model.subscribe(&b);
    model.setPower(false);
    model.driveTrain(5, 1, 3, 14, {false});  // an unknown train: INIT first, then the state
    // Module and contact become one number, module * 16 + contact: 0 and 16 give id 16, while 1
    // and 1 would give 17.
    model.contactChanged(0, 16, true);
    model.contactChanged(0, 16, true);       // no change, no report
    model.contactChanged(1, 1, true);        // beyond one module: kept, not reported
    // One call, although four changes were made: the leaver was gone after the power change.
    EXPECT_EQ(leaver.calls, 1);
    EXPECT_TRUE(b.changes.empty());
    // Power, INIT and state of train 5, and contact 16. The count is asserted because the entries
    // are then read by index.
    ASSERT_EQ(a.changes.size(), 4u);
    EXPECT_EQ(a.changes[0].group, LayoutModel::Group::Power);
    EXPECT_EQ(a.changes[1].kind, LayoutModel::Kind::Init);
    EXPECT_EQ(a.changes[2].kind, LayoutModel::Kind::Set);
    EXPECT_EQ(a.changes[2].id, 5);
    EXPECT_EQ(a.changes[3].group, LayoutModel::Group::Contact);
    EXPECT_EQ(a.changes[3].id, 16);
    EXPECT_TRUE(model.contact(16));
    // The INIT that a drive implies has no protocol to go by, so the default one is filled in.
    EXPECT_EQ(model.train(5).protocol, LayoutModel::kDefaultProtocol);
}

TEST(LayoutModel, RefusedCommandChangesNothing)
{
    FakeLine line;
    // The model has to ask the line first and change its own state only when the command was
    // taken. Otherwise the listeners would be told of things that never reached the layout.
    line.accept = false;
    LayoutModel model(line, 4);
    Recorder r;
    model.subscribe(&r);
    EXPECT_FALSE(model.setPower(false));
    // Train 3 is unknown, so this drive would also initialise it. The refusal must hold that back
    // too, hence the check of initialised below.
    EXPECT_FALSE(model.driveTrain(3, 1, 5, 14, {true}));
    EXPECT_FALSE(model.switchElement(7, 1, 0, 1));
    // The power is an optional: as long as no command went through it is neither on nor off but
    // unknown.
    EXPECT_FALSE(model.power().has_value());
    EXPECT_FALSE(model.train(3).initialised);
    EXPECT_FALSE(model.element(7).initialised);
    EXPECT_TRUE(r.changes.empty());
}

TEST(AllowList, Networks)
{
    AllowList list;
    std::string bad;
    // Entries are parted by commas, and one without a prefix length stands for that single host.
    ASSERT_TRUE(list.parse("192.168.1.0/24,10.0.0.7,fd00::/8", &bad));
    // Loopback is allowed though the list does not name it. An IPv6 address that wraps an IPv4 one
    // is judged by the IPv4 address inside, so the IPv4 entries hold for it as well. In fd00::/8
    // only the first 8 bits count: fd12::1 matches and fe80::1 does not.
    struct Row {
        const char *address;
        bool allowed;
    } rows[] = {
        {"192.168.1.200", true}, {"192.168.2.1", false}, {"10.0.0.7", true}, {"10.0.0.8", false},
        {"127.0.0.1", true},     {"::1", true},          {"fd12::1", true},  {"fe80::1", false},
        {"::ffff:192.168.1.9", true}, {"::ffff:192.168.3.9", false}, {"::ffff:127.0.0.1", true},
    };
    for (const Row &r : rows)
        EXPECT_EQ(list.allows(ip::make_address(r.address)), r.allowed) << r.address;
    AllowList odd;
    // A prefix of 0 compares no bits at all, so the second entry lets in every IPv4 address,
    // whatever the first one says.
    ASSERT_TRUE(odd.parse("172.16.0.0/12,0.0.0.0/0", &bad));
    EXPECT_TRUE(odd.allows(ip::make_address("8.8.8.8")));
    // Refused are an empty text, a trailing comma (an empty last entry), names instead of
    // addresses, and prefixes that are missing, signed, not a number or longer than the address:
    // 32 bits for IPv4, 128 for IPv6.
    for (const char *text : {"", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/x", "host.example", "10.0.0.0/8,",
                             "::/129", "10.0.0.0/-1"}) {
        AllowList l;
        EXPECT_FALSE(l.parse(text, &bad)) << text;
    }
    AllowList l;
    // One bad entry fails the whole list, and bad receives that entry alone, not the text around
    // it, so that a message can point at it.
    EXPECT_FALSE(l.parse("10.0.0.0/8,nonsense/3", &bad));
    EXPECT_EQ(bad, "nonsense/3");
}

TEST(Options, ListenAddress)
{
    // Address and port count only where ok is true; in the other rows they are fillers. An IPv6
    // address needs its brackets, as otherwise its colons cannot be told from the one before the
    // port. The port is digits only, from 0 to 65535, and a number too long for any integer type
    // has to fail rather than wrap.
    struct Row {
        const char *text;
        bool ok;
        const char *address;
        unsigned short port;
    } rows[] = {
        {"127.0.0.1:4303", true, "127.0.0.1", 4303}, {"0.0.0.0:0", true, "0.0.0.0", 0},
        {"[::1]:4303", true, "::1", 4303},           {"localhost:12", true, "127.0.0.1", 12},
        {"127.0.0.1:65536", false, "", 0},            {"127.0.0.1", false, "", 0},
        {":4303", false, "", 0},                      {"::1:4303", false, "", 0},
        {"127.0.0.1:-1", false, "", 0},               {"example.org:4303", false, "", 0},
        {"127.0.0.1:+80", false, "", 0},              {"127.0.0.1: 80", false, "", 0},
        {"127.0.0.1:99999999999999999999", false, "", 0},
    };
    for (const Row &r : rows) {
        ip::tcp::endpoint e;
        // An ASSERT, since the endpoint is worth comparing only when the parser agreed with the
        // row.
        ASSERT_EQ(parseEndpoint(r.text, e), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(e.address().to_string(), r.address);
            EXPECT_EQ(e.port(), r.port);
        }
    }
}

TEST(Options, BeyondLoopbackNeedsAllow)
{
    // The arguments are taken by value: parseOptions wants writable char pointers, and these point
    // into the lambda's own strings, which live until it returns.
    auto parse = [](std::vector<std::string> args, std::string *message) {
        std::vector<char *> argv;
        // The program name goes in before any pointer is taken, because the insertion moves the
        // strings and would leave earlier pointers dangling.
        args.insert(args.begin(), "vantrod");
        for (auto &a : args)
            argv.push_back(a.data());
        // argv ends with a null pointer, as it does for main, and the count passed on does not
        // include it.
        argv.push_back(nullptr);
        // Fresh for each call, so that no setting of one case carries over to the next.
        Options o;
        return parseOptions(static_cast<int>(args.size()), argv.data(), o, message);
    };
    std::string message;
    EXPECT_EQ(parse({"--srcp", "0.0.0.0:4303"}, &message), Parse::Error);
    EXPECT_NE(message.find("needs --allow"), std::string::npos);
    EXPECT_EQ(parse({"--srcp", "0.0.0.0:4303", "--allow", "192.168.0.0/16"}, &message), Parse::Run);
    EXPECT_EQ(parse({"-c", "17"}, &message), Parse::Error);
    // 16 is the highest count that -c takes, as the 17 above is refused.
    EXPECT_EQ(parse({"-c", "16", "-a", "2f8", "-p", "70"}, &message), Parse::Run);
    EXPECT_EQ(parse({"-h"}, &message), Parse::Help);
    EXPECT_EQ(parse({"extra"}, &message), Parse::Error);
    // Numbers are digits only: no sign, no blank.
    struct Row {
        // At least two words for each row, because the failure message prints args[0] and args[1].
        // Several rows stand at a limit: -a takes ffffffff, the largest 32-bit value, and refuses
        // 100000000, which is one more.
        std::vector<std::string> args;
        Parse result;
    } rows[] = {
        {{"-c", "+4"}, Parse::Error},
        {{"-c", " 4"}, Parse::Error},
        {{"-a", "+3f8"}, Parse::Error},
        {{"-p", "-0"}, Parse::Error},
        {{"--max-srcp", "0"}, Parse::Error},
        {{"--max-srcp", "100001"}, Parse::Error},
        {{"--max-srcp", "10", "--max-http", "1"}, Parse::Run},
        {{"--max-http", "-1"}, Parse::Error},
        {{"--handshake-timeout", "0"}, Parse::Run},
        {{"--handshake-timeout", "1.5"}, Parse::Error},
        {{"--handshake-timeout", "86401"}, Parse::Error},
        // -a takes its hexadecimal digits with or without 0x in front, and never 0.
        {{"-a", "0x3f8"}, Parse::Run},
        {{"-a", "0X2F8"}, Parse::Run},
        {{"-a", "0x"}, Parse::Error},
        {{"-a", "0x-3f8"}, Parse::Error},
        {{"-a", "0x0"}, Parse::Error},
        {{"-a", "ffffffff"}, Parse::Run},
        {{"-a", "100000000"}, Parse::Error},
        {{"--srcp", "127.0.0.1:65535"}, Parse::Run},
        {{"--srcp", "127.0.0.1:65536"}, Parse::Error},
        {{"--srcp", "127.0.0.1:+80"}, Parse::Error},
        {{"--http", "127.0.0.1: 80"}, Parse::Error},
        {{"--http", "127.0.0.1:"}, Parse::Error},
    };
    for (const Row &r : rows)
        EXPECT_EQ(parse(r.args, &message), r.result) << r.args[0] << " " << r.args[1];
}

// A session that leaves its set when it closes, as the front ends' sessions do.
struct FakeSession {
    // A plain pointer back to the set, which therefore has to outlive its sessions.
    net::SessionSet<FakeSession> *set = nullptr;
    int id = 0;
    // If the set held the last reference, leave() may destroy this session, so nothing of it may
    // be touched after the call.
    void close() { set->leave(this); }
};

TEST(SessionSet, StepsThroughMembersThatCloseAsTheyAreVisited)
{
    // A broadcast drops the pages that do not read as it goes: none of the others is
    // skipped or visited twice, and every one visited is alive while it is.
    net::SessionSet<FakeSession> set;
    // Weak pointers show whether a session still lives without keeping it alive.
    std::vector<std::weak_ptr<FakeSession>> made;
    for (int id = 1; id <= 6; ++id) {
        auto s = std::make_shared<FakeSession>(FakeSession{&set, id});
        set.join(s);
        // With s gone at the end of each turn, the set is the only owner of the sessions, which is
        // what makes closing one during the walk delicate.
        made.push_back(s);
    }
    std::vector<int> visited;
    set.forEach([&](const std::shared_ptr<FakeSession> &s) {
        visited.push_back(s->id);
        if (s->id % 2 == 1)
            s->close();  // the set held its last reference: forEach holds it on
        // Reads the session after it has closed and left the set, which works only while forEach
        // holds a reference of its own.
        EXPECT_EQ(s->id, visited.back());
    });
    EXPECT_EQ(visited, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    std::vector<int> left;
    // Sessions 1, 3 and 5 have closed themselves, so the even ones remain, still in the order they
    // joined.
    for (const auto &s : set.members())
        left.push_back(s->id);
    EXPECT_EQ(left, (std::vector<int>{2, 4, 6}));
    EXPECT_TRUE(made[0].expired());  // gone once no one holds it

    // Each close() takes its session out of the set while closeAll is at work on it, so this is
    // again a walk over a changing set. Nobody may keep a reference afterwards.
    set.closeAll();
    EXPECT_TRUE(set.empty());
    for (const auto &w : made)
        EXPECT_TRUE(w.expired());
}

} // namespace
