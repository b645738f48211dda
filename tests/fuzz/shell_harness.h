// The shell's interpreter compiled into a fuzz target, with libvantro faked.
//
// The shell's source is included whole, so that its file-local functions (execute,
// nextLine, stripwhite) can be driven line by line. The fake libvantro records nothing
// beyond checking what the interpreter may pass it: train ids 1-80 (or the free train id),
// speeds 0-15, element ids 1-48. The harness keeps the run safe and quick:
//  - it works in a private directory and skips load/save names holding a '/', so files
//    are only ever written there;
//  - it skips reinit (a fixed 2 s pause);
//  - it marks every line as interrupted while it runs, so wait and waitfor return at once;
//  - it stops an input once the history holds 256 lines (save and load in turn double it).
// The shell's interpreter (vantroshell_core) in a fuzz target, with the layout faked.
//
// The fake layout records nothing beyond checking what the interpreter may pass it: train
// ids 1-80 (or the free train id), speeds 0-15, element ids 1-48. The harness keeps the
// run safe and quick:
//  - it works in a private directory and skips load/save names holding a '/', so files
//    are only ever written there;
//  - it skips reinit (a fixed 2 s pause);
//  - it marks every line as interrupted while it runs, so wait and waitfor return at once;
//  - it stops an input once the history holds 256 lines (save and load in turn double it).
#pragma once

#include <config.h>
#include <interpreter.h>
#include <layout.h>
#include <scripts.h>
#include <terminal.h>
#include <waitfor.h>

#include <readline/history.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzzshell {

using namespace vantroshell;

class CheckingLayout : public Layout {
public:
    int initVantro(unsigned long, void (*)(int, int, bool), unsigned long, unsigned long) override
    {
        return 1;
    }
    int closeVantro() override { return 1; }
    int go(int) override { return 1; }
    int stop(int) override { return 1; }
    _SENSORSTATE getState() override
    {
        _SENSORSTATE state = {};
        state.state[3] = 1;
        return state;
    }
    int setElement(int elementid, bool, int) override
    {
        if (elementid < 1 || elementid > 48)
            std::abort();
        return 1;
    }
    int setTrain(int trainid, int speed, bool, int) override
    {
        if ((trainid < 1 || trainid > 80) && trainid != config.freeTrainID)
            std::abort();
        if (speed < 0 || speed > 15)
            std::abort();
        return 1;
    }
    int changeTrainDirection(int trainid, bool, int) override
    {
        if (trainid < 1 || trainid > 80)
            std::abort();
        return 1;
    }
    int waitForSentCommands(unsigned int) override { return 1; }
    int getLineHealth(_LINEHEALTH *health) override
    {
        *health = _LINEHEALTH{};
        health->pumpRunning = true;
        return 1;
    }
    int getLineReason(char *reason, unsigned long size) override
    {
        if (reason == nullptr || size == 0)
            return 0;
        reason[0] = '\0';
        return 1;
    }
};

// The private working directory, emptied after every input.
inline const std::string &sandbox()
{
    static const std::string dir = [] {
        char name[] = "/tmp/vantro-shell-fuzz-XXXXXX";
        if (!mkdtemp(name) || chdir(name) != 0)
            std::abort();
        return std::string(name);
    }();
    return dir;
}

inline void emptySandbox()
{
    if (DIR *d = opendir(sandbox().c_str())) {
        while (dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                unlink((sandbox() + "/" + e->d_name).c_str());
        }
        closedir(d);
    }
}

// Whether the harness lets this (stripped) line through to the interpreter.
inline bool allowed(const char *text)
{
    std::string line(text);
    std::string word = line.substr(0, line.find(' '));
    for (char &c : word)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (word == "reinit")
        return false;
    if (word == "load" || word == "save")
        return line.find('/') == std::string::npos;
    return true;
}

// One line as the main loop would take it (the heap buffer stays the caller's).
inline void runLine(Session &session, char *line)
{
    char *text = stripwhite(line);
    if (*text == '\0' || !allowed(text) || history_length >= 256)
        return;
    add_history(text);
    interrupted.store(true);
    execute(session, text);
    interrupted.store(false);  // or the script would end here, as at a Ctrl+C
}

// Runs the open script to its end, as the main loop's line source does.
inline void runScript(Session &session)
{
    while (!session.done && session.script.file) {
        if (!session.script.good) {
            closeScript(session.script);
            break;
        }
        char *line = nextLine(session);
        if (!line)
            std::abort();  // the script source never hands out nothing
        runLine(session, line);
        std::free(line);
    }
    // A script that ends the shell (exit) is closed as runShell closes it.
    if (session.script.file)
        closeScript(session.script);
}

inline void startInput()
{
    static CheckingLayout checking;
    static const bool ready = (useLayout(checking), initializeWait(), true);
    (void)ready;
    sandbox();
    clear_history();
    waiting.store(false);
    interruptPosts.store(0);
}

inline void endInput()
{
    clear_history();
    emptySandbox();
}

} // namespace fuzzshell
