/*
 * Keeps the broker and the layout model in step, in both directions. Outgoing, model and line
 * changes become messages in the outbox, and pump() hands them to the client while its window has
 * room; an acknowledgement calls pump() again. Incoming, the client's thread fills the inbox, and
 * received(), handle(), invalid() and apply() work it off on the loop. Apart from the inbox, the
 * client's handlers change no bridge state on their own thread but post to the loop, so the other
 * members need no lock. Traffic begins with start() and ends with close().
 */
#include "mqtt/mqtt_bridge.h"

#include <boost/asio/post.hpp>

#include <cstdio>
#include <utility>

namespace vantrod::mqtt {

namespace {

const std::chrono::seconds kLogPeriod{5};
const std::chrono::milliseconds kGoodbyePatience{2000};
const int kMaxFunction = 28;

// A topic or payload for the log: printable ASCII as it is, anything else as \xNN, at
// most 80 bytes of it.
std::string shown(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // The limit counts input bytes, not output: 80 unprintable bytes still give 320 characters
        // before the dots.
        if (i == 80) {
            out += "...";
            break;
        }
        const unsigned char ch = static_cast<unsigned char>(text[i]);
        // The backslash is escaped too (as \x5c), so a \x0a in the log can only mean a real
        // newline byte and never those four characters in the message.
        if (ch >= 0x20 && ch < 0x7f && ch != '\\') {
            out += static_cast<char>(ch);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", ch);
            out += hex;
        }
    }
    return out;
}

std::unordered_set<std::string> stopTopics(const std::vector<std::unique_ptr<TopicShape>> &shapes)
{
    std::unordered_set<std::string> out;
    for (const auto &shape : shapes)
        for (std::string &topic : shape->stopTopics())
            out.insert(std::move(topic));
    return out;
}

} // namespace

// Only builds the client; the connection waits for start(). The inbox is built from shapes_, not
// from the moved-from parameter, so shapes_ must stay declared before inbox_ in the class.
MqttBridge::MqttBridge(boost::asio::io_context &loop, LayoutModel &model,
                       std::vector<std::unique_ptr<TopicShape>> shapes, Settings settings,
                       std::function<LineState()> line)
    : loop_(loop), model_(model), shapes_(std::move(shapes)), settings_(std::move(settings)), line_(std::move(line)),
      inbox_(stopTopics(shapes_)), alive_(std::make_shared<bool>(true)), retained_(loop, kLogPeriod), bad_(loop, kLogPeriod),
      refused_(loop, kLogPeriod), dropped_(loop, kLogPeriod)
{
    MqttClient::Settings client = settings_.client;
    client.willTopic = settings_.status;
    for (const auto &shape : shapes_)
        for (std::string &filter : shape->subscriptions())
            client.subscriptions.push_back(std::move(filter));
    // Everything the client's thread tells goes into the loop, and is dropped there
    // once the bridge is gone.
    auto post = [this, alive = std::weak_ptr<bool>(alive_)](std::function<void()> what) {
        boost::asio::post(loop_, [alive, what = std::move(what)] {
            if (alive.lock())
                what();
        });
    };
    MqttClient::Handlers handlers;
    handlers.connected = [this, post] { post([this] { connected(); }); };
    handlers.down = [this, post](const std::string &why) { post([this, why] { down(why); }); };
    handlers.published = [this, post](int mid) {
        // Posting also keeps the order right: the loop inserts the id in pump() before this can
        // run. Erasing on the client's thread could come before the insert, and the id would then
        // hold its window slot until the next connect.
        post([this, mid] {
            outstanding_.erase(mid);
            pump();
        });
    };
    handlers.message = [this, post](std::string topic, std::string payload, bool retain) {
        if (inbox_.put({std::move(topic), std::move(payload), retain}))
            post([this] { received(); });
    };
    handlers.ended = [this, post] {
        post([this] {
            // The client sends this as its thread's last act, so the join is short. done_ is
            // emptied before the call, so it runs once.
            client_->join();
            if (done_)
                std::exchange(done_, nullptr)();
        });
    };
    client_ = std::make_unique<MqttClient>(std::move(client), std::move(handlers));
}

MqttBridge::~MqttBridge()
{
    if (!closing_)
        model_.unsubscribe(this);
    client_.reset();  // ends its thread before the rest goes
}

void MqttBridge::start()
{
    // The baseline that lineChanged() compares with; it is read again in wholeState().
    lineState_ = line_();
    model_.subscribe(this);
    started_ = true;
    client_->start();
}

void MqttBridge::stopAccepting()
{
    accepting_ = false;
}

