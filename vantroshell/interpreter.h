// The interpreter: lines from the prompt or the running script, split into words and
// run through the command table.
#ifndef VANTROSHELL_INTERPRETER_H
#define VANTROSHELL_INTERPRETER_H

#include "scripts.h"

namespace vantroshell {

struct ShellCommand;

// State of the main loop that lives for the whole run.
struct Session {
    Script script;
    char lastScriptName[scriptNameSize] = {};
    bool done = false;
};

// The words of a line, split in place at runs of spaces: the command word, then its
// arguments one by one as the command takes them.
class Words {
public:
    Words(char *line);
    char *command() const { return command_; }
    // Puts the command whose arguments are taken.
    void forCommand(const ShellCommand &command) { entry_ = &command; }
    // The next argument; null when there is none or the command takes no more. One
    // missing below the command's minimum is told (the missing-argument message).
    char *next();

private:
    char *command_ = nullptr;
    char *rest_ = nullptr;
    const ShellCommand *entry_ = nullptr;
    int taken_ = 0;
};

// "to few arguments for " and the command word.
void missingArgument(const Words &words);

char *stripwhite(char *line);
// Runs one stripped, non-empty line.
void execute(Session &session, char *text);
// The next line: from the running script (echoed), else from the prompt; null at the
// end of input.
char *nextLine(Session &session);
// The main loop, until exit or the end of input.
void runShell();

}  // namespace vantroshell

#endif
