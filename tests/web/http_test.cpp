// The web API against vantrod on the simulated layout: requests, bytes on the
// line, bad requests, the event stream beside an SRCP INFO session.

#include "daemon.h"
#include "event_stream.h"
#include "http_client.h"
#include "srcp_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace vantro::test;
using Json = nlohmann::json;

namespace {

// The daemon with its web panel on a free loopback port, serving.
const std::vector<std::string> kPanel{"--http", "127.0.0.1:0"};

// The parse runs with exceptions off, so a body that is not JSON gives a discarded value instead
// of a throw. Callers that index the result need an object, which is why lineUp checks for one
// first. A status other than 200 is recorded as a failure but does not end the test.
Json stateOf(const Daemon &d)
{
    Reply r = request(d.httpPort(), "GET", "/api/state");
    EXPECT_EQ(r.status, 200);
    return Json::parse(r.body, nullptr, false);
}

// Made to be polled by waitUntil. A reply that is no object counts as not up, so the poll goes on
// instead of throwing on the index. Each probe is a full request through stateOf, so a status
// other than 200 during the wait still fails the test.
bool lineUp(const Daemon &d)
{
    Json s = stateOf(d);
    return s.is_object() && s["line"]["up"] == true;
}


} // namespace

TEST(WebDaemon, ServesThePageAndTheState)
{
    Daemon d(kPanel, Daemon::Wait::Serving);
    Reply page = request(d.httpPort(), "GET", "/");
    EXPECT_EQ(page.status, 200);
    // headers is a map read with [], so a missing header reads as an empty string and shows up as
    // a failed comparison, not as an exception.
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_NE(page.headers["content-security-policy"].find("default-src 'none'"), std::string::npos);
    EXPECT_NE(page.body.find("<title>Vantro</title>"), std::string::npos);
    Reply head = request(d.httpPort(), "HEAD", "/");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());

    // The daemon can serve HTTP before the line is up, so the test waits here. Without the wait
    // the null line error checked below would say nothing about a working line.
    ASSERT_TRUE(waitUntil([&] { return lineUp(d); }, kHangGuard));
    Json s = stateOf(d);
    EXPECT_EQ(s["modules"], 4);
    EXPECT_EQ(s["power"], nullptr);  // unknown until a client sets it
    EXPECT_EQ(s["trains"], Json::array());
    EXPECT_EQ(s["line"]["error"], nullptr);
    // The rates come once a second has passed.
    ASSERT_TRUE(waitUntil([&] { return stateOf(d)["line"]["pollCycleMs"].get<double>() > 0; }, kHangGuard));
    EXPECT_GT(stateOf(d)["line"]["bytesPerSecond"].get<double>(), 0);
}

