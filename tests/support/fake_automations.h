// Automations as the front ends see them, without scripts: a list whose states change as
// they are started and stopped (or refused, where a reason is set), with every request
// kept and every change told. Used on the loop's thread only, like the real ones.
#ifndef VANTRO_TEST_FAKE_AUTOMATIONS_H
#define VANTRO_TEST_FAKE_AUTOMATIONS_H

#include "automation/automations.h"

#include <algorithm>
#include <string>
#include <vector>

namespace vantro::test {

class FakeAutomations : public vantrod::Automations {
public:
    using Status = vantrod::AutomationStatus;

    explicit FakeAutomations(std::vector<Status> list) : list_(std::move(list)) {}

    struct Request {
        std::string what;  // "start" or "stop"
        std::string name;
        std::string who;
    };
    const std::vector<Request> &requests() const { return requests_; }
    // Every start refused with this reason while it is not empty.
    std::string refuseStarts;

    // A change from inside, as a script's error or the line makes it.
    void change(const std::string &name, Status::State state, const std::string &error)
    {
        for (Status &s : list_)
            if (s.name == name) {
                s.state = state;
                s.error = error;
                tell(s);
            }
    }

    std::vector<Status> list() const override { return list_; }
    Answer start(const std::string &name, const std::string &who) override
    {
        requests_.push_back({"start", name, who});
        Status *s = find(name);
        if (s == nullptr)
            return {Answer::Outcome::Unknown, "no automation named " + name};
        if (!refuseStarts.empty())
            return {Answer::Outcome::Refused, refuseStarts};
        if (s->state == Status::State::Running)
            return {Answer::Outcome::Done, "already running"};
        s->state = Status::State::Running;
        s->error.clear();
        tell(*s);
        return {Answer::Outcome::Done, ""};
    }
    Answer stop(const std::string &name, const std::string &who) override
    {
        requests_.push_back({"stop", name, who});
        Status *s = find(name);
        if (s == nullptr)
            return {Answer::Outcome::Unknown, "no automation named " + name};
        if (s->state != Status::State::Running)
            return {Answer::Outcome::Done, "not running"};
        s->state = Status::State::Stopped;
        s->error = "stopped by " + who;
        tell(*s);
        return {Answer::Outcome::Done, ""};
    }
    void subscribe(Listener *listener) override { listeners_.push_back(listener); }
    void unsubscribe(Listener *listener) override
    {
        listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
    }
    size_t listeners() const { return listeners_.size(); }

private:
    Status *find(const std::string &name)
    {
        for (Status &s : list_)
            if (s.name == name)
                return &s;
        return nullptr;
    }
    void tell(const Status &s)
    {
        const std::vector<Listener *> now = listeners_;
        for (Listener *l : now)
            l->automationChanged(s);
    }

    std::vector<Status> list_;
    std::vector<Request> requests_;
    std::vector<Listener *> listeners_;
};

} // namespace vantro::test

#endif
