#include "terminal.h"

#include "config.h"
#include "layout.h"
#include "waitfor.h"

#include <readline/history.h>
#include <readline/readline.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

// Command names offered for completion of the first word, null-terminated.
extern const char *commands[];

namespace vantroshell {

std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the SIGINT handler needs lock-free atomics");

namespace {

constexpr int interruptKey = 3;  // what the key reader hands readline for Ctrl+C

// At a terminal the prompt is never left overwritten: what comes while it is up is
// printed above it by the key reader, and the prompt is drawn again below.
// - sensor log lines (with the log on standard error): the callback queues them and
//   wakes the key reader;
// - what the engine writes on standard error: while the prompt is up, standard error is
//   the write end of engineText, and errorOut the terminal's standard error;
// - the line-down notice, when the pump ends.
bool atTerminal = false;       // standard input and output are terminals
bool logAbovePrompt = false;   // ... and the sensor log goes to standard error
std::mutex logMutex;
bool atPrompt = false;         // guarded by logMutex
std::string pendingLog;        // guarded by logMutex
int logWake[2] = {-1, -1};     // pipe: the callback writes a byte per queued line
int engineText[2] = {-1, -1};  // pipe: standard error while the prompt is up
int errorOut = STDERR_FILENO;  // where the shell's own messages go while it is up
std::string engineLine;        // main thread: engine text read but not yet printed

// The line-down notice was given since the line was last seen up (main thread only).
bool lineDownSaid = false;

extern "C" void onInterrupt(int)
{
    int savedErrno = errno;
    interrupted.store(true);
    if (waiting.load()) {
        interruptPosts.fetch_add(1);
        sem_post(&wait_semaphore);
    }
    errno = savedErrno;
}

void installInterruptHandler()
{
    struct sigaction action = {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: blocking calls return EINTR
    sigaction(SIGINT, &action, nullptr);
}

void writeAll(int fd, const std::string &text)
{
    const char *p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Prints whole lines above the prompt on the terminal's standard error, and draws the
// prompt and the line being typed again below them.
void printAbovePrompt(const std::string &lines)
{
    if (lines.empty())
        return;
    rl_clear_visible_line();
    std::fflush(rl_outstream);
    writeAll(errorOut, lines);
    rl_on_new_line();
    rl_redisplay();
}

// The log lines queued while the prompt is up.
void showLogAbovePrompt()
{
    char drain[64];
    while (read(logWake[0], drain, sizeof drain) > 0) {
    }
    std::string lines;
    {
        std::lock_guard<std::mutex> lock(logMutex);
        lines.swap(pendingLog);
    }
    printAbovePrompt(lines);
}

// Takes in what the engine wrote on standard error; with `all` also a last partial line.
// Returns the text to print.
std::string takeEngineText(bool all)
{
    char buffer[4096];
    ssize_t n;
    while ((n = read(engineText[0], buffer, sizeof buffer)) > 0)
        engineLine.append(buffer, static_cast<size_t>(n));
    const size_t end = all ? engineLine.size() : engineLine.rfind('\n') + 1;
    std::string lines = engineLine.substr(0, end);
    engineLine.erase(0, end);
    return lines;
}

// That the line is down, why (in the device's or the engine's words, when they tell),
// and what restarts it.
std::string lineDownNotice()
{
    char reason[256];
    std::string why;
    if (layout().getLineReason(reason, sizeof reason) == 1 && reason[0] != '\0')
        why = std::string(reason) + "; ";
    return "the line to the layout is down: " + why +
           "commands do not reach it; `reinit' restarts it";
}

// Key reader for readline: hands readline interruptKey when Ctrl+C was pressed.
// readline's own signal handling (terminal restored on SIGINT, SIGTERM, SIGTSTP, ...)
// runs here, and passes SIGINT on to onInterrupt.
int readKey(FILE *stream)
{
    const int fd = fileno(stream);
    sigset_t sigint, open;
    sigemptyset(&sigint);
    sigaddset(&sigint, SIGINT);
    for (;;) {
        rl_check_signals();
        // The notice comes when the pump ends, not only with the next prompt.
        tellLineDown(true);
        pthread_sigmask(SIG_BLOCK, &sigint, &open);
        if (interrupted.exchange(false)) {
            pthread_sigmask(SIG_SETMASK, &open, nullptr);
            return interruptKey;
        }
        pollfd input[3] = {{fd, POLLIN, 0},
                           {logAbovePrompt ? logWake[0] : -1, POLLIN, 0},
                           {engineText[0], POLLIN, 0}};
        const timespec watch{0, lineWatchMillis * 1000000};
        int ready = ppoll(input, 3, lineDownSaid ? nullptr : &watch, &open);
        int pollErrno = errno;
        pthread_sigmask(SIG_SETMASK, &open, nullptr);
        if (ready < 0) {
            if (pollErrno == EINTR)
                continue;
            return EOF;
        }
        if (ready == 0)
            continue;
        if (input[2].revents & POLLIN) {
            printAbovePrompt(takeEngineText(false));
            continue;
        }
        if (input[1].revents & POLLIN) {
            showLogAbovePrompt();
            continue;
        }
        unsigned char c;
        ssize_t got = read(fd, &c, 1);
        if (got == 1)
            return c;
        if (got < 0 && errno == EINTR)
            continue;
        return EOF;
    }
}

// Bound to interruptKey: drops the line being typed and ends it as an empty line.
int discardLine(int, int key)
{
    rl_replace_line("", 1);
    rl_point = 0;
    return rl_newline(1, key);
}

char *dupstr(const char *s)
{
    size_t size = std::strlen(s) + 1;
    char *copy = static_cast<char *>(std::malloc(size));
    if (copy)
        std::memcpy(copy, s, size);
    return copy;
}

char *commandGenerator(const char *text, int state)
{
    static int list_index;
    static size_t len;
    if (state == 0) {
        list_index = 0;
        len = std::strlen(text);
    }
    while (const char *name = commands[list_index]) {
        ++list_index;
        if (std::strncmp(name, text, len) == 0)
            return dupstr(name);
    }
    return nullptr;
}

char **commandCompletion(const char *text, int start, int)
{
    if (start == 0)
        return rl_completion_matches(text, commandGenerator);
    return nullptr;
}

}  // namespace

void setUpTerminal()
{
    installInterruptHandler();
    std::ostream &log = sensorOutputStream;
    atTerminal = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
    logAbovePrompt = atTerminal && config.printSensorChanges && log.rdbuf() == std::cerr.rdbuf() &&
                     pipe2(logWake, O_CLOEXEC | O_NONBLOCK) == 0;
    if (atTerminal && pipe2(engineText, O_CLOEXEC) == 0) {
        // Only the reading end may not block: the engine's writes must not fail.
        errorOut = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (errorOut < 0 || fcntl(engineText[0], F_SETFL, O_NONBLOCK) != 0) {
            close(engineText[0]);
            close(engineText[1]);
            engineText[0] = engineText[1] = -1;
            if (errorOut >= 0)
                close(errorOut);
            errorOut = STDERR_FILENO;
        }
    }
}

void initializeReadline()
{
    rl_readline_name = "RovaZad";
    rl_attempted_completion_function = commandCompletion;
    // Ctrl+C reaches readline as a key from readKey.
    rl_getc_function = readKey;
    // readline would export LINES and COLUMNS; setenv while the engine's threads read
    // the environment is a data race.
    rl_change_environment = 0;
    rl_initialize();
    // A pasted block runs line by line, like typed lines.
    rl_variable_bind("enable-bracketed-paste", "off");
    rl_bind_key_in_map(interruptKey, discardLine, emacs_standard_keymap);
    rl_bind_key_in_map(interruptKey, discardLine, vi_insertion_keymap);
    rl_bind_key_in_map(interruptKey, discardLine, vi_movement_keymap);
}

char *promptLine()
{
    if (atTerminal) {
        std::lock_guard<std::mutex> lock(logMutex);
        atPrompt = true;
        if (engineText[1] >= 0) {
            std::fflush(stderr);
            dup2(engineText[1], STDERR_FILENO);
        }
    }
    char *line = readline("Vantro$ ");
    if (atTerminal) {
        // Under the lock, so that a line logged meanwhile comes after them.
        std::lock_guard<std::mutex> lock(logMutex);
        if (engineText[1] >= 0) {
            dup2(errorOut, STDERR_FILENO);
            writeAll(errorOut, takeEngineText(true));
        }
        atPrompt = false;
        writeAll(errorOut, pendingLog);
        pendingLog.clear();
    }
    return line;
}

void writeLog(const std::string &line)
{
    if (logAbovePrompt) {
        std::lock_guard<std::mutex> lock(logMutex);
        if (atPrompt) {
            pendingLog += line;
            char byte = 1;
            (void)!write(logWake[1], &byte, 1);
        } else {
            sensorOutputStream << line << std::flush;
        }
        return;
    }
    sensorOutputStream << line << std::flush;
}

void tellLineDown(bool prompting)
{
    if (lineUp()) {
        lineDownSaid = false;
        return;
    }
    if (lineDownSaid)
        return;
    lineDownSaid = true;
    if (prompting && atTerminal)  // after what the engine wrote as the pump ended
        printAbovePrompt((engineText[0] >= 0 ? takeEngineText(false) : std::string()) +
                         lineDownNotice() + "\n");
    else
        std::cerr << lineDownNotice() << std::endl;
}

void forgetLineDown() { lineDownSaid = false; }

int64_t monotonicNanoseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool sleepFor(int64_t milliseconds, bool interruptible, bool lineWatched)
{
    if (milliseconds <= 0)
        return false;
    const int64_t deadline = monotonicNanoseconds() + milliseconds * 1000000;
    sigset_t sigint, open;
    sigemptyset(&sigint);
    sigaddset(&sigint, SIGINT);
    pthread_sigmask(SIG_BLOCK, &sigint, &open);
    bool lost = false;
    for (;;) {
        if (interruptible && interrupted.load())
            break;
        if (lineWatched && !lineUp()) {
            lost = true;
            break;
        }
        int64_t left = deadline - monotonicNanoseconds();
        if (left <= 0)
            break;
        if (lineWatched)
            left = std::min(left, lineWatchMillis * 1000000);
        timespec span{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        // SIGINT is let through only while sleeping, so none is missed in between.
        ppoll(nullptr, 0, &span, &open);
    }
    pthread_sigmask(SIG_SETMASK, &open, nullptr);
    return lost;
}

}  // namespace vantroshell
