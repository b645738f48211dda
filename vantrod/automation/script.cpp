/*
 * Turns contact changes, timers and wake-ups into runs of Lua coroutines held to a budget of
 * instructions, memory and CPU time. The main chunk, the contact handlers and the timer functions
 * start in run, which makes a coroutine and hands it to resume. A coroutine that yields after
 * suspendFor becomes an entry in waits_, and wake later passes it back to resume. While it runs,
 * the count hook and spend draw on the same budget_, which settle keeps in step with what the
 * state allocates. Errors end in fail, which stops the script before it tells anyone.
 */
#include "automation/script.h"

#include "automation/layout_api.h"
#include "automation/log_text.h"
#include "automation/sandbox.h"

#include <lua.hpp>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace vantrod::automation {

namespace {

// The count hook's period: the budget is kept in steps of it.
constexpr int kHookEvery = 1000;
// The most CPU time one run may take, whatever its instructions: one instruction can be a
// C function that works on megabytes.
constexpr std::chrono::milliseconds kRunTime{1000};

// CPU time used by the calling thread alone, so time spent waiting or preempted does not count.
// Two readings can be subtracted only when both were taken on the same thread.
std::chrono::nanoseconds threadCpuTime()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}
// Bytes allocated that count as one instruction: a string.rep or a table.concat of
// megabytes in a loop takes its time, not one instruction a call.
constexpr size_t kBytesPerInstruction = 16;
// Bytes of an error's text kept for the log and the panel.
constexpr size_t kMaxError = 300;

// Lua takes a plain function pointer here, so the Script is found through the state and not
// through a capture.
void hook(lua_State *L, lua_Debug *ar)
{
    Script::of(L)->countHook(L, ar);
}

void warn(void *ud, const char *message, int more)
{
    static_cast<Script *>(ud)->warning(message, more != 0);
}

// Runs f inside lua_pcall, so that a memory error in the host's own calls is an
// error and not a panic. f holds nothing that needs a destructor; where results is 1
// it leaves one value on the top, which stays there (nil after an error).
template <typename F>
int protectedCall(lua_State *L, F &f, int results = 0)
{
    // Neither push allocates: a C function without upvalues and a light userdata are plain values.
    // Memory can thus run out only inside lua_pcall, where it is caught.
    lua_pushcfunction(L, [](lua_State *S) -> int {
        (*static_cast<F *>(lua_touserdata(S, 1)))(S);
        // Index 1 is the pointer to f, so a top above 1 means that f left a value of its own.
        return lua_gettop(S) > 1 ? 1 : 0;
    });
    lua_pushlightuserdata(L, &f);
    const int status = lua_pcall(L, 1, results, 0);
    // The error object is dropped and the status alone tells of the failure. The nil gives a
    // caller that asked for one result the same stack depth as after a success.
    if (status != LUA_OK) {
        lua_pop(L, 1);
        if (results == 1)
            lua_pushnil(L);
    }
    return status;
}

std::string nameError(const char *kind, lua_State *L, int arg)
{
    if (lua_type(L, arg) == LUA_TSTRING)
        return std::string("no ") + kind + " is named '" + lua_tostring(L, arg) + "' in the layout file";
    return std::string("a ") + kind + " is given by its number or its name, not a " + luaL_typename(L, arg);
}

} // namespace

// Works from any coroutine of the state: Lua starts a new thread's extra space as a copy of the
// main thread's, where begin stored the pointer.
Script *Script::of(lua_State *L)
{
    return *static_cast<Script **>(lua_getextraspace(L));
}

// Opens no state: L_ stays null until begin, which is why the destructor and release test it.
Script::Script(Host host, std::string chunk, std::string name, Limits limits)
    : host_(std::move(host)), chunk_(std::move(chunk)), name_(std::move(name)), limits_(limits), cap_(limits.memory)
{
}

// Pending timers are cancelled before the state closes. Their callbacks may still come from the
// loop after the object is gone, and find alive_ expired.
Script::~Script()
{
    stop();
    // No script code runs here: a script's tables have no finalizers (see sandbox.h).
    if (L_ != nullptr)
        lua_close(L_);
}