void MqttBridge::lineChanged()
{
    const LineState now = line_();
    // A new reason counts as a change even while the line stays down, so going from "starting" to
    // another reason is published.
    if (now.up == lineState_.up && now.reason == lineState_.reason)
        return;
    lineState_ = now;
    for (const auto &shape : shapes_)
        queue(shape->lineChanged(lineState_));
    pump();
}

void MqttBridge::close(std::function<void()> done)
{
    if (closing_) {
        done();
        return;
    }
    closing_ = true;
    model_.unsubscribe(this);
    // Without start() there is no client thread to report its end, so done has to be called here.
    if (!started_) {
        done();
        return;
    }
    done_ = std::move(done);
    client_->finish({settings_.status, "offline", true}, kGoodbyePatience);
}

void MqttBridge::flushLog()
{
    const size_t superseded = outbox_.takeSuperseded() + superseded_;
    if (superseded > 0)
        logLine("mqtt: " + std::to_string(superseded) +
                " messages were replaced by a newer one of their topic before the broker had them");
    if (droppedTotal_ > 0)
        logLine("mqtt: " + std::to_string(droppedTotal_) + " messages from the broker dropped (too many at once, or too long)");
}

void MqttBridge::layoutChanged(const LayoutModel::Change &change)
{
    for (const auto &shape : shapes_)
        queue(shape->changed(model_, change));
    pump();
}

void MqttBridge::queue(std::vector<Message> messages)
{
    // The flag is true while disconnected, as it is for whole-state messages; what waits here is
    // followed by the whole state at the next connect.
    for (Message &m : messages)
        outbox_.add(std::move(m), !up_);
}

// Has to be called after anything that fills the outbox or frees a slot, since nothing polls. With
// 100 messages waiting and none outstanding, 64 go out, 36 stay, and each acknowledgement lets one
// more through.
void MqttBridge::pump()
{
    while (up_ && !closing_ && outstanding_.size() < kWindow && !outbox_.empty()) {
        const int mid = client_->publish(outbox_.take());
        if (mid < 0)
            break;  // the connection is going: the next one has the whole state
        outstanding_.insert(mid);
    }
    superseded_ += outbox_.takeSuperseded();
}

void MqttBridge::connected()
{
    if (closing_)
        return;
    // Set before wholeState(), whose pump() would otherwise send nothing.
    up_ = true;
    // Forgets the logged reason, so that the same failure is logged again after a connection that
    // worked.
    lastDown_.clear();
    logLine("mqtt: connected to " + settings_.broker);
    // What the last connection had not acknowledged libmosquitto sends again or drops;
    // either way the whole state follows.
    outstanding_.clear();
    // Retained, so it replaces the "offline" that the will may have left on the same topic.
    outbox_.add({settings_.status, "online", true}, true);
    wholeState();
}

void MqttBridge::wholeState()
{
    // Read afresh, so that the next lineChanged() compares with what is published here.
    lineState_ = line_();
    for (const auto &shape : shapes_)
        for (Message &m : shape->wholeState(model_, lineState_))
            outbox_.add(std::move(m), true);
    pump();
}

void MqttBridge::down(const std::string &why)
{
    // Comes before the early return: a repeated reason is not logged, but the connection is down
    // all the same.
    up_ = false;
    if (why == lastDown_ || closing_)
        return;
    lastDown_ = why;
    logLine("mqtt: " + settings_.broker + ": " + why + " (trying again, 1 to 30 s apart)");
}

void MqttBridge::received()
{
    // Set by take() when messages are left over. They get a new turn of the loop, further down, so
    // a flood from the broker cannot keep other work off the loop.
    bool more = false;
    for (const Received &m : inbox_.take(kBatch, &more))
        handle(m);
    size_t full = 0, tooLong = 0;
    inbox_.takeDropped(&full, &tooLong);
    if (full + tooLong > 0) {
        droppedTotal_ += full + tooLong;
        dropped_.note("mqtt: " + std::to_string(full + tooLong) + " messages from the broker dropped (" +
                      std::to_string(full) + " beyond " + std::to_string(Inbox::kMessages) + " waiting, " +
                      std::to_string(tooLong) + " over " + std::to_string(Inbox::kMaxPayload) + " bytes)");
    }
    if (more)
        boost::asio::post(loop_, [this, alive = std::weak_ptr<bool>(alive_)] {
            if (alive.lock())
                received();
        });
}

