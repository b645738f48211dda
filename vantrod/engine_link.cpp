#include "engine_link.h"

#include <vantro.h>

#include <boost/asio/post.hpp>

#include <atomic>

namespace vantrod {

namespace {

struct Target {
    boost::asio::io_context *loop;
    LayoutModel *model;
};
// Written before the engine starts and cleared after it stopped.
std::atomic<Target *> g_target{nullptr};

void contactCallback(int module, int contact, bool value)
{
    Target *target = g_target.load();
    if (target == nullptr)
        return;
    LayoutModel *model = target->model;
    boost::asio::post(*target->loop, [model, module, contact, value] {
        model->contactChanged(module, contact, value);
    });
}

} // namespace

bool VantroLine::go() { return ::go(0) == 1; }
bool VantroLine::stop() { return ::stop(1) == 1; }
bool VantroLine::setTrain(int id, int step, bool function, bool priority)
{
    return ::setTrain(id, step, function, priority ? 1 : 0) == 1;
}
bool VantroLine::reverseTrain(int id, bool function) { return ::changeTrainDirection(id, function, 0) == 1; }
bool VantroLine::setElement(int id, bool straight) { return ::setElement(id, straight, 0) == 1; }

bool startEngine(boost::asio::io_context &loop, LayoutModel &model, unsigned long modules,
                 unsigned long pollInterval, unsigned long portBase)
{
    static Target target;
    target = Target{&loop, &model};
    g_target.store(&target);
    if (initVantro(modules, contactCallback, pollInterval, portBase) == 1)
        return true;
    g_target.store(nullptr);
    return false;
}

bool drainEngine(unsigned int idleMillis)
{
    return waitForSentCommands(idleMillis) == 1;
}

void stopEngine()
{
    closeVantro();
    g_target.store(nullptr);
}

} // namespace vantrod