bool Script::begin(const std::string &text, std::string *error)
{
    L_ = openSandbox(cap_, this);
    if (L_ == nullptr) {
        *error = chunk_ + ": not enough memory to start (the cap is " + std::to_string(limits_.memory) + " bytes)";
        ended_ = true;
        return false;
    }
    *static_cast<Script **>(lua_getextraspace(L_)) = this;
    lua_setwarnf(L_, warn, this);
    // Set on the main thread before any coroutine exists, since lua_newthread copies the hook and
    // its count to each new thread.
    lua_sethook(L_, hook, LUA_MASKCOUNT, kHookEvery);
    int fnRef = LUA_NOREF;
    const std::string chunkName = "=" + chunk_;
    int loadStatus = LUA_OK;
    // Leaves the load's error on the top.
    auto prepare = [&](lua_State *S) {
        openLayoutApi(S);
        loadStatus = luaL_loadbufferx(S, text.data(), text.size(), chunkName.c_str(), "t");
        if (loadStatus == LUA_OK)
            fnRef = luaL_ref(S, LUA_REGISTRYINDEX);
    };
    // Until this is cleared, fail keeps its error in beginError_ for the caller of begin and does
    // not call host_.ended.
    beginning_ = true;
    // Each of the three outcomes leaves one value to pop: nil after a memory error or a successful
    // load, the message after a failed load.
    if (protectedCall(L_, prepare, 1) != LUA_OK) {
        lua_pop(L_, 1);
        fail(chunk_ + ": not enough memory to load (the cap is " + std::to_string(limits_.memory) + " bytes)");
    } else if (loadStatus != LUA_OK) {
        // Copied into a std::string before the pop, after which Lua may free the original.
        std::string message = lua_type(L_, -1) == LUA_TSTRING ? lua_tostring(L_, -1) : "cannot load";
        if (loadStatus == LUA_ERRMEM)
            message = chunk_ + ": not enough memory to load (the cap is " + std::to_string(limits_.memory) + " bytes)";
        lua_pop(L_, 1);
        fail(message);
    } else {
        lua_pop(L_, 1);
        // The main chunk runs as a coroutine like a handler does, so it may wait or sleep too.
        // Once it is suspended its own thread keeps the function alive, and fnRef can go.
        run(fnRef, false, 0, false);
        release(fnRef);
    }
    beginning_ = false;
    if (ended_) {
        *error = beginError_;
        return false;
    }
    return true;
}

// May be called again at no cost. It does not interrupt a run that is on the stack: resume sees
// ended_ when that run yields, and drops the coroutine without an error.
void Script::stop()
{
    if (ended_ && handlers_.empty() && timers_.empty() && waits_.empty())
        return;
    ended_ = true;
    // The registry's references go with the state; the timers' handlers find the script ended.
    for (auto &[id, t] : timers_)
        t.timer->cancel();
    for (auto &[id, w] : waits_)
        if (w.timer)
            w.timer->cancel();
    handlers_.clear();
    timers_.clear();
    waits_.clear();
}

// The first error wins, and later ones are ignored. stop comes before the report, so the host
// already finds ended() true when it hears of it.
void Script::fail(std::string error)
{
    if (ended_)
        return;
    stop();
    // One line of the log (a message passed up through nested coroutines grows by a
    // position a level).
    error = logText(error, kMaxError);
    if (beginning_) {
        beginError_ = std::move(error);
        return;
    }
    host_.ended(error);
}

// A freed reference can be handed out again by the next luaL_ref. Each one must therefore be
// released once, and not used afterwards.
void Script::release(int ref)
{
    if (L_ != nullptr && ref != LUA_NOREF && ref != LUA_REFNIL)
        luaL_unref(L_, LUA_REGISTRYINDEX, ref);
}

