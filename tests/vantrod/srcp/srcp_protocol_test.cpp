// SRCP's lines: splitting, the handshake, the requests' codes and fields, INFO
// bodies and the code texts.

#include "layout/layout_model.h"
#include "srcp/srcp_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace vantrod;

namespace {

TEST(SrcpLines, SplitsOnRunsOfBlanksAndDropsTheCr)
{
    // Leading blanks, a tab, doubled blanks and a blank before the CR, all in one line: four words
    // must come out. A CR that was kept would count as a fifth.
    auto w = srcp::splitWords("  SET 1\tGL  3 \r");
    // ASSERT, not EXPECT: w[3] below would read past the end of a shorter vector.
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0], "SET");
    EXPECT_EQ(w[3], "3");
    // Nothing but blanks and a CR yields no words at all, not one empty word.
    EXPECT_TRUE(srcp::splitWords(" \t \r").empty());
}

TEST(SrcpLines, StampHasThreeDigitsOfMilliseconds)
{
    // Milliseconds written as seconds: 1766300000101 / 1000 is 1766300000, remainder 101.
    EXPECT_EQ(srcp::stamp(1766300000101), "1766300000.101");
    // The remainder 5 has to be padded to 005; written as .5 it would read as half a second.
    EXPECT_EQ(srcp::stamp(1766300000005), "1766300000.005");
    // line puts the stamp in front of a body and the newline behind it, so the body itself carries
    // neither.
    EXPECT_EQ(srcp::line(1000, "200 OK"), "1.000 200 OK\n");
    // The greeting goes out without a stamp but brings its own newline.
    EXPECT_EQ(srcp::welcome("1.0.0"), "vantrod 1.0.0; SRCP 0.8.4; SRCPOTHER 0.8.3\n");
}

TEST(SrcpLines, Handshake)
{
    // Only the Error rows carry a code. The others expect 0, so an accepted line that leaves a
    // stray code behind fails too.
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
        // Each line is parsed on its own, with no session behind it. That is why GO passes here,
        // although the daemon still answers 402 to a GO sent before the protocol is set.
        srcp::Handshake h = srcp::parseHandshake(r.line);
        EXPECT_EQ(h.kind, r.kind) << r.line;
        EXPECT_EQ(h.code, r.code) << r.line;
    }
    // Checked apart from the table, which has no column for the mode.
    EXPECT_EQ(srcp::parseHandshake("SET CONNECTIONMODE SRCP INFO").mode, srcp::Mode::Info);
}

// The error code of each request line on a layout of 4 modules (64 contacts); 0: valid.
TEST(SrcpLines, RequestCodes)
{
    // The rows pin limits from both sides: V may equal V_max, even 0 of 0, but 101 of 100 is a
    // wrong value. A delay of -1 is valid for an element and -2 is not, while a WAIT takes no
    // negative timeout. Words after SET POWER ON or OFF are let through as a remark; after GET
    // POWER they make the list too long.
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
    // 64 is the number of contacts and so the highest valid FB address: 64 passes, 65 gives 412.
    // The parser sees only the line and this number, no layout state. SET for a train that was
    // never initialised therefore gets 0 here, and TERM 0 SERVER too; the daemon adds the 416 or
    // 415 itself.
    for (const Row &r : rows)
        EXPECT_EQ(srcp::parseRequest(r.line, 64).code, r.code) << r.line;
}

TEST(SrcpLines, RequestFields)
{
    // After the address come the drive mode 0, V 7, V_max 14 and then the functions 1 0 1. The
    // double blank and the CR must not shift any of them.
    srcp::Parsed p = srcp::parseRequest("SET  1 GL 3 0 7 14 1 0 1\r", 64);
    // The fields are worth comparing only if the line was accepted.
    ASSERT_EQ(p.code, 0);
    EXPECT_EQ(p.request.op, srcp::Request::SetGl);
    EXPECT_EQ(p.request.addr, 3);
    EXPECT_EQ(p.request.driveMode, 0);
    EXPECT_EQ(p.request.v, 7);
    EXPECT_EQ(p.request.vMax, 14);
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(p.request.functions, (std::vector<bool>{true, false, true}));
    // The first word after the address is the protocol; the rest stay text, in order, and are not
    // turned into numbers.
    p = srcp::parseRequest("INIT 1 GL 5 N 2 28 29", 64);
    EXPECT_EQ(p.request.protocol, "N");
    EXPECT_EQ(p.request.params, (std::vector<std::string>{"2", "28", "29"}));
    // CHECK is parsed into the same fields as SET, with the check flag set, so that the daemon can
    // validate it and send nothing.
    p = srcp::parseRequest("CHECK 1 GA 9 1 1 200", 64);
    EXPECT_TRUE(p.request.check);
    EXPECT_EQ(p.request.port, 1);
    EXPECT_EQ(p.request.delay, 200);
}

TEST(SrcpLines, InfoBodies)
{
    // Filled by hand, so the texts are tested without a model or a daemon. The values differ from
    // each other where swapped fields would otherwise go unnoticed.
    LayoutModel::Train t;
    t.protocol = "N";
    t.params = {"1", "14", "5"};
    t.driveMode = 1;
    t.v = 50;
    t.vMax = 100;
    t.functions = {true, false, false, false, false};
    // The 101 line takes the protocol and its parameters, the 100 line below the drive mode, V,
    // V_max and all five functions as 1 or 0.
    EXPECT_EQ(srcp::trainInit(3, t), "101 INFO 1 GL 3 N 1 14 5");
    EXPECT_EQ(srcp::trainInfo(3, t), "100 INFO 1 GL 3 1 50 100 1 0 0 0 0");
    // The address is enough here: the train may be gone from the model when this is sent.
    EXPECT_EQ(srcp::trainTerm(3), "102 INFO 1 GL 3");
    // The arguments are address, port and value, in the order in which they are printed.
    EXPECT_EQ(srcp::elementInfo(12, 1, 0), "100 INFO 1 GA 12 1 0");
    EXPECT_EQ(srcp::contactInfo(17, true), "100 INFO 1 FB 17 1");
    EXPECT_EQ(srcp::powerInfo(false), "100 INFO 1 POWER OFF");
    EXPECT_EQ(srcp::error(417), "417 ERROR timeout");
    EXPECT_EQ(srcp::error(421), "421 ERROR unsupported device");
}

TEST(SrcpLines, EveryErrorCodeHasItsText)
{
    // The second part of the table holds codes next to or between the known ones, and a success
    // code: all of them fall back to the text of 499.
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
    // The code is printed as it was given even when the text is the fallback: 403 gives "403 ERROR
    // unspecified error", not a 499.
    for (const auto &[code, text] : rows)
        EXPECT_EQ(srcp::error(code), std::to_string(code) + " ERROR " + text);
}

} // namespace
