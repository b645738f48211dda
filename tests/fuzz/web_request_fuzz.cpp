// The web API's request parser on arbitrary input, and each request it accepts
// carried out on a layout model with a line that takes everything, then the
// state and the change messages formatted.
//   byte 0: the method (GET, POST, HEAD, PUT, by its value mod 4)
//   up to the first newline: the target; after it: the body. The target also
//   stands for a Host and an Origin header.
#include "http_api.h"
#include "taking_line.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace vantrod;
using namespace vantrod::web;

using vantro::test::TakingLine;

struct Formatter : LayoutModel::Listener {
    explicit Formatter(const LayoutModel &m) : model(m) {}
    void layoutChanged(const LayoutModel::Change &c) override { out += changeEventJson(model, c); }
    const LayoutModel &model;
    std::string out;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const char *const kMethods[] = {"GET", "POST", "HEAD", "PUT"};
    const char *method = kMethods[data[0] % 4];
    std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    const size_t nl = rest.find('\n');
    const std::string_view target = rest.substr(0, nl);
    const std::string_view body = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);

    (void)checkHost(target, "layout");
    (void)originAllowed(target, "127.0.0.1:8080");

    const ApiResult result = parseRequest(method, target, "application/json", body);
    if (const auto *error = std::get_if<ApiError>(&result)) {
        if (error->status < 400 || error->status > 499)
            __builtin_trap();
        (void)errorJson(*error);
        return 0;
    }
    const ApiRequest &req = std::get<ApiRequest>(result);
    TakingLine line;
    LayoutModel model(line, 4);
    Formatter formatter(model);
    model.subscribe(&formatter);
    switch (req.kind) {
    case ApiRequest::Kind::Power:
        model.setPower(req.on);
        break;
    case ApiRequest::Kind::Stop:
        model.setPower(false);
        break;
    case ApiRequest::Kind::Train:
    case ApiRequest::Kind::Halt: {
        if (!LayoutModel::validTrain(req.id))
            __builtin_trap();
        const LayoutModel::Train &t = model.train(req.id);
        if (req.kind == ApiRequest::Kind::Halt) {
            model.driveTrain(req.id, 2, 0, LayoutModel::kSteps, {});
        } else {
            if (req.speed && (*req.speed < 0 || *req.speed > LayoutModel::kSteps))
                __builtin_trap();
            model.driveTrain(req.id, req.forward.value_or(t.forward) ? 1 : 0,
                             req.speed.value_or(t.step), LayoutModel::kSteps,
                             {req.function.value_or(false)});
        }
        (void)trainJson(model, req.id);
        break;
    }
    case ApiRequest::Kind::Element:
        if (!LayoutModel::validElement(req.id))
            __builtin_trap();
        model.switchElement(req.id, req.straight ? 0 : 1, req.straight ? 0 : 1, 1);
        (void)elementJson(model, req.id);
        break;
    case ApiRequest::Kind::ElementInit:
        if (!LayoutModel::validElement(req.id))
            __builtin_trap();
        model.initElement(req.id, LayoutModel::kDefaultProtocol);
        (void)elementJson(model, req.id);
        break;
    case ApiRequest::Kind::AutomationStart:
    case ApiRequest::Kind::AutomationStop: {
        // A name taken from the path is one an automation can have, and formats.
        if (!possibleName(req.name))
            __builtin_trap();
        const AutomationStatus status{req.name, "x.lua", false, AutomationStatus::State::Stopped, req.name};
        (void)automationAnswerJson(status, req.name);
        (void)automationEventJson(status);
        break;
    }
    default:
        break;
    }
    LineStatus status;
    (void)stateJson(model, status);
    model.unsubscribe(&formatter);
    return 0;
}