void Script::contactChanged(int address, bool set)
{
    if (ended_)
        return;
    // The posted call holds a weak pointer, as the script may be destroyed before the loop gets to
    // it.
    if (depth_ > 0) {
        // Not inside one of its own runs: after it.
        boost::asio::post(host_.loop, [this, alive = std::weak_ptr<bool>(alive_), address, set] {
            if (alive.lock())
                contactChanged(address, set);
        });
        return;
    }
    // Copies: a handler may add or cancel handlers.
    std::vector<Handler> handlers = handlers_;
    for (const Handler &h : handlers) {
        if (ended_)
            return;
        // With set true, Edge::Set gives true == true and matches, while Edge::Cleared gives false
        // == true and does not. Edge::Both takes either change.
        const bool wanted = h.address == address && (h.edge == Edge::Both || (h.edge == Edge::Set) == set);
        // An earlier handler in this loop may have cancelled this one. Its fnRef is then released
        // and may already stand for another function, so the copy alone cannot be relied on.
        const bool still = std::any_of(handlers_.begin(), handlers_.end(), [&](const Handler &x) { return x.id == h.id; });
        if (wanted && still)
            run(h.fnRef, true, address, set);
    }
    // The ids are gathered first because wake erases from waits_ and the resumed code may add to
    // it. A wait added by a handler resumed below has a new id, so that loop does not wake it
    // again.
    std::vector<int> woken;
    for (const auto &[id, w] : waits_)
        if (w.address == address && (w.edge == Edge::Both || (w.edge == Edge::Set) == set))
            woken.push_back(id);
    for (int id : woken) {
        if (ended_)
            return;
        wake(id, true);
    }
}

// Starts fnRef in a coroutine of its own; a contact handler is called with (set, address), the
// main chunk and the timer functions with nothing.
void Script::run(int fnRef, bool hasArgs, int address, bool set)
{
    if (ended_)
        return;
    lua_State *thread = nullptr;
    int threadRef = LUA_NOREF;
    auto prepare = [&](lua_State *S) {
        thread = lua_newthread(S);
        // The registry reference is what keeps the coroutine from being collected, as a C pointer
        // does not count for Lua. It passes to resume, which releases it or moves it into a Wait.
        threadRef = luaL_ref(S, LUA_REGISTRYINDEX);
        lua_rawgeti(thread, LUA_REGISTRYINDEX, fnRef);
        if (hasArgs) {
            lua_pushboolean(thread, set);
            lua_pushinteger(thread, address);
        }
    };
    if (protectedCall(L_, prepare) != LUA_OK) {
        release(threadRef);
        fail(chunk_ + ": not enough memory (the cap is " + std::to_string(limits_.memory) + " bytes)");
        return;
    }
    resume(thread, threadRef, hasArgs ? 2 : 0);
}