// The cases run in order against one daemon and build on each other: the function switched on for
// train 1 is still part of its later bytes and answers. Moving or dropping a case changes what the
// following ones must expect.
TEST(WebDaemon, EachRequestPutsItsBytesOnTheLine)
{
    Daemon d(kPanel, Daemon::Wait::Serving);
    // bytes holds the commands in hex, as sentOnce gives them. For a train the first byte is the
    // speed plus 16 when the function is on, the second the train's number: speed 10 is "0a 01",
    // with the function "1a 01". Reversing sends 15 in place of the speed, so "1f 01", then "1a
    // 01" again. For an element, 21 or 22 with the number is followed by a lone 20.
    struct Case {
        const char *target, *body;
        std::vector<std::string> bytes;
        const char *answer;
    } cases[] = {
        {"/api/power", "{\"on\": false}", {"61"}, R"({"power":false})"},
        {"/api/power", "{\"on\": true}", {"60"}, R"({"power":true})"},
        {"/api/trains/1", "{\"speed\": 10}", {"0a 01"},
         R"({"id":1,"speed":10,"direction":"forward","function":false,"name":null,"steps":null})"},
        {"/api/trains/1", "{\"function\": true}", {"1a 01"},
         R"({"id":1,"speed":10,"direction":"forward","function":true,"name":null,"steps":null})"},
        // Reversing stops the train and turns it, then the speed follows.
        {"/api/trains/1", "{\"direction\": \"reverse\"}", {"1f 01", "1a 01"},
         R"({"id":1,"speed":10,"direction":"reverse","function":true,"name":null,"steps":null})"},
        {"/api/trains/1/halt", "", {"10 01"},
         R"({"id":1,"speed":0,"direction":"reverse","function":true,"name":null,"steps":null})"},
        {"/api/elements/5", "{\"straight\": true}", {"21 05", "20"}, R"({"id":5,"straight":true,"position":0,"name":null,"kind":null})"},
        {"/api/elements/5", "{\"straight\": false}", {"22 05", "20"}, R"({"id":5,"straight":false,"position":1,"name":null,"kind":null})"},
        {"/api/stop", "", {"61"}, R"({"power":false})"},
    };
    // Grows over the cases and is compared with all that was sent since the start: one command
    // after the first case, two after the second, six after the reversal, twelve at the end. A
    // surplus or misplaced command therefore fails a comparison even when a case before it caused
    // it.
    std::vector<std::string> expected;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.body);
        Reply r = request(d.httpPort(), "POST", c.target, c.body);
        // Fatal, since the later cases depend on the state this one should have left behind.
        ASSERT_EQ(r.status, 200) << r.body;
        // Both sides are parsed, so the order of the keys and the spacing do not matter.
        EXPECT_EQ(Json::parse(r.body), Json::parse(c.answer));
        expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(d.sentOnce(expected.size()), expected);
    }
    // The state must agree with the last answer for each item: power off from the final stop,
    // train 1 halted but still reversed with its function on, element 5 at position 1.
    Json s = stateOf(d);
    EXPECT_EQ(s["power"], false);
    EXPECT_EQ(s["trains"], Json::parse(R"([{"id":1,"speed":0,"direction":"reverse","function":true,"name":null,"steps":null}])"));
    EXPECT_EQ(s["elements"], Json::parse(R"([{"id":5,"straight":false,"position":1,"name":null,"kind":null}])"));
}

