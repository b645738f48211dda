// The command table: one entry a command drives dispatch, completion and the command
// list of help.
#ifndef VANTROSHELL_COMMANDS_H
#define VANTROSHELL_COMMANDS_H

#include <climits>
#include <cstddef>

namespace vantroshell {

struct Session;
class Words;

using CommandHandler = void (*)(Session &, Words &);

// Command flags.
enum : unsigned {
    offered = 1,        // completion offers the name
    forScripts = 2,     // shown among the commands for shellscripts in the command list
    notInScripts = 4,   // refused while a script runs
};

// Another name of a command.
struct Alias {
    const char *name;
    bool offered;  // by completion
};

constexpr int anyNumber = INT_MAX;

struct ShellCommand {
    const char *name;
    CommandHandler handler;
    int minArgs, maxArgs;  // words after the command word; words beyond the maximum are ignored
    Alias aliases[2];
    unsigned flags;

    bool named(const char *word) const;
};

// The command with this name or alias, or null.
const ShellCommand *findCommand(const char *name);
// Runs the command; tells when it sent something to a layout whose line is down.
void runCommand(const ShellCommand &command, Session &session, Words &words);

void stopAllTrains();
void printState();
// Lets what was queued reach the line, closes the engine and says "Bye...".
void quit();

}  // namespace vantroshell

#endif