// Each resume gets a full budget and a new start time, also after a wait, so a handler that loops
// with a sleep in it can go on for as long as the script lives. The values of an enclosing run are
// saved and put back, so that a nested run does not spend them.
void Script::resume(lua_State *thread, int threadRef, int nargs)
{
    lua_State *outer = current_;
    const long outerBudget = budget_;
    const auto outerStart = runStart_;
    const auto outerCpuStart = runCpuStart_;
    const bool outerTimedOut = timedOut_;
    current_ = thread;
    budget_ = limits_.instructions;
    runStart_ = std::chrono::steady_clock::now();
    runCpuStart_ = threadCpuTime();
    timedOut_ = false;
    // Discards growth from before the run, such as the making of the coroutine, so the script is
    // not charged for it. settle then sets the first growth limit: 1000000 instructions allow
    // 16000000 bytes.
    cap_.takeGrown();
    settle();
    // A request left from elsewhere must not be taken for this run's own when it yields.
    pending_.reset();
    ++depth_;
    int results = 0;
    const int status = lua_resume(thread, nullptr, nargs, &results);
    --depth_;
    current_ = outer;
    std::optional<Pending> pending = pending_;
    pending_.reset();
    // What the run allocated since its last settle is discarded here, or the enclosing run's
    // budget would pay for it.
    cap_.takeGrown();
    budget_ = outerBudget;
    runStart_ = outerStart;
    runCpuStart_ = outerCpuStart;
    timedOut_ = outerTimedOut;
    if (depth_ > 0)
        settle();
    else
        cap_.limitGrowth(static_cast<size_t>(-1));  // the daemon's own calls are not a run's
    // Clears the returned or yielded values, so that the next resume finds just the arguments that
    // wake pushes.
    if (status == LUA_OK || status == LUA_YIELD)
        lua_pop(thread, results);
    if ((status == LUA_OK || status == LUA_YIELD) && cap_.exhausted()) {
        // A memory error the script caught and came through.
        release(threadRef);
        fail(chunk_ + ": " + memoryError());
        return;
    }
    // A pcall can also hide an allocation refused by the growth limit. Such a run ends the script
    // as an exceeded budget, even though Lua reports success.
    if ((status == LUA_OK || status == LUA_YIELD) && cap_.growthRefused()) {
        release(threadRef);
        fail(where(thread) + budgetError());
        return;
    }
    if (status == LUA_OK) {
        release(threadRef);
    } else if (status == LUA_YIELD && pending && !ended_) {
        // The wait takes over threadRef, which keeps the suspended coroutine alive. Without a time
        // no timer is made, and a contact change is all that can wake it.
        const int id = nextId_++;
        Wait w{thread, threadRef, pending->address, pending->edge, nullptr};
        if (pending->time) {
            w.timer = std::make_unique<boost::asio::steady_timer>(host_.loop, *pending->time);
            w.timer->async_wait([this, alive = std::weak_ptr<bool>(alive_), id](const boost::system::error_code &ec) {
                if (!ec && alive.lock())
                    wake(id, false);
            });
        }
        waits_.emplace(id, std::move(w));
    } else if (status == LUA_YIELD) {
        // The position is read from the coroutine's stack while the reference still holds it.
        const std::string at = where(thread);
        release(threadRef);
        if (!ended_)
            fail(at + "a handler yielded to the daemon (only layout.wait and layout.sleep suspend it)");
    } else {
        const std::string text = errorText(thread, status);
        release(threadRef);
        fail(text);
    }
}

// A contact and a timeout can both be due for the same wait. The first to arrive erases the entry,
// and the second finds no id and does nothing.
void Script::wake(int waitId, bool cameTrue)
{
    auto it = waits_.find(waitId);
    if (it == waits_.end() || ended_)
        return;
    // Moved out and erased before the resume, because the handler may wait again and change
    // waits_.
    Wait w = std::move(it->second);
    waits_.erase(it);
    if (w.timer)
        w.timer->cancel();
    int nargs = 0;
    // A wait receives true when its contact came and false when its time ran out. A sleep, marked
    // by address 0, receives nothing.
    if (w.address != 0) {
        lua_pushboolean(w.thread, cameTrue);
        nargs = 1;
    }
    resume(w.thread, w.threadRef, nargs);
}

// Takes the innermost level that has a line, passing over C functions, whose currentline is -1. It
// also works after an error, as lua_resume does not unwind the failed coroutine's stack.
std::string Script::where(lua_State *thread) const
{
    lua_Debug ar;
    for (int level = 0; lua_getstack(thread, level, &ar) != 0; ++level) {
        if (lua_getinfo(thread, "Sl", &ar) != 0 && ar.currentline > 0)
            return chunk_ + ":" + std::to_string(ar.currentline) + ": ";
    }
    return chunk_ + ": ";
}

std::string Script::errorText(lua_State *thread, int status) const
{
    // Lua reports both the memory cap and the growth limit as LUA_ERRMEM, so the cap's own flags
    // decide which of the two is named.
    if (status == LUA_ERRMEM)
        return where(thread) + (cap_.growthRefused() && !cap_.exhausted() ? budgetError() : memoryError());
    std::string message;
    if (lua_type(thread, -1) == LUA_TSTRING)
        message = lua_tostring(thread, -1);
    else
        message = std::string("error object is a ") + luaL_typename(thread, -1) + " value";
    // With chunk_ "shuttle.lua", the text "shuttle.lua:3: boom" is kept as it is, and a bare
    // "boom" gets a position in front.
    if (message.compare(0, chunk_.size() + 1, chunk_ + ":") == 0)
        return message;
    return where(thread) + message;
}

