/*
 * Holds the table of shell commands and the handlers it points to. findCommand looks a word up,
 * and runCommand hands the remaining words to the matching handler, which takes its arguments
 * through Words::next. Handlers that queue layout commands go through the send functions, which
 * count their calls in layoutCalls; runCommand clears that count beforehand and reads it
 * afterwards to warn about a line that is down. The table also fills the global list of names for
 * completion, and quit waits for the queue before it closes the engine.
 */
#include "commands.h"

#include "config.h"
#include "help.h"
#include "interpreter.h"
#include "layout.h"
#include "numbers.h"
#include "scripts.h"
#include "terminal.h"
#include "waitfor.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <iterator>

namespace vantroshell {

namespace {

// Calls into the layout that queue commands, counted per shell command.
int layoutCalls = 0;

// Each send function counts before it forwards. A direct call to layout() from a handler would
// leave layoutCalls at 0, and runCommand would then not warn when the line is down.
void sendTrain(int id, int speed, bool function, int priority)
{
    ++layoutCalls;
    layout().setTrain(id, speed, function, priority);
}

void sendDirection(int id, bool function, int priority)
{
    ++layoutCalls;
    layout().changeTrainDirection(id, function, priority);
}

void sendElement(int id, bool straight, int priority)
{
    ++layoutCalls;
    layout().setElement(id, straight, priority);
}

void sendStop(int priority)
{
    ++layoutCalls;
    layout().stop(priority);
}

void sendGo(int priority)
{
    ++layoutCalls;
    layout().go(priority);
}

// Queues speed 0 for the free train after the command just queued. An id of 0 means that none is
// configured and queues nothing.
void freeTrainStop()
{
    if (config.freeTrainID != 0)
        sendTrain(config.freeTrainID, 0, false, 0);
}

bool validTrain(int id)
{
    if (id >= 1 && id <= 80)
        return true;
    std::cerr << "invalid train id: " << id << std::endl;
    return false;
}

// The number of words chooses the case. "settrain" alone stops all trains, "settrain 12" queues
// speed 0 with the function off, and "settrain 12 14" queues speed 14 with the function on and
// priority 0.
void runSettrain(Session &, Words &words)
{
    const char *idWord = words.next();
    if (!idWord) {
        stopAllTrains();
        return;
    }
    int id = readNumber(idWord);
    if (!validTrain(id))
        return;
    const char *speedWord = words.next();
    if (!speedWord) {
        sendTrain(id, 0, false, 0);
        freeTrainStop();
        return;
    }
    int speed = readNumber(speedWord);
    if (speed < 0 || speed > 15) {
        std::cerr << "invalid speed value: " << speed << std::endl;
        return;
    }
    const char *functionWord = words.next();
    bool function = functionWord ? readNumber(functionWord) != 0 : true;
    const char *priorityWord = functionWord ? words.next() : nullptr;
    sendTrain(id, speed, function, priorityWord ? readNumber(priorityWord) : 0);
    freeTrainStop();
}

// Here a missing function word means off, whereas settrain with a speed defaults to on:
// "changetraindirection 12" sends id 12, function false, priority 0.
void runChangetraindirection(Session &, Words &words)
{
    const char *idWord = words.next();
    if (!idWord)
        return;
    int id = readNumber(idWord);
    if (!validTrain(id))
        return;
    const char *functionWord = words.next();
    const char *priorityWord = words.next();
    sendDirection(id, functionWord && readNumber(functionWord) != 0,
                  priorityWord ? readNumber(priorityWord) : 0);
    freeTrainStop();
}

void runSetelement(Session &, Words &words)
{
    const char *idWord = words.next();
    if (!idWord)
        return;
    int id = readNumber(idWord);
    if (id < 1 || id > 48) {
        std::cerr << "invalid element id: " << id << std::endl;
        return;
    }
    const char *positionWord = words.next();
    // The table asks for two arguments, so Words::next has already told about the missing one;
    // nothing is queued.
    if (!positionWord)
        return;
    const char *priorityWord = words.next();
    sendElement(id, readNumber(positionWord) != 0, priorityWord ? readNumber(priorityWord) : 0);
}

int priorityArgument(Words &words)
{
    const char *word = words.next();
    return word ? readNumber(word) : 0;
}

void runStop(Session &, Words &words) { sendStop(priorityArgument(words)); }
void runGo(Session &, Words &words) { sendGo(priorityArgument(words)); }
void runStopalltrains(Session &, Words &) { stopAllTrains(); }
void runGetstate(Session &, Words &) { printState(); }
void runGetconfig(Session &, Words &) { printConfiguration(); }
void runHelp(Session &, Words &words) { printCommandHelp(words.next()); }
void runRem(Session &, Words &) {}

// Restarts the engine with a pause between closing and starting. Unlike quit it does not wait for
// queued commands first, and as it makes no counted layout call, runCommand adds no line warning.
void runReinit(Session &, Words &)
{
    layout().closeVantro();
    sleepFor(2000, false);
    startEngine();
    forgetLineDown();  // a restart that fails is told again
}

void runExit(Session &session, Words &)
{
    quit();
    session.done = true;
}

// Lets what was queued reach the line before the engine drops it: while the pump runs
// and takes commands, giving up after 2 s without one taken, or at Ctrl+C. Says how
// many were not sent.
void waitForQueuedCommands()
{
    constexpr int64_t idleLimit = 2000 * 1000000LL;
    _LINEHEALTH health;
    unsigned long lastWaiting = ULONG_MAX;
    int64_t lastMove = monotonicNanoseconds();
    for (;;) {
        // Past this line getLineHealth has returned 1, which the reads of health here and after
        // the loop rely on.
        if (layout().waitForSentCommands(0) == 1 || layout().getLineHealth(&health) != 1)
            return;
        if (!health.pumpRunning || interrupted.load())
            break;
        const int64_t now = monotonicNanoseconds();
        // A change in the count restarts the 2 s: if it drops from 5 to 4 after 1.5 s, the wait
        // may go on to 3.5 s.
        if (health.commandsWaiting != lastWaiting) {
            lastWaiting = health.commandsWaiting;
            lastMove = now;
        } else if (now - lastMove >= idleLimit) {
            break;
        }
        sleepFor(10, true);
    }
    const unsigned long left = health.commandsWaiting;
    if (left == 1)
        std::cerr << "1 queued command was not sent to the layout" << std::endl;
    else if (left > 1)
        std::cerr << left << " queued commands were not sent to the layout" << std::endl;
}

constexpr Alias none{nullptr, false};

// The shell's commands, in the order in which names are compared and completion offers
// them.
constexpr ShellCommand table[] = {
    {"settrain", runSettrain, 0, 4, {none, none}, offered},
    {"changetraindirection", runChangetraindirection, 1, 3, {none, none}, offered},
    {"setelement", runSetelement, 2, 3, {none, none}, offered},
    {"stop", runStop, 0, 1, {none, none}, offered},
    {"go", runGo, 0, 1, {none, none}, offered},
    {"stopalltrains", runStopalltrains, 0, 0, {none, none}, offered},
    {"getstate", runGetstate, 0, 0, {none, none}, offered},
    {"getconfig", runGetconfig, 0, 0, {none, none}, offered},
    {"list", runList, 0, 0, {none, none}, offered},
    {"load", runLoad, 0, 1, {none, none}, offered | notInScripts},
    {"save", runSave, 0, 1, {none, none}, offered | notInScripts},
    {"help", runHelp, 0, 1, {{"?", true}, none}, offered},
    {"reinit", runReinit, 0, 0, {none, none}, offered},
    {"exit", runExit, 0, 0, {{"quit", true}, {"q", false}}, offered},
    {"wait", runWait, 0, 1, {none, none}, offered | forScripts},
    {"waitfor", runWaitfor, 2, 3, {none, none}, offered | forScripts},
    {"rem", runRem, 0, anyNumber, {none, none}, offered | forScripts},
};

// The names completion offers: each command's, followed by its aliases'.
constexpr size_t offeredNames()
{
    // Must count under the same tests as completionFilled, since the result sizes the commands
    // array. The 17 commands and the aliases ? and quit make 19, as q is not offered; with the
    // null at the end the array has 20 places.
    size_t count = 0;
    for (const ShellCommand &command : table) {
        count += (command.flags & offered) ? 1 : 0;
        for (const Alias &alias : command.aliases)
            count += alias.name && alias.offered ? 1 : 0;
    }
    return count;
}

}  // namespace

}  // namespace vantroshell

