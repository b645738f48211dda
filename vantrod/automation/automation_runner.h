// The layout file's automations: each started and stopped by name, its script read
// anew at each start, and every start and stop logged with who asked (those the front
// ends ask for bounded, see StartStopLog). While the
// line is down or the power is off (a stop) none runs: the running ones are stopped
// then, and none starts again by itself. On the loop's thread only.
#ifndef VANTROD_AUTOMATION_RUNNER_H
#define VANTROD_AUTOMATION_RUNNER_H

#include "automation/automations.h"
#include "automation/script.h"
#include "automation/start_stop_log.h"
#include "front_end.h"
#include "layout/layout_model.h"
#include "line/line_reading.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vantrod::automation {

class AutomationRunner : public Automations, private LayoutModel::Listener {
public:
    static constexpr size_t kMaxScriptBytes = 1 << 20;

    // The automations of the model's layout file; line: the line's health now;
    // logPeriod: StartStopLog's.
    AutomationRunner(boost::asio::io_context &loop, LayoutModel &model, std::function<LineReading()> line,
                     Script::Limits limits = {}, std::chrono::milliseconds logPeriod = std::chrono::minutes(1));
    ~AutomationRunner() override;

    // The daemon's line is up: starts those marked autostart.
    void begin();
    void lineChanged(LineChange change);
    // The daemon stops: every automation stops, none starts again.
    void end();

    std::vector<AutomationStatus> list() const override;
    Answer start(const std::string &name, const std::string &who) override;
    Answer stop(const std::string &name, const std::string &who) override;
    void subscribe(Automations::Listener *listener) override;
    void unsubscribe(Automations::Listener *listener) override;

private:
    struct Entry {
        AutomationStatus status;
        std::string path;
        std::unique_ptr<Script> script;
        bool asked = false;  // the run was started by a front end
    };

    void layoutChanged(const LayoutModel::Change &change) override;
    Entry *find(const std::string &name);
    // asked: by a front end (its lines bounded), not by the daemon itself.
    Answer start(Entry &entry, const std::string &who, bool asked);
    void logAsked(const Entry &entry, bool asked, const std::string &text);
    void logEnded(const Entry &entry, const std::string &error);
    // Why nothing may start now, or "".
    std::string unsafe() const;
    bool lineUp() const;
    // Ends the entry's script (its state is closed after the loop's turn) and reports.
    void finish(Entry &entry, AutomationStatus::State state, const std::string &error);
    void stopAll(const std::string &who, const std::string &why);
    void changed(const AutomationStatus &status);
    void log(const Entry &entry, const std::string &text) const;

    boost::asio::io_context &loop_;
    LayoutModel &model_;
    std::function<LineReading()> line_;
    Script::Limits limits_;
    std::vector<std::unique_ptr<Entry>> entries_;
    std::vector<Automations::Listener *> listeners_;
    StartStopLog asked_;
    bool lineLost_ = false;
    bool ending_ = false;
};

} // namespace vantrod::automation

#endif