std::string Script::budgetError() const
{
    return "instruction budget of " + std::to_string(limits_.instructions) + " exceeded (an endless loop?)";
}

// Growth of 32000 bytes costs 2000 instructions: from 1000000 left, 998000 remain and the new
// limit is 15968000 bytes. A budget at or below zero leaves no room to grow.
void Script::settle()
{
    budget_ -= static_cast<long>(cap_.takeGrown() / kBytesPerInstruction);
    cap_.limitGrowth(budget_ > 0 ? static_cast<size_t>(budget_) * kBytesPerInstruction : 0);
}

std::string Script::memoryError() const
{
    return "not enough memory (the cap is " + std::to_string(limits_.memory) + " bytes)";
}

void Script::countHook(lua_State *L, lua_Debug *ar)
{
    // A run that allocates nothing reaches 0 from 1000000 at the thousandth call, and 0 already
    // counts as over.
    budget_ -= kHookEvery;
    settle();
    const bool exhausted = cap_.exhausted();
    // timedOut_ stays set for the rest of the run, so an error raised again after a pcall still
    // names the time and not the instructions.
    if (!timedOut_ && overTime()) {
        timedOut_ = true;
        budget_ = 0;
    }
    if (budget_ > 0 && !exhausted && !cap_.growthRefused())
        return;
    overBudget(L, lua_getinfo(L, "Sl", ar) != 0 ? ar->currentline : 0,
               exhausted ? Over::Memory : timedOut_ ? Over::Time : Over::Instructions);
}

// A thread cannot use more CPU time than has passed on the wall clock, so a short wall time
// settles it. A run preempted for 3000 ms that used 200 ms of CPU goes on.
bool Script::overTime()
{
    if (std::chrono::steady_clock::now() - runStart_ < kRunTime)
        return false;
    return threadCpuTime() - runCpuStart_ >= kRunTime;
}

// Settles first, so that allocations since the last hook are already taken off. The result can be
// zero or negative.
long Script::instructionsLeft(lua_State *)
{
    settle();
    return budget_;
}

// Charges work done inside a C function, which the count hook does not see: for lengthCounted a
// string of 1600000 bytes costs 100000. It does not return once the budget is gone, so callers
// must hold nothing that needs a destructor.
void Script::spend(lua_State *L, long instructions)
{
    budget_ -= instructions;
    settle();
    if (budget_ > 0 && !cap_.growthRefused())
        return;
    // Where the script called it: the nearest Lua function.
    lua_Debug ar;
    // Level 0 is the C function that is running, so the search starts at its caller. If no level
    // has a line, the message goes out without one.
    int line = 0;
    for (int level = 1; line <= 0 && lua_getstack(L, level, &ar) != 0; ++level)
        if (lua_getinfo(L, "l", &ar) != 0)
            line = ar.currentline;
    overBudget(L, line, timedOut_ ? Over::Time : Over::Instructions);
}

void Script::overBudget(lua_State *L, int line, Over over)
{
    // With a count of 1, a pcall that catches this error gets no further than the next instruction
    // before countHook runs again.
    lua_sethook(L, hook, LUA_MASKCOUNT, 1);
    cap_.limitGrowth(static_cast<size_t>(-1));  // room for the message; every instruction fails from now on
    // A plain array, since lua_error can leave by a long jump that would skip a std::string's
    // destructor.
    char where[32] = "";
    if (line > 0)
        std::snprintf(where, sizeof where, ":%d", line);
    // Its own position: luaL_error's would be the caller's, or doubled.
    if (over == Over::Memory)
        lua_pushfstring(L, "%s%s: not enough memory (the cap is %d bytes)", chunk_.c_str(), where,
                        static_cast<int>(limits_.memory));
    else if (over == Over::Time)
        lua_pushfstring(L, "%s%s: a run's time of %d ms exceeded (an endless loop?)", chunk_.c_str(), where,
                        static_cast<int>(kRunTime.count()));
    else
        lua_pushfstring(L, "%s%s: instruction budget of %d exceeded (an endless loop?)", chunk_.c_str(), where,
                        static_cast<int>(limits_.instructions));
    lua_error(L);
    std::abort();  // lua_error does not return
}