// Command names offered for completion of the first word, null-terminated.
const char *commands[vantroshell::offeredNames() + 1];

namespace vantroshell {

namespace {

const bool completionFilled = [] {
    size_t at = 0;
    for (const ShellCommand &command : table) {
        if (command.flags & offered)
            commands[at++] = command.name;
        for (const Alias &alias : command.aliases)
            if (alias.name && alias.offered)
                commands[at++] = alias.name;
    }
    commands[at] = nullptr;
    return true;
}();

}  // namespace

// Compares exactly, including case. execute lowers the command word first, but the argument of
// help arrives as typed, so "help Stop" finds nothing.
bool ShellCommand::named(const char *word) const
{
    if (std::strcmp(name, word) == 0)
        return true;
    for (const Alias &alias : aliases)
        if (alias.name && std::strcmp(alias.name, word) == 0)
            return true;
    return false;
}

const ShellCommand *findCommand(const char *name)
{
    for (const ShellCommand &command : table)
        if (command.named(name))
            return &command;
    return nullptr;
}

void runCommand(const ShellCommand &command, Session &session, Words &words)
{
    if ((command.flags & notInScripts) && session.script.file) {
        std::cerr << "The " << command.name << " command is not allowed in script files."
                  << std::endl;
        return;
    }
    // The handler's calls to Words::next need the entry to know the minimum and maximum; without
    // it no limit applies and no missing argument is told.
    words.forCommand(command);
    layoutCalls = 0;
    command.handler(session, words);
    if (layoutCalls > 0 && !lineUp()) {
        tellLineDown();
        std::cerr << "warning: " << words.command()
                  << " did not reach the layout: the line is down" << std::endl;
    }
}

// With free train 80 this makes 81 calls: ids 1 to 80, then 80 once more so that the free train
// comes last.
void stopAllTrains()
{
    for (int id = 1; id <= 80; ++id)
        sendTrain(id, 0, false, 0);
    freeTrainStop();
}

void printState()
{
    // The contacts lie in one row, 16 a module; contact 3 of module 2 is at index 2 * 16 + 3 = 35.
    // With 0 modules nothing is printed.
    _SENSORSTATE state = layout().getState();
    for (unsigned long module = 0; module < config.s88count; ++module) {
        for (unsigned long contact = 0; contact < 16; ++contact)
            std::cout << (state.state[module * 16 + contact] != 0 ? '1' : '0');
        std::cout << std::endl;
    }
}

void quit()
{
    waitForQueuedCommands();
    layout().closeVantro();
    std::cout << "Bye..." << std::endl;
}

}  // namespace vantroshell
