// The bridge in-process with a topic set that asks for the whole state again on a peer's
// birth message, as Home Assistant's discovery does: retained or not, the state goes out again.
#include "broker.h"
#include "hang_guard.h"
#include "mqtt/mqtt_bridge.h"
#include "mqtt_peer.h"
#include "taking_line.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace vantro::test;
namespace mq = vantrod::mqtt;

namespace {

// One retained message as the whole state; "birth" with "online" asks for it again.
class BirthShape : public mq::TopicShape {
public:
    std::vector<std::string> subscriptions() const override { return {"birth"}; }
    std::vector<mq::Message> wholeState(const vantrod::LayoutModel &, const mq::LineState &) const override
    {
        return {{"shape/config", "config " + std::to_string(++sent_)}};
    }
    std::vector<mq::Message> changed(const vantrod::LayoutModel &, const vantrod::LayoutModel::Change &) const override
    {
        return {};
    }
    std::vector<mq::Message> lineChanged(const mq::LineState &) const override { return {}; }
    mq::Parsed parse(const vantrod::LayoutModel &, const std::string &topic, const std::string &payload) const override
    {
        mq::Parsed p;
        if (topic == "birth" && payload == "online")
            p.outcome = mq::Parsed::Outcome::Republish;
        return p;
    }

private:
    mutable int sent_ = 0;
};

} // namespace

TEST(MqttBridgeSeam, ABirthMessageRepublishesTheWholeStateRetainedOrNot)
{
    Broker broker;
    MqttPeer peer(broker.port(), "shape/config");
    peer.publish("birth", "online", true);  // stored: replayed with the retain flag at subscribe
    TakingLine line;
    vantrod::LayoutModel model(line, 1);
    boost::asio::io_context loop(1);
    auto work = boost::asio::make_work_guard(loop);
    std::vector<std::unique_ptr<mq::TopicShape>> shapes;
    shapes.push_back(std::make_unique<BirthShape>());
    mq::MqttBridge::Settings settings;
    settings.client.host = "127.0.0.1";
    settings.client.port = broker.port();
    settings.client.clientId = "seam-test";
    settings.broker = "127.0.0.1:" + std::to_string(broker.port());
    settings.status = "shape/status";
    auto bridge = std::make_unique<mq::MqttBridge>(loop, model, std::move(shapes), settings,
                                                   [] { return mq::LineState{true, ""}; });
    boost::asio::post(loop, [&] { bridge->start(); });
    std::thread thread([&] { loop.run(); });

    // The connect's whole state, then the retained birth's.
    EXPECT_TRUE(peer.waitFor("shape/config", "config 2"));
    peer.publish("birth", "offline");
    peer.publish("birth", "online");
    EXPECT_TRUE(peer.waitFor("shape/config", "config 3"));

    std::promise<void> closed;
    boost::asio::post(loop, [&] { bridge->close([&] { closed.set_value(); }); });
    EXPECT_EQ(closed.get_future().wait_for(kHangGuard), std::future_status::ready);
    boost::asio::post(loop, [&] {
        bridge.reset();
        work.reset();
    });
    thread.join();
    MqttPeer after(broker.port(), "shape/status");
    EXPECT_TRUE(after.waitFor("shape/status", "offline"));
}
