// vantrod's SRCP parser, fed any bytes as lines, with the layout model behind it.
//
// The first byte picks the number of S88 modules (0-16). Every line goes through the
// handshake and the request parser; a request found valid must hold values in range,
// and is carried out on a layout model whose line counts the commands. The model's
// state must stay in range and its info lines must be well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "layout/layout_model.h"
#include "srcp/srcp_protocol.h"

namespace {

using vantrod::LayoutModel;
namespace srcp = vantrod::srcp;

// Stands in for the track: each command with an id or step to check aborts the run when it is out
// of range, and every method returns true, so no command is ever refused.
class CountingLine : public vantrod::LayoutLine {
public:
    bool go() override { return true; }
    bool stop() override { return true; }
    bool setTrain(int id, int step, bool, bool) override { return check(LayoutModel::validTrain(id) && step >= 0 && step <= 14); }
    bool reverseTrain(int id, bool) override { return check(LayoutModel::validTrain(id)); }
    bool setElement(int id, bool) override { return check(LayoutModel::validElement(id)); }

private:
    static bool check(bool ok)
    {
        if (!ok)
            std::abort();
        return true;
    }
};

// Uses abort rather than assert, so the checks still hold in a build with NDEBUG.
void require(bool ok)
{
    if (!ok)
        std::abort();
}

// An empty field would leave two spaces in a row, which is why a double space fails the line.
bool wellFormed(const std::string &body)
{
    if (body.size() < 10 || body.find('\n') != std::string::npos || body.find("  ") != std::string::npos)
        return false;
    return body.compare(0, 4, "100 ") == 0 || body.compare(0, 4, "101 ") == 0 || body.compare(0, 4, "102 ") == 0;
}

// Expects a request that parsed with code 0. Checks its values before handing them to the model,
// then formats the resulting state where there is an info line for it.
void apply(LayoutModel &model, const srcp::Request &r, int contacts)
{
    switch (r.op) {
    case srcp::Request::SetPower:
        if (!r.check)
            model.setPower(r.on);
        break;
    case srcp::Request::InitGl:
        require(LayoutModel::validTrain(r.addr));
        model.initTrain(r.addr, r.protocol, r.params);
        // An empty protocol passes whatever the line looks like, but trainInit still runs on it
        // first.
        require(wellFormed(srcp::trainInit(r.addr, model.train(r.addr))) || r.protocol.empty());
        break;
    case srcp::Request::SetGl:
        require(LayoutModel::validTrain(r.addr) && r.driveMode >= 0 && r.driveMode <= 2);
        // A vMax of 0 leaves 0 as the only speed allowed.
        require(r.v >= 0 && r.v <= r.vMax && !r.functions.empty() &&
                r.functions.size() <= static_cast<size_t>(srcp::kMaxFunctions));
        model.driveTrain(r.addr, r.driveMode, r.v, r.vMax, r.functions);
        require(model.train(r.addr).step >= 0 && model.train(r.addr).step <= LayoutModel::kSteps);
        require(wellFormed(srcp::trainInfo(r.addr, model.train(r.addr))));
        break;
    case srcp::Request::GetGl:
    case srcp::Request::TermGl:
        require(LayoutModel::validTrain(r.addr));
        if (r.op == srcp::Request::TermGl)
            model.termTrain(r.addr);
        break;
    case srcp::Request::InitGa:
        require(LayoutModel::validElement(r.addr));
        model.initElement(r.addr, r.protocol);
        break;
    case srcp::Request::SetGa:
        require(LayoutModel::validElement(r.addr) && (r.port == 0 || r.port == 1) && (r.value == 0 || r.value == 1) &&
                r.delay >= -1);
        // Value 1 or a delay of -1 switches the element; value 0 with any other delay is only
        // acknowledged. The second argument is the port, except for port 0 with delay -1, where it
        // is the value: port 0, value 1 gives 1 with delay -1, but 0 with delay 100.
        if (r.value == 1 || r.delay == -1)
            model.switchElement(r.addr, r.delay == -1 && r.port == 0 ? r.value : r.port, r.port, r.value);
        else
            model.acknowledgeElement(r.addr, r.port, r.value);
        require(wellFormed(srcp::elementInfo(r.addr, model.element(r.addr).port, model.element(r.addr).value)));
        break;
    case srcp::Request::GetGa:
    case srcp::Request::TermGa:
        require(LayoutModel::validElement(r.addr) && (r.port == 0 || r.port == 1));
        if (r.op == srcp::Request::TermGa)
            model.termElement(r.addr);
        break;
    case srcp::Request::GetFb:
    case srcp::Request::WaitFb:
        // Holds the limit given to the parser against the model's own idea of a valid contact.
        require(r.addr >= 1 && r.addr <= contacts && model.validContact(r.addr));
        require(wellFormed(srcp::contactInfo(r.addr, model.contact(r.addr))));
        if (r.op == srcp::Request::WaitFb)
            require((r.value == 0 || r.value == 1) && r.timeout >= 0);
        break;
    case srcp::Request::GetDeviceDescription:
        require(r.gl ? LayoutModel::validTrain(r.addr) : LayoutModel::validElement(r.addr));
        break;
    case srcp::Request::TermSession:
        require(r.addr >= 0);
        break;
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The remainder keeps the count within 0-16: a first byte of 35 gives 1 module.
    int modules = data[0] % 17;
    CountingLine line;
    // One model serves all lines of an input, so later requests act on the state earlier ones
    // left.
    LayoutModel model(line, modules);
    std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);
    int moduleForContact = 0;
    while (!text.empty()) {
        size_t lf = text.find('\n');
        std::string_view one = text.substr(0, lf);
        // Moves on before the line is looked at, so each continue below still makes progress. The
        // last line may lack its newline.
        text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
        if (one.size() > srcp::kMaxLine + 1)
            continue;  // the session answers these without parsing them
        for (std::string_view w : srcp::splitWords(one))
            require(!w.empty() && w.find(' ') == std::string_view::npos && w.find('\t') == std::string_view::npos);
        // Parsed for every line whatever the outcome; the result does not decide whether the
        // request parser runs.
        srcp::Handshake h = srcp::parseHandshake(one);
        require(h.kind != srcp::Handshake::Error || (h.code >= 400 && h.code <= 410));
        srcp::Parsed p = srcp::parseRequest(one, model.contactCount());
        if (p.code != 0) {
            require(p.code >= 410 && p.code <= 423);
            // rfind from position 0 is a prefix test: code 412 must give text starting "412 ERROR
            // ".
            require(srcp::error(p.code).rfind(std::to_string(p.code) + " ERROR ", 0) == 0);
            continue;
        }
        apply(model, p.request, model.contactCount());
        // Contacts change in between, as the layout reports them.
        model.contactChanged(moduleForContact % 16, static_cast<int>(one.size() % 16) + 1, one.size() % 3 == 0);
        ++moduleForContact;
    }
    return 0;
}
