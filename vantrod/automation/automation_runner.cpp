/*
 * Keeps one entry for each automation in the layout file and runs its script while the line and
 * the power allow it. A start checks those conditions, reads the file, builds a Script whose
 * callbacks lead back to the entry, and runs it. Whether a run is stopped or fails, finish sets
 * the status, leaves the old script to the loop for destruction and tells the listeners. Model
 * events arrive in layoutChanged, line events in lineChanged; they stop the running scripts or,
 * for a contact, pass the change on to them.
 */
#include "automation/automation_runner.h"

#include "log.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrod::automation {

namespace {

// The script's text, read at each start; false with *error ("FILE: reason").
bool readScript(const std::string &path, const std::string &file, std::string *text, std::string *error)
{
    // O_NONBLOCK keeps the open from hanging the loop's thread on a FIFO without a writer; the
    // check on the opened descriptor then turns such a file away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = file + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = file + ": not a regular file";
        ::close(fd);
        return false;
    }
    text->clear();
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = file + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        text->append(buf, static_cast<size_t>(n));
        // Checked after each append, so the text overruns the limit by at most one buffer before
        // the file is refused: 1048576 bytes pass, 1048577 do not.
        if (text->size() > AutomationRunner::kMaxScriptBytes) {
            *error = file + ": longer than " + std::to_string(AutomationRunner::kMaxScriptBytes) + " bytes";
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

} // namespace

AutomationRunner::AutomationRunner(boost::asio::io_context &loop, LayoutModel &model,
                                   std::function<LineReading()> line, Script::Limits limits,
                                   std::chrono::milliseconds logPeriod)
    : loop_(loop), model_(model), line_(std::move(line)), limits_(limits), asked_(loop, logPeriod)
{
    // Each entry has its own heap block, so the pointers that start puts into a script's callbacks
    // stay valid.
    for (const LayoutFile::Automation &a : model_.layout().automations) {
        auto entry = std::make_unique<Entry>();
        entry->status.name = a.name;
        entry->status.file = a.file;
        entry->status.autostart = a.autostart;
        entry->path = a.path;
        entries_.push_back(std::move(entry));
    }
    // Comes last because layoutChanged walks entries_, which must be complete by then.
    model_.subscribe(this);
}

AutomationRunner::~AutomationRunner()
{
    model_.unsubscribe(this);
}

void AutomationRunner::log(const Entry &entry, const std::string &text) const
{
    logLine("automation " + entry.status.name + ": " + text);
}

void AutomationRunner::logAsked(const Entry &entry, bool asked, const std::string &text)
{
    if (asked)
        asked_.note(entry.status.name, StartStopLog::Kind::Asked, text);
    else
        log(entry, text);
}

void AutomationRunner::logEnded(const Entry &entry, const std::string &error)
{
    if (entry.asked)
        asked_.note(entry.status.name, StartStopLog::Kind::Ended, "ended: " + error);
    else
        log(entry, "ended: " + error);
}

bool AutomationRunner::lineUp() const
{
    // The flag holds from a loss until LineChange::Back and overrides the reading. Without it, a
    // keeper that is down but starting still counts as up.
    if (lineLost_)
        return false;
    const LineReading r = line_();
    return !r.keeper.down || r.keeper.starting;
}

std::string AutomationRunner::unsafe() const
{
    if (ending_)
        return "the daemon is stopping";
    if (!lineUp())
        return "the line is down";
    // power() may also be unknown; that does not equal false, so it does not refuse a start.
    if (model_.power() == false)
        return "the power is off";
    return "";
}

void AutomationRunner::begin()
{
    // The answers are dropped, so one refused start does not hold up the entries after it.
    for (auto &entry : entries_)
        if (entry->status.autostart)
            start(*entry, "the daemon (autostart)", false);
}

void AutomationRunner::lineChanged(LineChange change)
{
    if (change == LineChange::Back) {
        lineLost_ = false;
        return;
    }
    // Set before the stops: a listener that answers one with a new start is then refused by
    // unsafe.
    lineLost_ = true;
    stopAll("the line", "the line went down");
}

void AutomationRunner::end()
{
    stopAll("the daemon", "the daemon is stopping");
    ending_ = true;
    asked_.flush();
}

void AutomationRunner::layoutChanged(const LayoutModel::Change &change)
{
    if (change.group == LayoutModel::Group::Power) {
        // Power known to be off and power no longer known both stop the scripts; the second is put
        // down to the line.
        if (model_.power() == false)
            stopAll("the power", "the power went off");
        else if (!model_.power())
            stopAll("the line", "the line went down");
        return;
    }
    if (change.group != LayoutModel::Group::Contact || !model_.validContact(change.id))
        return;
    const bool set = model_.contact(change.id);
    // A handler may fail in contactChanged and have its entry finished. The pointer s survives
    // that, because finish leaves the destruction to a later turn of the loop.
    for (size_t i = 0; i < entries_.size(); ++i)
        if (Script *s = entries_[i]->script.get())
            s->contactChanged(change.id, set);
}

AutomationRunner::Entry *AutomationRunner::find(const std::string &name)
{
    for (auto &entry : entries_)
        if (entry->status.name == name)
            return entry.get();
    return nullptr;
}

std::vector<AutomationStatus> AutomationRunner::list() const
{
    std::vector<AutomationStatus> out;
    for (const auto &entry : entries_)
        out.push_back(entry->status);
    return out;
}

Automations::Answer AutomationRunner::start(const std::string &name, const std::string &who)
{
    Entry *entry = find(name);
    if (entry == nullptr)
        return {Answer::Outcome::Unknown, "no automation is named " + name};
    return start(*entry, who, true);
}

Automations::Answer AutomationRunner::start(Entry &found, const std::string &who, bool asked)
{
    Entry *entry = &found;
    if (entry->status.state == AutomationStatus::State::Running)
        return {Answer::Outcome::Done, "already running"};
    // A refusal here leaves the status as it was, whereas an unreadable script below moves the
    // entry to Ended with the reason.
    if (const std::string why = unsafe(); !why.empty()) {
        logAsked(*entry, asked, "not started (asked by " + who + "): " + why);
        return {Answer::Outcome::Refused, why};
    }
    std::string text, error;
    if (!readScript(entry->path, entry->status.file, &text, &error)) {
        logAsked(*entry, asked, "not started (asked by " + who + "): " + error);
        finish(*entry, AutomationStatus::State::Ended, error);
        return {Answer::Outcome::Refused, error};
    }
    Entry *self = entry;
    // The callbacks hold bare pointers to the runner and the entry, so both must outlive the
    // script. The failure callback calls finish while the failing script may still be on the call
    // stack.
    Script::Host host{loop_, model_, [this] { return lineUp(); },
                      [this, self](const std::string &line) { log(*self, line); },
                      [this, self](const std::string &failure) {
                          logEnded(*self, failure);
                          finish(*self, AutomationStatus::State::Ended, failure);
                      }};
    entry->script = std::make_unique<Script>(std::move(host), entry->status.file, entry->status.name, limits_);
    logAsked(*entry, asked, "started by " + who);
    // Set before the script runs, since logEnded reads it if begin fails.
    entry->asked = asked;
    entry->status.state = AutomationStatus::State::Running;
    entry->status.error.clear();
    // Listeners have not been told of Running yet, so a script that fails in begin is reported to
    // them as Ended straight away.
    if (!entry->script->begin(text, &error)) {
        logEnded(*entry, error);
        finish(*entry, AutomationStatus::State::Ended, error);
        return {Answer::Outcome::Refused, error};
    }
    changed(entry->status);
    return {Answer::Outcome::Done, ""};
}

Automations::Answer AutomationRunner::stop(const std::string &name, const std::string &who)
{
    Entry *entry = find(name);
    if (entry == nullptr)
        return {Answer::Outcome::Unknown, "no automation is named " + name};
    if (entry->status.state != AutomationStatus::State::Running)
        return {Answer::Outcome::Done, "not running"};
    // Logged as asked for even if the daemon started the run; entry.asked matters to logEnded
    // alone.
    logAsked(*entry, true, "stopped by " + who);
    finish(*entry, AutomationStatus::State::Stopped, "");
    return {Answer::Outcome::Done, ""};
}

void AutomationRunner::stopAll(const std::string &who, const std::string &why)
{
    for (auto &entry : entries_)
        if (entry->status.state == AutomationStatus::State::Running) {
            // Goes straight to the log, past asked_. The same text stays in the status, such as
            // "stopped by the power: the power went off".
            log(*entry, "stopped by " + who + ": " + why);
            finish(*entry, AutomationStatus::State::Stopped, "stopped by " + who + ": " + why);
        }
}

void AutomationRunner::finish(Entry &entry, AutomationStatus::State state, const std::string &error)
{
    // Moving the script out empties the slot before the listeners are told, so one of them may
    // start the automation again at once.
    if (entry.script) {
        entry.script->stop();
        // Not now: this may be inside one of its calls. Its finalizers reach nothing.
        std::shared_ptr<Script> old(std::move(entry.script));
        boost::asio::post(loop_, [old] {});
    }
    // Starting twice with the same missing file reports Ended once: the second time state and
    // error are unchanged.
    const bool same = entry.status.state == state && entry.status.error == error;
    entry.status.state = state;
    entry.status.error = error;
    if (!same)
        changed(entry.status);
}

void AutomationRunner::changed(const AutomationStatus &status)
{
    // Copies: a listener may subscribe or unsubscribe meanwhile.
    const std::vector<Automations::Listener *> listeners = listeners_;
    // The second lookup skips a listener that an earlier one removed during this round, as its
    // object may be gone. One added meanwhile hears of the next change.
    for (Automations::Listener *l : listeners)
        if (std::find(listeners_.begin(), listeners_.end(), l) != listeners_.end())
            l->automationChanged(status);
}

void AutomationRunner::subscribe(Automations::Listener *listener)
{
    // A second subscription is ignored, so a listener is called once per change.
    if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end())
        listeners_.push_back(listener);
}

void AutomationRunner::unsubscribe(Automations::Listener *listener)
{
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

} // namespace vantrod::automation