void MqttBridge::handle(const Received &m)
{
    if (closing_ || !accepting_)
        return;
    // The shapes are asked in order, and the first that does not answer Ignored settles the
    // message. A topic that none of them claims is passed over without a log line.
    for (const auto &shape : shapes_) {
        const Parsed p = shape->parse(model_, m.topic, m.payload);
        switch (p.outcome) {
        case Parsed::Outcome::Ignored:
            continue;
        case Parsed::Outcome::Republish:
            // While down there is nothing to do, as the next connect sends the whole state anyway.
            // The retain flag is not looked at for this outcome, only for commands.
            if (up_) {
                outbox_.add({settings_.status, "online", true}, true);
                wholeState();
            }
            return;
        case Parsed::Outcome::Bad:
            bad_.note("mqtt: " + shown(m.topic) + ": " + p.error + ": \"" + shown(m.payload) + "\" (nothing sent)");
            return;
        case Parsed::Outcome::Command:
            // A broker delivers its stored copies on every new subscription, so without this test
            // each reconnect could drive a train by an old command.
            if (m.retain) {
                retained_.note("mqtt: " + shown(m.topic) + ": a retained command, ignored (the broker's stored copy)");
                return;
            }
            if (const std::string why = invalid(p.command); !why.empty()) {
                bad_.note("mqtt: " + shown(m.topic) + ": " + why + " (nothing sent)");
                return;
            }
            if (!apply(p.command))
                refused_.note("mqtt: " + shown(m.topic) + ": refused: " +
                              (model_.lastRefusalBusy() ? "the line's queue is full" : "the line takes no commands"));
            return;
        }
    }
}

// Must run before apply(), which trusts the ranges checked here: it uses the function number as an
// index, where a negative one would turn into a huge size.
std::string MqttBridge::invalid(const Command &c)
{
    using Kind = Command::Kind;
    switch (c.kind) {
    case Kind::Power:
        return c.value == 0 || c.value == 1 ? "" : "no such power state";
    case Kind::Element:
        if (!LayoutModel::validElement(c.id))
            return "no element " + std::to_string(c.id);
        return c.value == 0 || c.value == 1 ? "" : "no such position";
    case Kind::Speed:
    case Kind::Direction:
    case Kind::Function:
        break;
    }
    // Only speed, direction and function get this far, and all three name a train.
    if (!LayoutModel::validTrain(c.id))
        return "no train " + std::to_string(c.id);
    // The limit depends on the scale: without stepGiven, 100 passes and 101 does not.
    if (c.kind == Kind::Speed && (c.value < 0 || c.value > (c.stepGiven ? LayoutModel::kSteps : 100)))
        return "no such speed";
    if (c.kind == Kind::Direction && (c.value < 0 || c.value > 2))
        return "no such direction";
    if (c.kind == Kind::Function && (c.function < 0 || c.function > kMaxFunction || c.value < 0 || c.value > 1))
        return "no such function or state";
    return "";
}

bool MqttBridge::apply(const Command &c)
{
    using Kind = Command::Kind;
    if (c.kind == Kind::Power)
        return model_.setPower(c.value == 1);
    if (c.kind == Kind::Element) {
        // Which position is straight differs by element. Where it is 1, the value 0 (straight)
        // switches to 1 and the value 1 switches to 0.
        const int straight = model_.straightPosition(c.id);
        const int position = c.value == 0 ? straight : 1 - straight;
        return model_.switchElement(c.id, position, position, 1);
    }
    const LayoutModel::Train &t = model_.train(c.id);
    const int direction = t.forward ? 1 : 0;
    // Direction and function commands send the speed along, so the current one is repeated to
    // leave it as it is. In drive mode 2 it is sent as 0, not as the stored v.
    const int v = t.driveMode == 2 ? 0 : t.v;
    switch (c.kind) {
    case Kind::Speed: {
        // The speed goes on with its own scale, unconverted: 50 without stepGiven is sent as 50 of
        // 100.
        const int top = c.stepGiven ? LayoutModel::kSteps : 100;
        return model_.driveTrain(c.id, direction, c.value, top, {});
    }
    case Kind::Direction:
        // The value 2 is passed on as drive mode 2 with speed 0, where 0 and 1 keep the current
        // speed.
        if (c.value == 2)
            return model_.driveTrain(c.id, 2, 0, t.vMax, {});
        return model_.driveTrain(c.id, c.value == 1 ? 1 : 0, v, t.vMax, {});
    case Kind::Function: {
        // Works on a copy and changes one entry, so the other functions keep their state. Function
        // 12 on a list of 8 grows it to 13, with 8 to 11 off.
        std::vector<bool> functions = t.functions;
        if (functions.size() <= static_cast<size_t>(c.function))
            functions.resize(static_cast<size_t>(c.function) + 1, false);
        functions[static_cast<size_t>(c.function)] = c.value == 1;
        return model_.driveTrain(c.id, direction, v, t.vMax, functions);
    }
    default:
        return true;
    }
}

} // namespace vantrod::mqtt
