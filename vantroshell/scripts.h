// Scripts and the history: load, save and list, and the running script's lines.
#ifndef VANTROSHELL_SCRIPTS_H
#define VANTROSHELL_SCRIPTS_H

#include <cstddef>
#include <cstdio>
#include <string>

namespace vantroshell {

struct Session;
class Words;

constexpr size_t scriptNameSize = 255;

// The running script: its file is open exactly while it runs.
struct Script {
    FILE *file = nullptr;
    bool good = true;           // false once its end or a read error was met
    std::string name;           // as given to load
    unsigned long lineNumber = 0;
    std::string line;           // the line read last, for the message of a Ctrl+C
};

void closeScript(Script &script);
// The next line of the running script, echoed; null when none could be had.
char *readScriptLine(Script &script);

void runList(Session &session, Words &words);
void runLoad(Session &session, Words &words);
void runSave(Session &session, Words &words);

}  // namespace vantroshell

#endif
