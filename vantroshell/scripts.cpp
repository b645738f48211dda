/*
 * Implements the history commands and the reading of a running script. Load and save both take
 * their file name through scriptName, which remembers it in the session, and then through
 * expandHome, so either command can reuse the name last given to the other. Load only opens the
 * file and puts it into session.script; the lines are fetched later, one per call of
 * readScriptLine, until good turns false and closeScript resets the state.
 */
#include "scripts.h"

#include "interpreter.h"

#include <readline/history.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantroshell {

namespace {

// Takes the script name given to load or save, or the remembered one; false when
// there is none or it does not fit.
bool scriptName(Session &session, Words &words, const char *given, const char *last)
{
    const char *name = words.next();
    if (name) {
        if (std::strlen(name) >= scriptNameSize) {
            std::cerr << "script name too long (more than " << scriptNameSize - 1
                      << " characters)" << std::endl;
            return false;
        }
        // The length check above leaves room for the terminator: at most 254 characters go into
        // the 255 bytes. The name is remembered before the file is opened, so it stays even if
        // opening fails.
        std::memset(session.lastScriptName, 0, scriptNameSize);
        std::strcpy(session.lastScriptName, name);
        std::cout << given << name << std::endl;
        return true;
    }
    if (session.lastScriptName[0] == '\0') {
        missingArgument(words);
        return false;
    }
    std::cout << last << session.lastScriptName << std::endl;
    return true;
}

// A script name with ~/ in front names a file in the home folder.
std::string expandHome(const char *name)
{
    // Only a leading "~/" is expanded; "~other/x" comes back unchanged.
    if (std::strncmp(name, "~/", 2) != 0)
        return name;
    std::string home;
    if (const char *variable = std::getenv("HOME"))
        home = variable;
    if (home.empty()) {
        if (const passwd *user = getpwuid(getuid()))
            home = user->pw_dir ? user->pw_dir : "";
    }
    if (home.empty())
        return name;
    // Skips the tilde but keeps the slash: with HOME=/home/op, "~/a" becomes "/home/op/a".
    return home + (name + 1);
}

}  // namespace

void runList(Session &, Words &)
{
    HIST_ENTRY **entries = history_list();
    for (int i = 0; entries && entries[i]; ++i)
        std::cerr << i << ": " << entries[i]->line << std::endl;
}

void runLoad(Session &session, Words &words)
{
    if (!scriptName(session, words, "running shellscript: ", "running last shellscript: "))
        return;
    const std::string path = expandHome(session.lastScriptName);
    FILE *file = std::fopen(path.c_str(), "re");
    // Saved at once, because the fstat and fclose below may change errno.
    int error = errno;
    struct stat info;
    // Opening a directory for reading can succeed, and only reading it would fail, so it is turned
    // into an open error here.
    if (file && fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode)) {
        std::fclose(file);
        file = nullptr;
        error = EISDIR;
    }
    if (!file) {
        std::cerr << "error: could not open shellscript: " << path << ": " << std::strerror(error)
                  << std::endl;
        return;
    }
    // A script that loads one goes on in the new one; the old one is closed, not left open.
    if (session.script.file)
        closeScript(session.script);
    session.script = Script{file, true, session.lastScriptName, 0, {}};
}

void runSave(Session &session, Words &words)
{
    if (!scriptName(session, words, "saving history to scriptfile: ",
                    "saving history to last scriptfile: "))
        return;
    const std::string path = expandHome(session.lastScriptName);
    FILE *file = std::fopen(path.c_str(), "we");
    if (!file) {
        std::cerr << "error: could not open scriptfile: " << path << ": " << std::strerror(errno)
                  << std::endl;
        return;
    }
    HIST_ENTRY **entries = history_list();
    for (int i = 0; entries && entries[i]; ++i) {
        std::fputs(entries[i]->line, file);
        std::fputc('\n', file);
    }
    bool failed = std::ferror(file) != 0;
    int error = errno;
    // Buffered text may be written only at the close, so a full disk can show up first here. An
    // earlier write error keeps precedence.
    if (std::fclose(file) != 0 && !failed) {
        failed = true;
        error = errno;
    }
    if (failed)
        std::cerr << "error: could not write history to scriptfile: " << path << ": "
                  << std::strerror(error) << std::endl;
}

// Needs an open file. The reset makes script.file null, which marks that no script runs.
void closeScript(Script &script)
{
    std::fclose(script.file);
    script = Script{};
}

// The caller owns the returned buffer and releases it with free. The end of the file yields an
// empty line with good false; null means only that memory ran out.
char *readScriptLine(Script &script)
{
    char *line = nullptr;
    size_t capacity = 0;
    // End of file leaves errno as it was, so an old ENOMEM would otherwise be reported as a read
    // error.
    errno = 0;
    ssize_t length = getline(&line, &capacity, script.file);
    if (length < 0) {
        // The end, noticed in the next pass; the line is empty.
        if (std::ferror(script.file) || errno == ENOMEM)
            std::cerr << "error: could not read shellscript: " << script.name << ": "
                      << std::strerror(errno) << std::endl;
        script.good = false;
        length = 0;
        if (!line)
            line = static_cast<char *>(std::malloc(1));
        if (!line) {
            std::cerr << "error: no memory for a script line, script stopped" << std::endl;
            return nullptr;
        }
        line[0] = '\0';
    } else if (line[length - 1] == '\n') {
        line[--length] = '\0';
    } else {
        script.good = false;  // a last line without its line feed
    }
    // Runs after the line feed is gone: "go\r\n" shrinks from 4 to 3 to 2 characters, leaving
    // "go".
    if (length > 0 && line[length - 1] == '\r')  // written on another system
        line[--length] = '\0';
    ++script.lineNumber;
    script.line = line;
    std::cout << line << std::endl;
    return line;
}

}  // namespace vantroshell
