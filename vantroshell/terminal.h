// The terminal: the readline prompt with completion, what comes above the prompt while it
// is up (the sensor log, the engine's messages, the line-down notice), Ctrl+C and the
// shell's sleeps.
#ifndef VANTROSHELL_TERMINAL_H
#define VANTROSHELL_TERMINAL_H

#include <atomic>
#include <cstdint>
#include <string>

namespace vantroshell {

// Ctrl+C: set by the SIGINT handler, cleared whenever a new line is fetched.
extern std::atomic<bool> interrupted;

// How often a prompt, wait or waitfor looks whether the line went down.
constexpr int64_t lineWatchMillis = 100;

// Installs the SIGINT handler and, at a terminal, the pipes that bring the log and the
// engine's messages above the prompt. Before the engine starts.
void setUpTerminal();
// Command-name completion and the keys of Ctrl+C.
void initializeReadline();
// A line typed at the prompt "Vantro$ "; null at the end of input.
char *promptLine();

// Writes one sensor log line (ended): queued for the main thread while the prompt is up,
// at once otherwise.
void writeLog(const std::string &line);

// Once a line-down period: that the line is down, why, and what restarts it. At the
// prompt it comes above the prompt.
void tellLineDown(bool prompting = false);
// The engine was started again: a line that is still down is told again.
void forgetLineDown();

int64_t monotonicNanoseconds();
// Sleeps for the given time; with `interruptible` Ctrl+C ends the sleep early, with
// `lineWatched` the line going down does. true when the line went down.
bool sleepFor(int64_t milliseconds, bool interruptible, bool lineWatched = false);

}  // namespace vantroshell

#endif
