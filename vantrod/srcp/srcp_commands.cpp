/*
 * Turns one line of a command session into an action and a reply. execute() has the line parsed,
 * answers a bad one with its error code, and otherwise picks a handler by the request's op. The
 * handlers rely on the parser for ranges and word counts and check what depends on state, such as
 * whether a train was initialised. Orders queued for the layout are answered from its verdict on
 * taking them, so a 200 there means accepted.
 */
#include "srcp/srcp_commands.h"

#include "layout/layout_model.h"
#include "srcp/srcp_protocol.h"
#include "srcp/srcp_server.h"
#include "srcp/srcp_session.h"

#include <iterator>

namespace vantrod::srcp {

namespace {

// Inside this unnamed namespace the name hides the numeric kOk of srcp_protocol.h; in execute(),
// outside it, a plain kOk would be ambiguous.
const char *const kOk = "200 OK";

// A handler has the session that asked, the layout and the request at hand.
using Handler = void (*)(SrcpSession &session, LayoutModel &model, const Request &r);

struct Row {
    Request::Op op;
    Handler handle;
};

// A command handed to the layout: a full queue is temporary (413), a line that takes
// nothing is not (499).
void answerQueued(SrcpSession &session, const LayoutModel &model, bool accepted)
{
    // Read straight after the call that gave accepted, since it concerns the model's last refusal;
    // the result counts only when accepted is false.
    const int refusal = model.lastRefusalBusy() ? kTemporarilyProhibited : kUnspecifiedError;
    session.reply(accepted ? kOk : error(refusal));
}

// A request for a train or an element that was never initialised: 416.
bool known(SrcpSession &session, bool initialised)
{
    // The 416 is sent here, so a caller that gets false must return without a second reply.
    if (!initialised)
        session.reply(error(kNoData));
    return initialised;
}

const Row kTable[] = {
    // SERVER
    {Request::GetServerDescription, [](SrcpSession &s, LayoutModel &, const Request &) {
         s.reply(serverDescription());
     }},
    {Request::GetServer, [](SrcpSession &s, LayoutModel &, const Request &) {
         s.reply("100 INFO 0 SERVER RUNNING");
     }},
    {Request::TermServer, [](SrcpSession &s, LayoutModel &, const Request &) {
         // A club's service is not for any client to end.
         if (!s.server().settings().allowTerm) {
             s.reply(error(kForbidden));
             return;
         }
         s.reply(kOk);
         s.server().terminate();
     }},

    // SESSION
    {Request::TermSession, [](SrcpSession &s, LayoutModel &, const Request &r) {
         // Address 0 means no id was given, which ends the asking session. In session 7, TERM 0
         // SESSION and TERM 0 SESSION 7 both pass, and TERM 0 SESSION 8 gets 415.
         if (r.addr != 0 && static_cast<uint64_t>(r.addr) != s.id()) {
             s.reply(error(kForbidden));
             return;
         }
         s.reply(kOk);
         s.closeAfterFlush();
     }},

    // DESCRIPTION of the layout and its devices
    {Request::GetLayoutDescription, [](SrcpSession &s, LayoutModel &, const Request &) {
         s.reply(layoutDescription());
     }},
    {Request::GetDeviceDescription, [](SrcpSession &s, LayoutModel &m, const Request &r) {
         if (r.gl) {
             const LayoutModel::Train &t = m.train(r.addr);
             if (known(s, t.initialised))
                 s.reply(trainInit(r.addr, t));
         } else {
             const LayoutModel::Element &e = m.element(r.addr);
             if (known(s, e.initialised))
                 s.reply(elementInit(r.addr, e));
         }
     }},

    // POWER
    {Request::GetPower, [](SrcpSession &s, LayoutModel &m, const Request &) {
         s.reply(m.power() ? powerInfo(*m.power()) : error(kNoData));
     }},
    {Request::SetPower, [](SrcpSession &s, LayoutModel &m, const Request &r) {
         // A CHECK has already passed the parser, so it ends here; the queue is not consulted, and
         // a later SET can still be refused.
         if (r.check)
             s.reply(kOk);
         else
             answerQueued(s, m, m.setPower(r.on));
     }},
    {Request::InitPower, [](SrcpSession &s, LayoutModel &, const Request &) {
         s.reply(kOk);
     }},
    {Request::TermPower, [](SrcpSession &s, LayoutModel &m, const Request &) {
         answerQueued(s, m, m.setPower(false));
     }},

    // GL: trains
    {Request::InitGl, [](SrcpSession &s, LayoutModel &m, const Request &r) {
         m.initTrain(r.addr, r.protocol, r.params);
         s.reply(kOk);
     }},
    {Request::SetGl, [](SrcpSession &s, LayoutModel &m, const Request &r) {
         // Tested ahead of the check flag, so CHECK on an uninitialised train gives 416 as SET
         // does.
         if (!known(s, m.train(r.addr).initialised))
             return;
         if (r.check)
             s.reply(kOk);
         else
             answerQueued(s, m, m.driveTrain(r.addr, r.driveMode, r.v, r.vMax, r.functions));
     }},
    {Request::GetGl, [](SrcpSession &s, LayoutModel &m, const Request &r) {
         const LayoutModel::Train &t = m.train(r.addr);
         if (known(s, t.initialised))
             s.reply(trainInfo(r.addr, t));
     }},
    {Request::TermGl, [](SrcpSession &s, LayoutModel &m, const Request &r) {
         if (!known(s, m.train(r.addr).initialised))
             return;
         m.termTrain(r.addr);
         s.reply(kOk);
     }},

    // GA: elements
    {Request::InitGa, [](SrcpSession &s, LayoutModel &m, const Request &r) {
         m.initElement(r.addr, r.protocol);
         s.reply(kOk);
     }},
    {Request::SetGa, [](SrcpSession &s, LayoutModel &m, const Request &r) {
         if (!known(s, m.element(r.addr).initialised))
             return;
         // Three cases, shown for element 5: SET 1 GA 5 0 1 -1 switches to position 1 on port 0;
         // SET 1 GA 5 1 1 200 switches to position 1 on port 1 and schedules a release with delay
         // 200; SET 1 GA 5 1 0 -1 is only acknowledged. The port 0, delay -1 test must come first,
         // or value 0 there would never reach switchElement().
         if (r.check) {
             s.reply(kOk);
         } else if (r.delay == -1 && r.port == 0) {
             answerQueued(s, m, m.switchElement(r.addr, r.value, r.port, r.value));  // the value is the position
         } else if (r.value == 1) {
             const bool switched = m.switchElement(r.addr, r.port, r.port, r.value);  // the port is the position
             if (switched && r.delay >= 0)
                 s.server().scheduleRelease(r.addr, r.port, r.delay);
             answerQueued(s, m, switched);
         } else {
             m.acknowledgeElement(r.addr, r.port, r.value);
             s.reply(kOk);
         }
     }},
    {Request::GetGa, [](SrcpSession &s, LayoutModel &m, const Request &r) {
         const LayoutModel::Element &e = m.element(r.addr);
         // The element holds the value of one port. If that is port 1 with value 1, a GET for port
         // 1 answers 1 and one for port 0 answers 0.
         if (known(s, e.initialised))
             s.reply(elementInfo(r.addr, r.port, r.port == e.port ? e.value : 0));
     }},
    {Request::TermGa, [](SrcpSession &s, LayoutModel &m, const Request &r) {
         if (!known(s, m.element(r.addr).initialised))
             return;
         m.termElement(r.addr);
         s.reply(kOk);
     }},

    // FB: contacts
    {Request::GetFb, [](SrcpSession &s, LayoutModel &m, const Request &r) {
         s.reply(contactInfo(r.addr, m.contact(r.addr)));
     }},
    {Request::WaitFb, [](SrcpSession &s, LayoutModel &, const Request &r) {
         // No reply is sent here; answering is left to the session.
         s.startWait(r.addr, r.value, r.timeout);
     }},
};

// The table by request, built once: every request has its row.
struct Index {
    // Indexed by op, so WaitFb must stay the last enumerator. Two rows for one op would keep the
    // table's count right yet leave another slot null, so each op needs exactly one row.
    Handler byOp[Request::WaitFb + 1] = {};
    Index()
    {
        for (const Row &row : kTable)
            byOp[row.op] = row.handle;
    }
};

} // namespace

void execute(SrcpSession &session, const std::string &line)
{
    static const Index index;
    LayoutModel &model = session.server().model();
    Parsed parsed = parseRequest(line, model.contactCount());
    if (parsed.code != 0) {
        session.reply(error(parsed.code));
        return;
    }
    static_assert(std::size(kTable) == Request::WaitFb + 1, "a row for every request");
    index.byOp[parsed.request.op](session, model, parsed.request);
}

} // namespace vantrod::srcp
