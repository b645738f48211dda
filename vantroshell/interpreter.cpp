/*
 * Runs the main loop: nextLine takes a line from the script or the prompt, runShell strips it and
 * adds it to the history, and execute splits it and passes it to runCommand. The words point into
 * the line itself, so the line is freed only when the next one is about to be fetched or the loop
 * has ended.
 */
#include "interpreter.h"

#include "commands.h"
#include "terminal.h"

#include <readline/history.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace vantroshell {

namespace {

void strlwr(char *text)
{
    for (; *text; ++text)
        *text = static_cast<char>(std::tolower(static_cast<unsigned char>(*text)));
}

}  // namespace

Words::Words(char *line) { command_ = strtok_r(line, " ", &rest_); }

char *Words::next()
{
    // Words beyond the maximum are left unread and untold. Below the minimum the message comes
    // from here, so handlers need only return.
    if (entry_ && taken_ >= entry_->maxArgs)
        return nullptr;
    char *word = strtok_r(nullptr, " ", &rest_);
    if (word)
        ++taken_;
    else if (entry_ && taken_ < entry_->minArgs)
        missingArgument(*this);
    return word;
}

void missingArgument(const Words &words)
{
    std::cerr << "to few arguments for " << words.command() << std::endl;
}

char *stripwhite(char *line)
{
    char *start = line;
    while (*start == ' ' || *start == '\t')
        ++start;
    if (*start == '\0')
        return start;
    char *end = start + std::strlen(start) - 1;
    while (end > start && (*end == ' ' || *end == '\t'))
        --end;
    end[1] = '\0';
    return start;
}

void execute(Session &session, char *text)
{
    Words words(text);
    // Only the command word is lowered, since the split has already ended it; arguments such as
    // file names keep their case.
    strlwr(words.command());
    if (const ShellCommand *command = findCommand(words.command()))
        runCommand(*command, session, words);
    else
        std::cerr << "unknown command: " << words.command() << std::endl;
}

char *nextLine(Session &session)
{
    Script &script = session.script;
    // Ctrl+C during a script ends the whole script.
    if (interrupted.exchange(false) && script.file) {
        std::cerr << "script " << script.name << " stopped by Ctrl+C at line "
                  << script.lineNumber << ": " << script.line << std::endl;
        closeScript(script);
    }
    if (script.file) {
        if (script.good) {
            if (char *line = readScriptLine(script))
                return line;
        }
        closeScript(script);
    }
    tellLineDown();
    return promptLine();
}

void runShell()
{
    Session session;
    char *line = nullptr;
    while (!session.done) {
        std::free(line);
        line = nextLine(session);
        if (!line) {
            std::cout << std::endl;
            quit();
            break;
        }
        // stripwhite may return a place inside the line, so line, not text, is what gets freed.
        char *text = stripwhite(line);
        if (*text == '\0')
            continue;
        // Must come before execute, which cuts the line up in place at the blanks.
        add_history(text);
        execute(session, text);
    }
    std::free(line);
    if (session.script.file)
        closeScript(session.script);
}

}  // namespace vantroshell
