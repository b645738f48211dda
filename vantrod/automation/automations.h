// The daemon's automations as the front ends see them: a list with each one's
// state, start and stop by name, and the changes as they happen. Used on the
// loop's thread only.
#ifndef VANTROD_AUTOMATIONS_H
#define VANTROD_AUTOMATIONS_H

#include <string>
#include <vector>

namespace vantrod {

struct AutomationStatus {
    enum class State {
        Stopped,  // never started, or stopped by someone (or by the line, the power, a stop)
        Running,
        Ended,    // ended by its own error: see error
    };
    std::string name;   // as the layout file names it
    std::string file;   // the script's path as the layout file gives it
    bool autostart = false;
    State state = State::Stopped;
    std::string error;  // "FILE:line: message" where Ended; why it stopped otherwise, or ""
};

// "stopped", "running", "ended": the texts of the JSON API and the log.
const char *stateText(AutomationStatus::State state);

class Automations {
public:
    virtual ~Automations() = default;

    struct Answer {
        enum class Outcome {
            Done,      // started, stopped, or already in that state (reason says which)
            Unknown,   // no automation of that name
            Refused,   // cannot now (the line is down, ...): reason says why
        };
        Outcome outcome;
        std::string reason;  // a sentence for the operator, "" where Done needs none
    };

    // In the layout file's order.
    virtual std::vector<AutomationStatus> list() const = 0;
    // who: the asker as the log names it ("http 192.0.2.7:51022", "withrottle Pixel (…)").
    virtual Answer start(const std::string &name, const std::string &who) = 0;
    virtual Answer stop(const std::string &name, const std::string &who) = 0;

    class Listener {
    public:
        virtual ~Listener() = default;
        // Every change of an automation's state (and error), after it happened.
        virtual void automationChanged(const AutomationStatus &status) = 0;
    };
    // As LayoutModel's: at any time, also inside automationChanged.
    virtual void subscribe(Listener *listener) = 0;
    virtual void unsubscribe(Listener *listener) = 0;
};

} // namespace vantrod

#endif
