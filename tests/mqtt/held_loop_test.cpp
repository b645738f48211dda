// The bridge in-process with its loop held while the broker delivers, so the messages wait in
// its inbox together: a flood of other topics leaves the stop and the halts room, and a bad
// payload or the bridge's own state after a command on the same topic does not take the
// command's place.
#include "broker.h"
#include "hang_guard.h"
#include "mqtt/jmri_topics.h"
#include "mqtt/mqtt_bridge.h"
#include "mqtt/vantro_topics.h"
#include "mqtt_peer.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using namespace vantro::test;
namespace mq = vantrod::mqtt;

namespace {

// What the model asked of the line, as text.
class RecordingLine : public vantrod::LayoutLine {
public:
    bool go() override { return note("go"); }
    bool stop() override { return note("stop"); }
    bool setTrain(int id, int step, bool, bool priority) override
    {
        return note((priority ? "halt " : "train ") + std::to_string(id) + " " + std::to_string(step));
    }
    bool reverseTrain(int id, bool) override { return note("reverse " + std::to_string(id)); }
    bool setElement(int id, bool) override { return note("element " + std::to_string(id)); }

    // Until n calls were made (fewer at the guard).
    std::vector<std::string> wait(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, kHangGuard, [&] { return calls_.size() >= n; });
        return calls_;
    }

private:
    bool note(std::string call)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(call));
        changed_.notify_all();
        return true;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
};

} // namespace

TEST(MqttBridgeInbox, AStopAfterAFloodAndACommandBeforeABadPayloadOrAnEchoReachTheLine)
{
    // The broker keeps every message for a slow subscriber (its default drops beyond 1,000).
    Broker broker({"max_queued_messages 0"});
    RecordingLine line;
    vantrod::LayoutModel model(line, 1);
    boost::asio::io_context loop(1);
    auto work = boost::asio::make_work_guard(loop);
    std::vector<std::unique_ptr<mq::TopicShape>> shapes;
    shapes.push_back(std::make_unique<mq::VantroTopics>("vantro/t"));
    shapes.push_back(std::make_unique<mq::JmriTopics>(""));
    mq::MqttBridge::Settings settings;
    settings.client.host = "127.0.0.1";
    settings.client.port = broker.port();
    settings.client.clientId = "held-loop-test";
    settings.broker = "127.0.0.1:" + std::to_string(broker.port());
    settings.status = "vantro/t/status";
    auto bridge = std::make_unique<mq::MqttBridge>(loop, model, std::move(shapes), settings,
                                                   [] { return mq::LineState{true, ""}; });
    MqttPeer watcher(broker.port(), "vantro/t/status");
    boost::asio::post(loop, [&] { bridge->start(); });
    std::thread thread([&] { loop.run(); });
    // Online: the bridge's subscriptions are in place (the broker took them first).
    ASSERT_TRUE(watcher.waitFor("vantro/t/status", "online"));

    std::promise<void> release;
    boost::asio::post(loop, [held = release.get_future().share()] { held.wait(); });
    MqttPeer client(broker.port(), "");
    MqttPeer last(broker.port(), "cab/3/direction");
    client.send("vantro/t/element/7/set", "RED");
    client.send("vantro/t/element/7/set", "bogus");
    // JMRI's power topic carries the state too: what the bridge published (UNKNOWN) coming
    // back behind a client's command.
    client.send("track/power", "ON");
    client.send("track/power", "UNKNOWN");
    for (int i = 0; i < 2 * static_cast<int>(mq::Inbox::kMessages); ++i)
        client.send("vantro/t/element/" + std::to_string(1000 + i) + "/set", "RED");
    client.send("vantro/t/power/set", "OFF");
    client.send("vantro/t/train/4/direction/set", "STOP");
    client.send("cab/3/direction", "STOP");
    ASSERT_TRUE(client.waitSent());
    // The last one delivered: the bridge has its copy at about the same time (the test holds
    // after the fix whenever it lets go; before it, only the inbox's bound kept the stop out).
    ASSERT_TRUE(last.waitFor("cab/3/direction", "STOP"));
    release.set_value();

    const std::vector<std::string> expected{"element 7", "go", "stop", "halt 4 0", "halt 3 0"};
    EXPECT_EQ(line.wait(expected.size()), expected);

    std::promise<void> closed;
    boost::asio::post(loop, [&] { bridge->close([&] { closed.set_value(); }); });
    EXPECT_EQ(closed.get_future().wait_for(kHangGuard), std::future_status::ready);
    boost::asio::post(loop, [&] {
        bridge.reset();
        work.reset();
    });
    thread.join();
    EXPECT_EQ(line.wait(expected.size()), expected);  // and nothing after
}