void Script::warning(const char *message, bool more)
{
    // Lua delivers a warning in pieces: warn("a", "b") comes as "a" with more set and then "b"
    // without, and is logged as one line, "warning: ab".
    warningText_ += message;
    if (more)
        return;
    std::string text = std::move(warningText_);
    warningText_.clear();
    if (!text.empty() && text[0] == '@')
        return;  // a control message ("@on", "@off")
    if (!ended_)
        host_.log("warning: " + logText(text, kMaxError));
}

// count is the size before the addition. With a limit of 256, the 256th is accepted at 255 and the
// 257th refused.
bool Script::room(size_t count, const char *what, std::string *error) const
{
    if (count < limits_.handlers)
        return true;
    *error = std::string("more than ") + std::to_string(limits_.handlers) + " " + what;
    return false;
}

// Timers and contact handlers draw their ids from the same counter, so cancel can tell from the id
// alone which one is meant.
bool Script::onContact(int address, Edge edge, int fnRef, int *id, std::string *error)
{
    if (!room(handlers_.size(), "contact handlers", error))
        return false;
    *id = nextId_++;
    handlers_.push_back(Handler{*id, address, edge, fnRef});
    return true;
}

bool Script::addTimer(std::chrono::milliseconds delay, bool repeat, int fnRef, int *id, std::string *error)
{
    if (!room(timers_.size(), "timers", error))
        return false;
    *id = nextId_++;
    Timer t{std::make_unique<boost::asio::steady_timer>(host_.loop, delay), delay, repeat, fnRef};
    timers_.emplace(*id, std::move(t));
    // The entry must be in timers_ by now, because arm looks it up by id.
    arm(*id);
    return true;
}

void Script::arm(int id)
{
    timers_.at(id).timer->async_wait([this, alive = std::weak_ptr<bool>(alive_), id](const boost::system::error_code &ec) {
        // The order matters: ended_ is a member, and may be read only after alive has shown that
        // the script still exists.
        if (ec || !alive.lock() || ended_)
            return;
        auto it = timers_.find(id);
        if (it == timers_.end())
            return;
        // Copied out because the run below may cancel this timer, which would leave the iterator
        // dangling.
        const int fnRef = it->second.fnRef;
        const bool repeat = it->second.repeat;
        if (repeat) {
            // The next multiple of the interval after now: a loop held past several runs
            // gives one late run, not a burst of the missed ones.
            boost::asio::steady_timer &timer = *it->second.timer;
            const auto interval = it->second.interval;
            // With an interval of 100 ms, an expiry at 1000 and now at 1350, next is first 1100,
            // then 1100 + 200 + 100 = 1400.
            auto next = timer.expiry() + interval;
            if (const auto now = boost::asio::steady_timer::clock_type::now(); next <= now)
                next += (now - next) / interval * interval + interval;
            timer.expires_at(next);
            // Armed again before the run, so that the function can cancel its own timer from
            // inside.
            arm(id);
        } else {
            // Erased before the run, so a cancel of this id from inside finds nothing and the
            // release below stays the only one.
            timers_.erase(it);
        }
        run(fnRef, false, 0, false);
        if (!repeat)
            release(fnRef);  // a repeating one's goes with its cancel
    });
}

bool Script::cancel(int id)
{
    if (auto it = timers_.find(id); it != timers_.end()) {
        it->second.timer->cancel();
        const int fnRef = it->second.fnRef;
        timers_.erase(it);
        // A run of it keeps the function on its own stack.
        release(fnRef);
        return true;
    }
    auto it = std::find_if(handlers_.begin(), handlers_.end(), [id](const Handler &h) { return h.id == id; });
    if (it == handlers_.end())
        return false;
    const int fnRef = it->fnRef;
    handlers_.erase(it);
    release(fnRef);
    return true;
}

