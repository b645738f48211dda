/*
 * Turns an automation's state into its fixed word; a value other than Running or Ended gives
 * "stopped".
 */
#include "automation/automations.h"

namespace vantrod {

const char *stateText(AutomationStatus::State state)
{
    switch (state) {
    case AutomationStatus::State::Running:
        return "running";
    case AutomationStatus::State::Ended:
        return "ended";
    case AutomationStatus::State::Stopped:
        break;
    }
    return "stopped";
}

} // namespace vantrod
