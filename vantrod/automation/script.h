// One automation while it runs: its Lua state, and the handlers, timers and waits
// it set up. Every handler runs as a coroutine of its own with an instruction
// budget; layout.wait and layout.sleep suspend it until its contact or its time
// comes. The first error ends the script: from then on none of its code runs and
// its timers are cancelled; the state is closed with the object. On the loop's
// thread only.
#ifndef VANTROD_AUTOMATION_SCRIPT_H
#define VANTROD_AUTOMATION_SCRIPT_H

#include "automation/memory_cap.h"
#include "automation/pattern_functions.h"
#include "layout/layout_model.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct lua_State;
struct lua_Debug;

namespace vantrod::automation {

class Script : private InstructionBudget {
public:
    struct Limits {
        size_t memory = 8u << 20;         // bytes the state may hold
        long instructions = 1000000;      // Lua instructions for one run of a handler
        size_t handlers = 256;            // contact handlers, timers and waits, each
    };
    // What the script reaches of the daemon.
    struct Host {
        boost::asio::io_context &loop;
        LayoutModel &model;
        std::function<bool()> lineUp;
        std::function<void(const std::string &)> log;        // the script's own lines
        std::function<void(const std::string &error)> ended;  // once, after the run that failed
    };

    // chunk: the name errors carry ("shuttle.lua" gives "shuttle.lua:3: ...").
    Script(Host host, std::string chunk, std::string name, Limits limits);
    ~Script();
    Script(const Script &) = delete;
    Script &operator=(const Script &) = delete;

    // Loads the text and runs its main chunk; false with *error where it ended there
    // (Host::ended is not called for that).
    bool begin(const std::string &text, std::string *error);
    // Ends it without an error: nothing of it runs from now on.
    void stop();
    bool ended() const { return ended_; }
    // Past its memory cap: it ends, whether or not a pcall caught the error.
    bool exhausted() const { return cap_.exhausted(); }
    // Past its instruction budget by what it allocated: it ends, whether or not a pcall
    // caught the refusal.
    bool overBudget() const { return cap_.growthRefused(); }
    std::string budgetError() const;
    std::string memoryError() const;
    // A contact changed on the layout.
    void contactChanged(int address, bool set);

    // For the layout table's functions (layout_api.cpp). Each fills *error (a sentence
    // without the position) and returns false where it cannot.
    enum class Edge { Both, Set, Cleared };
    bool resolveTrain(lua_State *L, int arg, int *id, std::string *error) const;
    bool resolveElement(lua_State *L, int arg, int *id, std::string *error) const;
    bool resolveContact(lua_State *L, int arg, int *address, std::string *error) const;
    LayoutModel &model() { return host_.model; }
    bool lineUp() const { return host_.lineUp(); }
    const std::string &name() const { return name_; }
    void log(const std::string &text) { host_.log(text); }
    // The refusal of a command as the script's error.
    std::string refusal(const std::string &what) const;
    // fnRef: a function anchored in the registry; the id cancels it.
    bool onContact(int address, Edge edge, int fnRef, int *id, std::string *error);
    bool addTimer(std::chrono::milliseconds delay, bool repeat, int fnRef, int *id, std::string *error);
    bool cancel(int id);
    // Suspends the running handler (true where it may: it is one of the daemon's
    // coroutines); the caller then yields.
    bool suspendFor(lua_State *L, int address, Edge edge, std::optional<std::chrono::milliseconds> timeout,
                    std::string *error);
    bool suspendFor(lua_State *L, std::chrono::milliseconds sleep, std::string *error);

    // The count hook's, and the warning function's (the script's warn()).
    void countHook(lua_State *L, lua_Debug *ar);
    void warning(const char *message, bool more);

    static Script *of(lua_State *L);

private:
    // The pattern functions' share of the running handler's budget.
    long instructionsLeft(lua_State *L) override;
    void spend(lua_State *L, long instructions) override;
    // Ends the running coroutine with the budget's error: this instruction and every
    // one after it, so that no pcall holds it. line: where it was, 0 not known.
    enum class Over { Instructions, Memory, Time };
    [[noreturn]] void overBudget(lua_State *L, int line, Over over);
    // True once the run has taken more than kRunTime of this thread's CPU: a check of
    // the wall clock first, the thread's CPU clock (a system call) only past it.
    bool overTime();
    // Takes what the state grew by off the budget, and limits its growth to the rest.
    void settle();

    struct Handler {
        int id;
        int address;
        Edge edge;
        int fnRef;
    };
    struct Timer {
        std::unique_ptr<boost::asio::steady_timer> timer;
        std::chrono::milliseconds interval;
        bool repeat;
        int fnRef;
    };
    struct Wait {
        lua_State *thread;
        int threadRef;
        int address;  // 0: a sleep
        Edge edge;
        std::unique_ptr<boost::asio::steady_timer> timer;  // the timeout or the sleep
    };
    struct Pending {
        int address;
        Edge edge;
        std::optional<std::chrono::milliseconds> time;
    };

    // A handler's run in a new coroutine: fnRef with args pushed by push.
    void run(int fnRef, bool hasArgs, int address, bool set);
    // Resumes thread (anchored at threadRef) with nargs on its stack.
    void resume(lua_State *thread, int threadRef, int nargs);
    void wake(int waitId, bool cameTrue);
    void arm(int id);
    void fail(std::string error);
    // "FILE:line: message" from a failed coroutine.
    std::string errorText(lua_State *thread, int status) const;
    std::string where(lua_State *thread) const;
    void release(int ref);
    bool room(size_t count, const char *what, std::string *error) const;

    Host host_;
    std::string chunk_, name_;
    Limits limits_;
    MemoryCap cap_;
    lua_State *L_ = nullptr;
    bool ended_ = false;
    bool beginning_ = false;
    std::string beginError_;
    int depth_ = 0;                    // runs on the stack
    lua_State *current_ = nullptr;     // the run's own coroutine
    long budget_ = 0;                  // instructions left in the run
    // The run's start, for the backstop on C functions that take long for one
    // instruction (comparing megabytes, say); and whether it has struck.
    std::chrono::steady_clock::time_point runStart_{};
    std::chrono::nanoseconds runCpuStart_{0};
    bool timedOut_ = false;
    std::optional<Pending> pending_;   // asked for by the run that yields
    std::string warningText_;          // a warning's pieces so far
    // The timers' and posted handlers' check that the script still exists.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    int nextId_ = 1;
    std::vector<Handler> handlers_;
    std::map<int, Timer> timers_;
    std::map<int, Wait> waits_;
};

} // namespace vantrod::automation

#endif