bool Script::suspendFor(lua_State *L, int address, Edge edge, std::optional<std::chrono::milliseconds> timeout,
                        std::string *error)
{
    // A yield from a coroutine the script made itself would return to the script's own
    // coroutine.resume and not to resume here, leaving the request unanswered.
    if (L != current_) {
        *error = "layout.wait suspends a handler, not a coroutine of the script's own";
        return false;
    }
    if (!room(waits_.size(), "waiting handlers", error))
        return false;
    // Just a note of the request: resume turns it into a Wait once the caller has yielded.
    pending_ = Pending{address, edge, timeout};
    return true;
}

bool Script::suspendFor(lua_State *L, std::chrono::milliseconds sleep, std::string *error)
{
    if (L != current_) {
        *error = "layout.sleep suspends a handler, not a coroutine of the script's own";
        return false;
    }
    if (!room(waits_.size(), "waiting handlers", error))
        return false;
    // Address 0 marks a sleep, and the time is what wakes it.
    pending_ = Pending{0, Edge::Both, sleep};
    return true;
}

std::string Script::refusal(const std::string &what) const
{
    if (!host_.lineUp())
        return what + ": refused: the line is down";
    return what + (host_.model.lastRefusalBusy() ? ": refused: the line's queue is full"
                                                 : ": refused: the line takes no commands");
}

bool Script::resolveTrain(lua_State *L, int arg, int *id, std::string *error) const
{
    if (lua_isinteger(L, arg)) {
        const lua_Integer n = lua_tointeger(L, arg);
        // The comparison catches numbers that do not fit an int: 4294967297 would be cut to 1 and
        // pass as a valid train.
        if (!LayoutModel::validTrain(static_cast<int>(n)) || n != static_cast<int>(n)) {
            *error = "a train's number must be 1-" + std::to_string(LayoutModel::kTrains);
            return false;
        }
        *id = static_cast<int>(n);
        return true;
    }
    // A string is looked up as a name even if it looks like a number, as lua_isinteger is false
    // for "12". Where two trains share a name, the first in the layout wins.
    if (lua_type(L, arg) == LUA_TSTRING)
        for (const LayoutFile::Train &t : host_.model.layout().trains)
            if (t.name == lua_tostring(L, arg)) {
                *id = t.id;
                return true;
            }
    *error = nameError("train", L, arg);
    return false;
}

bool Script::resolveElement(lua_State *L, int arg, int *id, std::string *error) const
{
    if (lua_isinteger(L, arg)) {
        const lua_Integer n = lua_tointeger(L, arg);
        if (!LayoutModel::validElement(static_cast<int>(n)) || n != static_cast<int>(n)) {
            *error = "an element's number must be 1-" + std::to_string(LayoutModel::kElements);
            return false;
        }
        *id = static_cast<int>(n);
        return true;
    }
    if (lua_type(L, arg) == LUA_TSTRING)
        for (const LayoutFile::Element &e : host_.model.layout().elements)
            if (e.name == lua_tostring(L, arg)) {
                *id = e.id;
                return true;
            }
    *error = nameError("element", L, arg);
    return false;
}

bool Script::resolveContact(lua_State *L, int arg, int *address, std::string *error) const
{
    if (lua_isinteger(L, arg)) {
        const lua_Integer n = lua_tointeger(L, arg);
        // The narrowing is checked first here, so the model is asked only about the number the
        // script really gave.
        if (n != static_cast<int>(n) || !host_.model.validContact(static_cast<int>(n))) {
            *error = "a contact's address must be 1-" + std::to_string(host_.model.contactCount());
            return false;
        }
        *address = static_cast<int>(n);
        return true;
    }
    if (lua_type(L, arg) == LUA_TSTRING)
        for (const LayoutFile::Contact &c : host_.model.layout().contacts)
            if (c.name == lua_tostring(L, arg) && host_.model.validContact(c.address)) {
                *address = c.address;
                return true;
            }
    *error = nameError("contact", L, arg);
    return false;
}

} // namespace vantrod::automation