TEST(WebDaemon, BadRequestsAreAnsweredAndChangeNothing)
{
    Daemon d(kPanel, Daemon::Wait::Serving);
    const int port = d.httpPort();
    // Used by the oversized header case, which needs a valid Host so that the size alone is the
    // reason for its refusal.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port);
    // The requests are sent while this table is being initialised, from top to bottom, so every
    // one has been answered before the loop checks the first. field is the member the answer has
    // to blame; null leaves it unchecked.
    struct Case {
        const char *what;
        Reply reply;
        int status;
        const char *field;
    } cases[] = {
        {"speed 99", request(port, "POST", "/api/trains/1", "{\"speed\": 99}"), 400, "speed"},
        {"direction", request(port, "POST", "/api/trains/1", "{\"direction\": \"back\"}"), 400, "direction"},
        {"not JSON", request(port, "POST", "/api/power", "{on: true}"), 400, nullptr},
        {"train 81", request(port, "POST", "/api/trains/81", "{\"speed\": 1}"), 404, nullptr},
        {"element 256", request(port, "POST", "/api/elements/256", "{\"straight\": true}"), 404, nullptr},
        {"unknown path", request(port, "GET", "/api/nothing"), 404, nullptr},
        {"GET on a POST path", request(port, "GET", "/api/stop"), 405, nullptr},
        {"events without upgrade", request(port, "GET", "/api/events"), 426, nullptr},
        {"body too large", request(port, "POST", "/api/power", std::string(10000, ' ')), 413, nullptr},
        {"foreign host name", request(port, "GET", "/api/state", "", {"Host: evil.example:8080"}), 403, nullptr},
        {"no host", rawRequest(port, "GET /api/state HTTP/1.0\r\n\r\n"), 403, nullptr},
        {"cross-origin POST", request(port, "POST", "/api/stop", "", {"Origin: http://evil.example"}), 403, nullptr},
        {"malformed", rawRequest(port, "GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n"), 400, nullptr},
        {"huge header", rawRequest(port, "GET / HTTP/1.1\r\n" + host + "\r\nX: " + std::string(20000, 'x') + "\r\n\r\n"), 431, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.reply.status, c.status) << c.reply.body;
        // Parsed without exceptions, so an empty or plain text answer fails the object check below
        // and prints its body. Each refusal has to carry a JSON error text, including those for
        // requests that were malformed or too large.
        Json body = Json::parse(c.reply.body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << c.reply.body;
        EXPECT_TRUE(body["error"].is_string());
        if (c.field) {
            EXPECT_EQ(body["field"], c.field);
        }
    }
    // Index 6, counted from zero, is the GET on a POST path. A row inserted above it shifts this
    // index.
    EXPECT_EQ(cases[6].reply.headers["allow"], "POST");
    // The same origin may: what the page itself sends.
    EXPECT_EQ(request(port, "POST", "/api/trains/2", "{\"speed\": 3}",
                      {"Origin: http://127.0.0.1:" + std::to_string(port)}).status, 200);
    // The accepted request is the first command on the line: speed 3 for train 2. Had a refused
    // row sent something, that would stand before it, because those requests were answered
    // earlier.
    EXPECT_EQ(d.sentOnce(1), std::vector<std::string>{"03 02"});
    // Just train 2 is known, so the refused requests for trains 1 and 81 did not create an entry
    // either.
    EXPECT_EQ(stateOf(d)["trains"].size(), 1u);
}

TEST(WebDaemon, RequestsAForeignPageOrASmugglerSendsAreRefused)
{
    Daemon d(kPanel, Daemon::Wait::Serving);
    const int port = d.httpPort();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // Each would cut the power if it were taken, or if the body it carries were read as a
    // request of its own.
    const std::string powerOff = "{\"on\": false}";
    // A complete request of its own, sent as the body of another. If the daemon refused the outer
    // request but went on reading the connection, this one would be taken next and put a 61 on the
    // line.
    const std::string hidden = "POST /api/stop HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n";
    // The caller gives the Host and Content-Type lines, so a case can leave one out, double it or
    // spell it wrongly. The length is computed from the body, which keeps the framing right and
    // leaves those headers as the reason for a refusal.
    auto post = [&](const std::string &headers, const std::string &body) {
        return rawRequest(port, "POST /api/power HTTP/1.1\r\n" + headers + "Connection: close\r\n" +
                                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    // The text after the headers is the hidden request and not chunk framing, so the coding has to
    // be refused from its header. No Connection: close is sent: ending the connection is left to
    // the daemon. A coding may contain a line break to add a second header field.
    auto chunked = [&](const std::string &coding) {
        return rawRequest(port, "POST /api/power HTTP/1.1\r\n" + host +
                                    "Content-Type: application/json\r\nTransfer-Encoding: " + coding +
                                    "\r\n\r\n" + hidden);
    };
    // As above, the requests go out while the table is initialised. Content types other than JSON
    // give 415, doubtful framing or Host 400, and cross-site fetches 403. The chunk sizes are hex
    // byte counts: d is the 13 bytes of the power-off body, c the 12 of the speed body. The last
    // row's capital C shows that the coding's name is compared without regard to case.
    struct Case {
        const char *what;
        Reply reply;
        int status;
    } cases[] = {
        {"text/plain", post(host + "Content-Type: text/plain\r\n", powerOff), 415},
        {"a form", post(host + "Content-Type: application/x-www-form-urlencoded\r\n", "on=false"), 415},
        {"no type", post(host, powerOff), 415},
        {"chunked, identity", chunked("chunked, identity"), 400},
        {"identity, chunked", chunked("identity, chunked"), 400},
        {"gzip", chunked("gzip"), 400},
        {"two codings fields",
         chunked("chunked\r\nTransfer-Encoding: chunked"), 400},
        {"coding and length",
         rawRequest(port, "POST /api/power HTTP/1.1\r\n" + host +
                              "Content-Type: application/json\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              "d\r\n" + powerOff + "\r\n0\r\n\r\n"), 400},
        {"two Hosts", post(host + host + "Content-Type: application/json\r\n", powerOff), 400},
        {"Host [::1]:abc", post("Host: [::1]:abc\r\nContent-Type: application/json\r\n", powerOff), 400},
        {"Host port 99999", post("Host: 127.0.0.1:99999\r\nContent-Type: application/json\r\n", powerOff), 400},
        {"HTTP/1.1 without Host", post("Content-Type: application/json\r\n", powerOff), 400},
        {"cross-site", post(host + "Content-Type: application/json\r\nSec-Fetch-Site: cross-site\r\n", powerOff), 403},
        {"cross-site state", request(port, "GET", "/api/state", "", {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: cors"}), 403},
        {"cross-site page not visited", request(port, "GET", "/", "", {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: no-cors"}), 403},
        // A link from elsewhere to the panel still opens it.
        {"visit from a link", request(port, "GET", "/", "", {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate"}), 200},
        {"the page's own", post(host + "Content-Type: application/json\r\nSec-Fetch-Site: same-origin\r\n", "{\"on\": true}"), 200},
        {"a lone chunked", rawRequest(port, "POST /api/trains/6 HTTP/1.1\r\n" + host +
                                                "Content-Type: application/json\r\nTransfer-Encoding: Chunked\r\nConnection: close\r\n\r\n"
                                                "c\r\n{\"speed\": 2}\r\n0\r\n\r\n"), 200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.reply.status, c.status) << c.reply.body;
        // The accepted rows are left out because the visit from a link is answered with the HTML
        // page, which is not JSON.
        if (c.status >= 400) {
            Json body = Json::parse(c.reply.body, nullptr, false);
            ASSERT_TRUE(body.is_object()) << c.reply.body;
            EXPECT_TRUE(body["error"].is_string());
        }
    }
    // Only the power on and the train's speed went out: no power off, no hidden stop.
    EXPECT_EQ(d.sentOnce(2), (std::vector<std::string>{"60", "02 06"}));
    // The state alone could not show a power cut by an earlier row, because the accepted power on
    // comes after those rows and would cover it. The comparison of sent commands above settles
    // that; this one confirms that train 6 is the only train known.
    const Json s = stateOf(d);
    EXPECT_EQ(s["power"], true);
    EXPECT_EQ(s["trains"], Json::parse(R"([{"id":6,"speed":2,"direction":"forward","function":false,"name":null,"steps":null}])"));
}

TEST(WebDaemon, AnElementIsAddedWithoutSwitching)
{
    Daemon d(kPanel, Daemon::Wait::Serving);
    Events events(d.httpPort());
    ASSERT_TRUE(events.connected());
    // The first message is the whole state. It has to be taken here, or nextChange below would
    // return it in place of the change.
    ASSERT_TRUE(events.next());
    Reply r = request(d.httpPort(), "POST", "/api/elements/12/init");
    ASSERT_EQ(r.status, 200) << r.body;
    // An added element has no known position until it is switched, so both straight and position
    // are null and not a default.
    EXPECT_EQ(Json::parse(r.body), Json::parse(R"({"id":12,"straight":null,"position":null,"name":null,"kind":null})"));
    auto m = events.nextChange();
    ASSERT_TRUE(m);
    EXPECT_EQ(Json::parse(*m), Json::parse(R"({"type":"element","change":"init","element":{"id":12,"straight":null,"position":null,"name":null,"kind":null}})"));
    EXPECT_EQ(stateOf(d)["elements"], Json::parse(R"([{"id":12,"straight":null,"position":null,"name":null,"kind":null}])"));
    // Switched, then added again: it keeps its position, and nothing more is sent.
    ASSERT_EQ(request(d.httpPort(), "POST", "/api/elements/12", "{\"straight\": false}").status, 200);
    EXPECT_EQ(Json::parse(request(d.httpPort(), "POST", "/api/elements/12/init").body),
              Json::parse(R"({"id":12,"straight":false,"position":1,"name":null,"kind":null})"));
    // This speed serves as a marker. An init that wrongly sent something would put it before the
    // marker, so finding "01 02" directly after the two commands of the switching shows that
    // neither init reached the line. Without it, a late command could be missed.
    ASSERT_EQ(request(d.httpPort(), "POST", "/api/trains/2", "{\"speed\": 1}").status, 200);
    EXPECT_EQ(d.sentOnce(3), (std::vector<std::string>{"22 0c", "20", "01 02"}));
}

// Three requests are written back to back on one connection without waiting for an answer. The
// length of 12 must match {"speed": 2} exactly, since the next request begins right after it. The
// last asks for the connection to close, which marks the end of the answers.
TEST(WebDaemon, KeepAliveServesRequestsInTurn)
{
    Daemon d(kPanel, Daemon::Wait::Serving);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(d.httpPort()) + "\r\n";
    Reply r = rawRequest(d.httpPort(), "GET /api/state HTTP/1.1\r\n" + host + "\r\n" +
                                           "POST /api/trains/4 HTTP/1.1\r\n" + host +
                                           "Content-Type: application/json\r\nContent-Length: 12\r\n\r\n{\"speed\": 2}" +
                                           "GET /nothing HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    // status belongs to the first answer; the later ones are looked for in the body. The 404 at
    // the end shows that the connection outlived both requests before it.
    EXPECT_NE(r.body.find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_NE(r.body.find("HTTP/1.1 404 Not Found"), std::string::npos);
    EXPECT_EQ(d.sentOnce(1), std::vector<std::string>{"02 04"});
}

namespace {

// A change as (group, id): from an event message, or from an SRCP info line.
std::string ofEvent(const Json &e)
{
    // Gives the same short text as ofInfo for the same change, so the two streams can be compared
    // as lists. Values are dropped: a speed and a halt of train 3 are both "GL 3". e is const, so
    // the keys read here must be present.
    const std::string type = e["type"];
    if (type == "train")
        return "GL " + std::to_string(e["train"]["id"].get<int>());
    if (type == "element")
        return "GA " + std::to_string(e["element"]["id"].get<int>());
    // The address counts contacts across modules: module times 16 plus contact, with modules
    // counted from 0. Contact 2 of module 1 is 18.
    if (type == "contact")
        return "FB " + std::to_string(e["address"].get<int>());
    if (type == "power")
        return "POWER";
    // Other types come back under their own name, so an unexpected event shows up as a difference
    // from the SRCP list and is not lost.
    return type;
}

std::string ofInfo(const std::string &line)
{
    // Splits the line at white space and takes the first six words. For POWER the word after the
    // group is its state and not an id, so it is left out to match ofEvent.
    std::istringstream in(line);
    std::string stamp, code, info, bus, group, id;
    in >> stamp >> code >> info >> bus >> group >> id;
    return group == "POWER" ? group : group + " " + id;
}

} // namespace

// Only the order of the two streams is compared with each other, not with a fixed list. The
// contact comes in from the simulated layout in its own time and may land anywhere among the
// commands, but both front ends must report it at the same place.
TEST(WebDaemon, EventStreamCarriesTheChangesAnInfoSessionSeesInItsOrder)
{
    Daemon d(kPanel, Daemon::Wait::Serving);
    Events events(d.httpPort());
    ASSERT_TRUE(events.connected()) << events.error();
    auto first = events.next();
    ASSERT_TRUE(first);
    Json state = Json::parse(*first);
    ASSERT_EQ(state["type"], "state");
    EXPECT_EQ(state["state"]["modules"], 4);

    // The INFO session has to be open before the first change, as the event stream already is;
    // otherwise its list would lack the changes made before it joined.
    Client info(d.srcpPort());
    info.handshake("INFO");
    // Nothing known yet, not even the power: no state lines.

    Client command(d.srcpPort());
    command.handshake();

    // Changes from both front ends and from the layout, interleaved.
    ASSERT_EQ(request(d.httpPort(), "POST", "/api/trains/3", "{\"speed\": 4}").status, 200);
    command.request("SET 1 GA 7 0 1 -1");
    ASSERT_EQ(request(d.httpPort(), "POST", "/api/elements/9", "{\"straight\": false}").status, 200);
    d.control().command("contact 1 2 on");
    command.request("SET 1 POWER OFF");
    ASSERT_EQ(request(d.httpPort(), "POST", "/api/trains/3/halt").status, 200);

    std::vector<std::string> fromEvents, fromInfo;
    // Each round takes at most one event and adds it to the list, so the condition has a side
    // effect and no event is read twice. The list is complete when it has the contact, the power
    // and a GL 3 after the power.
    ASSERT_TRUE(waitUntil([&] {
        auto m = events.nextChange(std::chrono::milliseconds(200));
        if (m)
            fromEvents.push_back(ofEvent(Json::parse(*m)));
        // Train 3 is reported twice, for its speed and for its halt. Searching from the power
        // onward finds the halt, the last change made; a search from the start would be content
        // with the speed and stop too early.
        auto power = std::find(fromEvents.begin(), fromEvents.end(), "POWER");
        return std::find(fromEvents.begin(), fromEvents.end(), "FB 18") != fromEvents.end() &&
               power != fromEvents.end() && std::find(power, fromEvents.end(), "GL 3") != fromEvents.end();
    }, kHangGuard)) << ::testing::PrintToString(fromEvents);
    // Reads as many INFO lines as there were events, so both lists have the same length and differ
    // only in content or order.
    while (fromInfo.size() < fromEvents.size())
        fromInfo.push_back(ofInfo(info.readRaw()));
    EXPECT_EQ(fromEvents, fromInfo);
}

// At SIGTERM a page is told the stream ends (a close frame), not left with a cut
// connection it would take for the network.
TEST(WebDaemon, AStopClosesTheEventStreamWithACloseFrame)
{
    Daemon d(kPanel, Daemon::Wait::Serving);
    Events events(d.httpPort());
    ASSERT_TRUE(events.connected()) << events.error();
    ASSERT_TRUE(events.next());  // the state
    d.signal(SIGTERM);
    // Reads on until nothing more comes. The close code is looked at only after this, because the
    // close frame arrives behind the messages still queued.
    while (events.nextMessage())
        ;  // the health messages before the end
    EXPECT_EQ(events.closeCode(), 1001) << events.error();  // going away
    EXPECT_EQ(d.wait(), 0);
}

TEST(WebDaemon, ForcedContactReachesEveryPage)
{
    Daemon d(kPanel, Daemon::Wait::Serving);
    // Held by pointer because Events owns an io_context and a socket stream, which cannot be
    // copied or moved when the vector grows.
    std::vector<std::unique_ptr<Events>> pages;
    for (int i = 0; i < 20; ++i) {
        pages.push_back(std::make_unique<Events>(d.httpPort()));
        ASSERT_TRUE(pages.back()->connected());
        // Taking the state from each page first shows that its stream is running before the
        // contact changes, and leaves the contact as its next change.
        ASSERT_TRUE(pages.back()->next());  // the state
    }
    d.control().command("contact 3 16 on");
    for (auto &p : pages) {
        // Contact 16 of module 3 is address 3 * 16 + 16 = 64. The pages are read one after
        // another; a message for a later page waits in its connection meanwhile.
        auto m = p->nextChange();
        ASSERT_TRUE(m);
        EXPECT_EQ(Json::parse(*m), Json::parse(R"({"type":"contact","address":64,"module":3,"contact":16,"value":true,"name":null})"));
    }
    Json s = stateOf(d);
    EXPECT_EQ(s["contacts"], Json::parse("[64]"));
}

TEST(WebDaemon, RunawayShowsTheLineDown)
{
    Daemon d(kPanel, Daemon::Wait::Serving);
    // Waits for the line before opening the stream. Otherwise its coming up could be the first
    // change read, and the test would take that for the fault.
    ASSERT_TRUE(waitUntil([&] { return lineUp(d); }, kHangGuard));
    Events events(d.httpPort());
    ASSERT_TRUE(events.connected());
    ASSERT_TRUE(events.next());
    d.control().command("inject runaway");
    auto m = events.nextChange();
    ASSERT_TRUE(m);
    Json e = Json::parse(*m);
    EXPECT_EQ(e["type"], "line");
    EXPECT_EQ(e["line"]["up"], false);
    EXPECT_EQ(e["line"]["error"], "0x50001");
    // A page loaded now has to see the same as one that followed the stream.
    EXPECT_EQ(stateOf(d)["line"]["up"], false);
    d.control().command("fault clear");
}

TEST(WebDaemon, CrossOriginEventStreamIsRefused)
{
    Daemon d(kPanel, Daemon::Wait::Serving);
    Events foreign(d.httpPort(), "http://evil.example");
    EXPECT_FALSE(foreign.connected());
    // The same handshake with the panel's own origin succeeds, which shows that the origin was the
    // reason for the refusal above.
    Events own(d.httpPort(), "http://127.0.0.1:" + std::to_string(d.httpPort()));
    EXPECT_TRUE(own.connected()) << own.error();
}

TEST(WebDaemon, OptionsForTheListener)
{
    {
        // In a scope of its own, so that this daemon is gone before the next one starts.
        Daemon d({"--no-http"}, Daemon::Wait::Serving);
        EXPECT_EQ(d.output().find("http listening"), std::string::npos) << d.output();
        EXPECT_EQ(d.stop(), 0) << d.log();
    }
    Daemon d(kPanel, Daemon::Wait::Serving);
    const std::string told = "http listening on http://127.0.0.1:" + std::to_string(d.httpPort()) + "/\n";
    // The line break put before the output lets the search match a whole line even when it is the
    // very first one.
    EXPECT_NE(("\n" + d.output()).find("\n" + told), std::string::npos) << d.output();
    EXPECT_EQ(d.stop(), 0) << d.log();
}

TEST(WebDaemon, AHeldLineShowsDownUntilPollsAreAnsweredAgain)
{
    Daemon d(kPanel, Daemon::Wait::Serving);
    // The line must be up before the stream opens, so that the first change read is its fall and
    // not its start.
    ASSERT_TRUE(waitUntil([&] { return lineUp(d); }, kHangGuard));
    Events events(d.httpPort());
    ASSERT_TRUE(events.connected());
    ASSERT_TRUE(events.next());
    d.control().command("cts hold");
    auto m = events.nextChange();
    ASSERT_TRUE(m);
    Json e = Json::parse(*m);
    EXPECT_EQ(e["type"], "line");
    EXPECT_EQ(e["line"]["up"], false);
    // Unlike the runaway, a held line has no error code from the device: error stays null and only
    // the text gives the reason.
    EXPECT_EQ(e["line"]["error"], nullptr);
    EXPECT_EQ(e["line"]["errorText"], "no poll answered");
    d.control().command("cts release");
    m = events.nextChange();
    ASSERT_TRUE(m);
    EXPECT_EQ(Json::parse(*m)["line"]["up"], true);
}

namespace {

// A folder with a layout file naming two automations and their scripts.
std::string automationLayout()
{
    // mkdtemp writes the name it chose over the X characters, so this must be a writable array and
    // not a string literal.
    char dir[] = "/tmp/web-automations-XXXXXX";
    EXPECT_NE(::mkdtemp(dir), nullptr);
    const std::string d = dir;
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete before a daemon reads them.
    std::ofstream(d + "/layout.toml") << "[[train]]\nid = 3\nname = \"Shunter\"\n\n"
                                         "[[automation]]\nname = \"shuttle\"\nfile = \"shuttle.lua\"\n\n"
                                         "[[automation]]\nname = \"broken\"\nfile = \"broken.lua\"\n";
    std::ofstream(d + "/shuttle.lua") << "layout.speed(3, 5, \"forward\")\n";
    // The error stands on the second line and inside a handler: the script starts without trouble
    // and fails only when contact 1 is set, reported as broken.lua:2.
    std::ofstream(d + "/broken.lua") << "layout.on_contact(1, \"set\", function()\n  error(\"boom\")\nend)\n";
    return d;
}

// The next automation event on the stream (null at the guard).
Json nextAutomation(Events &events)
{
    // Skips other changes, such as the train event caused by a script's own command. Each
    // automation event is taken once, so callers must ask for them in the order they happen.
    while (auto m = events.nextChange()) {
        Json e = Json::parse(*m);
        if (e["type"] == "automation")
            return e["automation"];
    }
    return Json();
}

} // namespace

// Started and stopped through the API on the real daemon: the script's command on the line,
// each change on the event stream, the asker in the log; a handler's error ends its
// automation with FILE:line; with the power off a start is refused.
TEST(WebDaemon, AutomationsUnderControl)
{
    const std::string dir = automationLayout();
    Daemon d({"--http", "127.0.0.1:0", "--layout", dir + "/layout.toml"}, Daemon::Wait::Serving);
    const int port = d.httpPort();
    ASSERT_TRUE(waitUntil([&] { return lineUp(d); }, kHangGuard));
    Events events(port);
    ASSERT_TRUE(events.connected());
    const Json state = Json::parse(*events.next());
    EXPECT_EQ(state["automations"], Json::parse(R"([
        {"name": "shuttle", "file": "shuttle.lua", "autostart": false, "state": "stopped", "error": null},
        {"name": "broken", "file": "broken.lua", "autostart": false, "state": "stopped", "error": null}])"));
    EXPECT_EQ(Json::parse(request(port, "GET", "/api/automations").body), state["automations"]);

    Reply r = request(port, "POST", "/api/automations/shuttle/start");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Json::parse(r.body)["state"], "running");
    EXPECT_EQ(nextAutomation(events)["state"], "running");
    // The script's command follows the start in its own time, so the test waits for one word. Its
    // high byte is the speed and its low byte the train: 0x0503 is 5 for train 3.
    const std::vector<uint32_t> words = d.waitWords(1);
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words[0], 0x0503u);  // train 3, step 5
    // The script's only command is out by now, yet the automation still counts as running until it
    // is stopped. The refused start sends no event: the next one read below is the stop.
    EXPECT_EQ(Json::parse(request(port, "POST", "/api/automations/shuttle/start").body)["reason"], "already running");
    r = request(port, "POST", "/api/automations/shuttle/stop");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(nextAutomation(events)["state"], "stopped");
    // The text ends at the colon because the asker's port differs from run to run.
    EXPECT_TRUE(d.logHas("automation shuttle: started by http 127.0.0.1:"));
    EXPECT_TRUE(d.logHas("automation shuttle: stopped by http 127.0.0.1:"));

    ASSERT_EQ(request(port, "POST", "/api/automations/broken/start").status, 200);
    EXPECT_EQ(nextAutomation(events)["state"], "running");
    // Contact 1 of module 0 is address 0 * 16 + 1 = 1, the one the broken script listens to.
    d.control().command("contact 0 1 on");
    const Json ended = nextAutomation(events);
    EXPECT_EQ(ended["state"], "ended");
    EXPECT_EQ(ended["error"], "broken.lua:2: boom");
    EXPECT_TRUE(d.logHas("automation broken: ended: broken.lua:2: boom"));

    // The power off: no start.
    ASSERT_EQ(request(port, "POST", "/api/stop").status, 200);
    r = request(port, "POST", "/api/automations/shuttle/start");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(Json::parse(r.body)["error"], "the power is off");
    // An unknown name gives 404 even with the power off, so the missing automation takes
    // precedence over the 409.
    EXPECT_EQ(request(port, "POST", "/api/automations/nothing/start").status, 404);
    // The daemon is stopped before its layout folder is removed. A fatal check that fails earlier
    // leaves the test at once and the folder in place.
    EXPECT_EQ(d.stop(), 0);
    std::filesystem::remove_all(dir);
}
