// vantroshell: the operator shell of the layout.
//
// Reads operator lines at a readline prompt or from a script, turns them into
// libvantro calls, keeps a history, logs contact changes and waits for contacts.
// Everything runs on the main thread except statusCallback, which libvantro calls
// on the engine's dispatcher thread.

#include <vantro.h>

#include <readline/history.h>
#include <readline/readline.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

// Command names offered for completion of the first word, null-terminated: filled from
// the command table when the shell starts.
extern const char *commands[];

namespace {

// Configuration, written by parseCommandLine only.
unsigned long io_address = 0x3F8;
unsigned long s88count = 4;
unsigned long polling_intervall = 0;
int freeTrainID = 0;
bool printSensorChanges = false;
std::ofstream sensorOutputStream;

// What waitfor waits for. `waiting` hands the target over: the main thread stores the
// target first and then sets `waiting` (release); the callback loads `waiting`
// (acquire) before it reads the target.
std::atomic<int> wait_s88_no{0};
std::atomic<int> wait_contact_no{0};
std::atomic<bool> wait_bit{false};
std::atomic<bool> waiting{false};
sem_t wait_semaphore;

// Ctrl+C: set by the SIGINT handler, cleared whenever a new line is fetched.
// interruptPosts counts the posts the handler made to wake a blocked waitfor.
std::atomic<bool> interrupted{false};
std::atomic<int> interruptPosts{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the SIGINT handler needs lock-free atomics");

constexpr size_t scriptNameSize = 255;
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

// How often a prompt, wait or waitfor looks whether the line went down.
constexpr int64_t lineWatchMillis = 100;

// The running script: its file is open exactly while it runs.
struct Script {
    FILE *file = nullptr;
    bool good = true;           // false once its end or a read error was met
    std::string name;           // as given to load
    unsigned long lineNumber = 0;
    std::string line;           // the line read last, for the message of a Ctrl+C
};

// State of main that lives for the whole run.
struct Session {
    Script script;
    char lastScriptName[scriptNameSize] = {};
    bool done = false;
};

// ---------------------------------------------------------------------------------------
// Numbers

// Reads a number like atoi, saturating at the int range instead of overflowing.
int readNumber(const char *word)
{
    long value = std::strtol(word, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// Reads an option value like strtoul on a 32-bit unsigned long: a negative number
// wraps modulo 2^32, a value beyond 32 bits saturates.
unsigned long readUnsigned(const char *text, int base)
{
    errno = 0;
    unsigned long value = std::strtoul(text, nullptr, base);
    bool overflow = errno == ERANGE;
    const char *p = text;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = *p == '-';
    unsigned long magnitude = negative ? 0UL - value : value;
    if (overflow || magnitude > UINT32_MAX)
        return UINT32_MAX;
    if (negative)
        return static_cast<uint32_t>(0U - static_cast<uint32_t>(magnitude));
    return magnitude;
}

// ---------------------------------------------------------------------------------------
// Command line and configuration

void printCommandLineHelp(char *programName)
{
    std::cout << std::endl
              << " Usage: " << programName << " [options] " << std::endl
              << std::endl
              << " Options:" << std::endl
              << "    -a [address]  I/O addess of the desired serial port in" << std::endl
              << "                  hexadecimal format (default value: 0x3f8)" << std::endl
              << "    -c [0-16]     number of S88 controllers (default value: 4)" << std::endl
              << "    -p [time]     intervall for additional polling of" << std::endl
              << "                  S88 controllers in ms" << std::endl
              << "                  (default value: 0 [= timed polling disabled])" << std::endl
              << "    -f [1-80]     free train id" << std::endl
              << "                  if specified, a command is sent to the free id" << std::endl
              << "                  after each settrain or changetraindirection to" << std::endl
              << "                  unlock the other train ids" << std::endl
              << "    -s [filename] print sensor changes to a file or standard error" << std::endl
              << "                  stream. A common practice is to view the log in" << std::endl
              << "                  a second terminal with: tail -f vantro.log" << std::endl
              << "    -h            print this help message" << std::endl
              << std::endl
              << " Examples:" << std::endl
              << "    vantroshell -f 80" << std::endl
              << "    vantroshell -f 80 -s vantro.log" << std::endl
              << "    vantroshell -a 0x2f8 -c 16 -p 0 -f 80 -s vantro.log" << std::endl
              << "    vantroshell -s -" << std::endl
              << "    vantroshell -s - 2>> vantro.log" << std::endl
              << "    tail -f vantro.log" << std::endl
              << "    pterm -w 640 -h 770 -x 20 -y 20 vantroshell -f 80 -s vantro.log & pterm -w 300 "
                 "-h 770 -x 690 -y 20 tail -f vantro.log &"
              << std::endl
              << std::endl;
}

void openSensorLog(const char *name)
{
    std::ostream &log = sensorOutputStream;
    if (std::strcmp(name, "-") == 0) {
        log.rdbuf(std::cerr.rdbuf());
        return;
    }
    // A file named after "-s -" is written, not standard error.
    log.rdbuf(sensorOutputStream.rdbuf());
    sensorOutputStream.open(name);
    if (sensorOutputStream.fail()) {
        log.rdbuf(std::cerr.rdbuf());
        std::cerr << "error: could not open sensor log file: " << name << std::endl;
        return;
    }
    sensorOutputStream << "Vantro Shell Sensor Log" << std::endl
                       << "------------------------" << std::endl
                       << std::endl;
}

// Values the engine refuses, and a polling interval that leaves no time for commands,
// are told at start; the shell starts with them all the same.
void reportConfiguration(const char *programName)
{
    if (s88count == 0)
        std::cerr << programName
                  << ": with 0 s88 controllers the engine does not start (-c takes 1-16)"
                  << std::endl;
    if (io_address == 0)
        std::cerr << programName
                  << ": with I/O address 0 the engine does not start (-a takes a hexadecimal "
                     "address)"
                  << std::endl;
    if (polling_intervall != 0 && s88count != 0) {
        // The poll byte and two answer bytes a module, 11 bits each at 2400 baud: 55/12 ms.
        const unsigned long bytes = 1 + 2 * s88count;
        if (polling_intervall * 12 < bytes * 55) {
            char cycle[32];
            std::snprintf(cycle, sizeof cycle, "%.2f", static_cast<double>(bytes) * 55 / 12);
            std::cerr << programName << ": polling interval " << polling_intervall
                      << " ms is shorter than one poll cycle (" << cycle
                      << " ms on the line for " << s88count
                      << " s88 controllers): no command will be sent between the polls"
                      << std::endl;
        }
    }
}

void parseCommandLine(int argc, char **argv)
{
    s88count = 4;
    polling_intervall = 0;
    io_address = 0x3F8;
    freeTrainID = 0;
    printSensorChanges = false;

    int option;
    while ((option = getopt(argc, argv, "hs:c:a:p:f:")) != -1) {
        switch (option) {
        case 'a':
            io_address = readUnsigned(optarg, 16);
            break;
        case 'c':
            s88count = readUnsigned(optarg, 10);
            if (s88count > 16) {
                std::cerr << argv[0] << ": invalid number of s88 controllers: " << s88count
                          << std::endl;
                s88count = 0;
            }
            break;
        case 'p':
            polling_intervall = readUnsigned(optarg, 10);
            break;
        case 'f':
            freeTrainID = readNumber(optarg);
            if (freeTrainID < 1 || freeTrainID > 80) {
                std::cerr << argv[0] << ": invalid free train id: " << freeTrainID << std::endl;
                freeTrainID = 0;
            }
            break;
        case 's':
            openSensorLog(optarg);
            printSensorChanges = true;
            break;
        default:
            printCommandLineHelp(argv[0]);
            std::exit(0);
        }
    }
    reportConfiguration(argv[0]);
}

void printConfiguration()
{
    std::cout << "  current configuration" << std::endl
              << "  ---------------------" << std::endl
              << "  serial port I/O addess: 0x";
    std::cout.flags(std::ios::hex);
    std::cout << io_address;
    std::cout.flags(std::ios::dec);
    std::cout << std::endl << "  S88 controllers:        " << s88count << std::endl;
    std::cout << "  polling intervall:      ";
    if (polling_intervall == 0)
        std::cout << "disabled" << std::endl;
    else
        std::cout << polling_intervall << " ms" << std::endl;
    std::cout << "  print sensor changes:   " << (printSensorChanges ? "enabled" : "disabled")
              << std::endl;
    std::cout << "  free train id:          ";
    if (freeTrainID == 0)
        std::cout << "none" << std::endl;
    else
        std::cout << freeTrainID << std::endl;
    std::cout << std::endl;
}

// ---------------------------------------------------------------------------------------
// Help texts

void printWelcome()
{
    std::cout << "Welcome to Vantro Shell for QNX" << std::endl
              << "--------------------------------" << std::endl
              << std::endl;
    printConfiguration();
    std::cout << std::endl
              << "  Type `help' to get a list of available shell commands." << std::endl
              << std::endl;
}

void printCommandHelp(const char *name);

// ---------------------------------------------------------------------------------------
// Engine, trains and contacts

// Writes one sensor log line: queued for the main thread while the prompt is up, at once
// otherwise.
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

void statusCallback(int module, int contact, bool value)
{
    bool ends = false;
    if (waiting.load(std::memory_order_acquire) &&
        module == wait_s88_no.load(std::memory_order_relaxed) &&
        contact == wait_contact_no.load(std::memory_order_relaxed) &&
        value == wait_bit.load(std::memory_order_relaxed)) {
        // Claiming the wait clears it before the post, so a waitfor that the woken
        // main thread arms at once is not disarmed here.
        bool armed = true;
        ends = waiting.compare_exchange_strong(armed, false, std::memory_order_acq_rel);
    }
    if (printSensorChanges) {
        std::string line = std::to_string(module) + '-' + std::to_string(contact) +
                           (value ? " 1" : " 0");
        if (ends)
            line += " => waiting succesfull";
        writeLog(line + '\n');
    }
    if (ends)
        sem_post(&wait_semaphore);
}

// Starts the engine with SIGINT blocked, so that the engine's threads inherit the
// block and Ctrl+C always reaches the main thread.
void startEngine()
{
    sigset_t sigint, previous;
    sigemptyset(&sigint);
    sigaddset(&sigint, SIGINT);
    pthread_sigmask(SIG_BLOCK, &sigint, &previous);
    initVantro(s88count, statusCallback, polling_intervall, io_address);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Calls into libvantro that queue commands for the layout, counted per shell command.
int layoutCalls = 0;

void sendTrain(int id, int speed, bool function, int priority)
{
    ++layoutCalls;
    setTrain(id, speed, function, priority);
}

void sendDirection(int id, bool function, int priority)
{
    ++layoutCalls;
    changeTrainDirection(id, function, priority);
}

void sendElement(int id, bool straight, int priority)
{
    ++layoutCalls;
    setElement(id, straight, priority);
}

void sendStop(int priority)
{
    ++layoutCalls;
    stop(priority);
}

void sendGo(int priority)
{
    ++layoutCalls;
    go(priority);
}

// Whether commands reach the layout: the engine runs and so does its pump.
bool lineUp()
{
    _LINEHEALTH health;
    return getLineHealth(&health) == 1 && health.pumpRunning;
}

void freeTrainStop()
{
    if (freeTrainID != 0)
        sendTrain(freeTrainID, 0, false, 0);
}

void stopAllTrains()
{
    for (int id = 1; id <= 80; ++id)
        sendTrain(id, 0, false, 0);
    freeTrainStop();
}

void printState()
{
    _SENSORSTATE state = getState();
    for (unsigned long module = 0; module < s88count; ++module) {
        for (unsigned long contact = 0; contact < 16; ++contact)
            std::cout << (state.state[module * 16 + contact] != 0 ? '1' : '0');
        std::cout << std::endl;
    }
}

bool sleepFor(int64_t milliseconds, bool interruptible, bool lineWatched = false);
int64_t monotonicNanoseconds();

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
        if (waitForSentCommands(0) == 1 || getLineHealth(&health) != 1)
            return;
        if (!health.pumpRunning || interrupted.load())
            break;
        const int64_t now = monotonicNanoseconds();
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

void quit()
{
    waitForQueuedCommands();
    closeVantro();
    std::cout << "Bye..." << std::endl;
}

// ---------------------------------------------------------------------------------------
// Sleeping and Ctrl+C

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

int64_t monotonicNanoseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Sleeps for the given time; with `interruptible` Ctrl+C ends the sleep early, with
// `lineWatched` the line going down does. true when the line went down.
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
    if (getLineReason(reason, sizeof reason) == 1 && reason[0] != '\0')
        why = std::string(reason) + "; ";
    return "the line to the layout is down: " + why +
           "commands do not reach it; `reinit' restarts it";
}

// Once a line-down period: that the line is down and what restarts it. At the prompt
// it comes above the prompt.
void tellLineDown(bool prompting = false)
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

// ---------------------------------------------------------------------------------------
// Interpreter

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

void strlwr(char *text)
{
    for (; *text; ++text)
        *text = static_cast<char>(std::tolower(static_cast<unsigned char>(*text)));
}

// The words of a line, split in place at runs of spaces.
struct Words {
    char *command = nullptr;
    char *rest = nullptr;
    char *next() { return strtok_r(nullptr, " ", &rest); }
};

void missingArgument(const Words &words)
{
    std::cerr << "to few arguments for " << words.command << std::endl;
}

bool validTrain(int id)
{
    if (id >= 1 && id <= 80)
        return true;
    std::cerr << "invalid train id: " << id << std::endl;
    return false;
}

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

void runChangetraindirection(Session &, Words &words)
{
    const char *idWord = words.next();
    if (!idWord) {
        missingArgument(words);
        return;
    }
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
    if (!idWord) {
        missingArgument(words);
        return;
    }
    int id = readNumber(idWord);
    if (id < 1 || id > 48) {
        std::cerr << "invalid element id: " << id << std::endl;
        return;
    }
    const char *positionWord = words.next();
    if (!positionWord) {
        missingArgument(words);
        return;
    }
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

void runList(Session &, Words &)
{
    HIST_ENTRY **entries = history_list();
    for (int i = 0; entries && entries[i]; ++i)
        std::cerr << i << ": " << entries[i]->line << std::endl;
}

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
    return home + (name + 1);
}

void runLoad(Session &session, Words &words)
{
    if (session.script.file) {
        std::cerr << "The load command is not allowed in script files." << std::endl;
        return;
    }
    if (!scriptName(session, words, "running shellscript: ", "running last shellscript: "))
        return;
    const std::string path = expandHome(session.lastScriptName);
    FILE *file = std::fopen(path.c_str(), "re");
    int error = errno;
    struct stat info;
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
    session.script = Script{file, true, session.lastScriptName, 0, {}};
}

void runSave(Session &session, Words &words)
{
    if (session.script.file) {
        std::cerr << "The save command is not allowed in script files." << std::endl;
        return;
    }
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
    if (std::fclose(file) != 0 && !failed) {
        failed = true;
        error = errno;
    }
    if (failed)
        std::cerr << "error: could not write history to scriptfile: " << path << ": "
                  << std::strerror(error) << std::endl;
}

void runReinit(Session &, Words &)
{
    closeVantro();
    sleepFor(2000, false);
    startEngine();
    lineDownSaid = false;  // a restart that fails is told again
}

void runExit(Session &session, Words &)
{
    quit();
    session.done = true;
}

void runWait(Session &, Words &words)
{
    const char *word = words.next();
    // A wait begun while the line was up ends when it goes down.
    const bool lost = sleepFor(word ? readNumber(word) : 1000, true, lineUp());
    if (interrupted.load() && isatty(STDOUT_FILENO))
        std::cout << std::endl;  // ends the line of the terminal's ^C
    if (lost) {
        tellLineDown();
        std::cerr << "error: wait ended early: the line to the layout is down" << std::endl;
    }
}

void runWaitfor(Session &, Words &words)
{
    const char *moduleWord = words.next();
    if (!moduleWord) {
        missingArgument(words);
        return;
    }
    int module = readNumber(moduleWord);
    wait_s88_no.store(module, std::memory_order_relaxed);
    if (module < 0 || static_cast<unsigned long>(module) >= s88count) {
        std::fprintf(stderr, "invalid s88 controller number: %d\r\n", module);
        wait_s88_no.store(0, std::memory_order_relaxed);
        return;
    }
    const char *contactWord = words.next();
    if (!contactWord) {
        missingArgument(words);
        return;
    }
    int contact = readNumber(contactWord);
    wait_contact_no.store(contact, std::memory_order_relaxed);
    if (contact < 1 || contact > 16) {
        std::fprintf(stderr, "invalid contact number: %d\r\n", contact);
        wait_contact_no.store(0, std::memory_order_relaxed);
        return;
    }
    const char *stateWord = words.next();
    wait_bit.store(stateWord ? readNumber(stateWord) != 0 : true, std::memory_order_relaxed);
    waiting.store(true, std::memory_order_release);

    // No change comes while the line is down: the wait ends then, so that a script
    // never hangs on it.
    int result = -1;
    bool took = false, lost = false;
    if (!interrupted.load()) {
        for (;;) {
            if (!lineUp()) {
                lost = true;
                break;
            }
            timespec deadline;
            clock_gettime(CLOCK_MONOTONIC, &deadline);
            deadline.tv_nsec += lineWatchMillis * 1000000;
            if (deadline.tv_nsec >= 1000000000) {
                deadline.tv_nsec -= 1000000000;
                ++deadline.tv_sec;
            }
            result = sem_clockwait(&wait_semaphore, CLOCK_MONOTONIC, &deadline);
            if (result == 0) {
                took = true;
                break;
            }
            if (errno == ETIMEDOUT)
                continue;
            if (errno != EINTR || interrupted.load())
                break;
        }
    }
    // Disarm, then take every post still due (the callback's, if it claimed the wait,
    // and the interrupt handler's) so that the next waitfor starts from zero.
    bool seen = !waiting.exchange(false, std::memory_order_acq_rel);
    int due = interruptPosts.exchange(0) + (seen ? 1 : 0) - (took ? 1 : 0);
    for (; due > 0; --due)
        while (sem_wait(&wait_semaphore) != 0 && errno == EINTR) {
        }
    if (seen)
        return;
    if (lost) {
        tellLineDown();
        std::cerr << "error: waitfor ended: the line to the layout is down" << std::endl;
        return;
    }
    if (result == 0)
        result = -1;  // woken by Ctrl+C, reported as an interrupted wait
    std::cerr << "error " << result << " while waiting" << std::endl;
}

// Writes a text line by line, each line ended and flushed.
void printText(const std::string &text)
{
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        std::cout << text.substr(start, end - start) << std::endl;
}

// A help page with what changes filled in: {name} the name asked for, {modules} the
// range of the module numbers.
std::string fillPage(const char *page, const char *name)
{
    std::string text = page;
    const std::string modules =
        s88count == 0 ? "none (no S88 controllers configured)" : "0-" + std::to_string(s88count - 1);
    for (const auto &[key, value] : {std::pair<std::string, std::string>{"{name}", name},
                                     {"{modules}", modules}}) {
        for (size_t at = text.find(key); at != std::string::npos;
             at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    }
    return text;
}

const char *const helpPage = R"(
  help <command>

  command: name of a shell command (optional)

  help displays the documentation for <command> or the list of available shell
  command, if no paramater is given.

  Examples: help
            help settrain
)";

const char *const exitPage = R"(
  {name}

  This command closes all hardware connections and ends the Vantro Shell.
  A keyboard shortcut for this command is to press Ctrl+D in an empty prompt.

  Examples: exit
            quit
            q
)";

enum class Listed { no, command, script };  // the part of the command list it is shown in

struct ShellCommand {
    const char *name;
    void (*run)(Session &, Words &);
    Listed listed;
    int place;         // in its part of the command list
    bool offered;      // by completion
    const char *page;  // its help page as printed; its synopsis is the list's entry
};

// The shell's commands, in the order in which names are compared and completion offers
// them. The waitfor page's paragraph ends with a line of two blanks, written apart so that
// they show.
const ShellCommand shellCommands[] = {
    {"settrain", runSettrain, Listed::command, 1, true, R"(
  settrain <trainid> <speed> <function_on> <priority>

  trainid:     1-80 (optional)
  speed:       0-15 (optional)
  function_on: 0/1  (optional)
  priority:    0/1  (optional)

  settrain accelerates the train with id <trainid> to speed <speed>. If the
  third parameter is set to 1, the extra function of the train is activated.

  If <priority> is set to 1, the command is sent before every other commands,
  which may wait to be sent to the hardware. If <priority> is ommited, its
  default value is 0. If not set, the extra function is activated by default.

  You can stop a train by simply calling settrain with <trainid> only or by
  setting <speed> to 0. Speed 15 is equivalent to changetraindirection.
  settrain without any argument does the same as stopalltrains.

  Examples: settrain 12 14
            settrain 12
            settrain 12 0 0 1
            settrain

)"},
    {"changetraindirection", runChangetraindirection, Listed::command, 2, true, R"(
  changetraindirection <trainid> <function_on> <priority>

  trainid:     1-80
  function_on: 0/1  (optional)
  priority:    0/1  (optional)

  changetraindirection stops the train with id <trainid> and changes its
  direction. If the second parameter is set to 1, the build-in extra function
  (typically light) is activated.

  If <priority> is set to 1, the command is sent before every other commands,
  which may wait to be sent to the hardware. If <priority> is ommited, its
  default value is 0. The extra function is deactivated by default if it is
  not explicitly set.

  Examples: changetraindirection 12
            changetraindirection 12 1
            changetraindirection 12 0 1

)"},
    {"setelement", runSetelement, Listed::command, 3, true, R"(
  setelement <elementid> <straightorgreen> <priority>

  elementid:       1-48
  straightorgreen: 0/1
  priority:        0/1  (optional)

  setelement switches the signal or switch with id <elementid> to the
  position described by the value of <straightorgreen>.
  A value of 0 means for a switch to become round while 1 identifies the
  straight position. A signal is turned to green if <straightorgreen> is 1
  and to red if it is set to 0.

  Examples: setelement 29 1
            setelement 29 0 1
)"},
    {"stop", runStop, Listed::command, 4, true, R"(
  stop <priority>

  priority: 0/1 (optional)

  This sends an emergency stop command which turns the power off.

  Examples: stop
            stop 1
)"},
    {"go", runGo, Listed::command, 5, true, R"(
  go <priority>

  priority: 0/1 (optional)

  go reactivates the system after an emergency stop.

  Examples: go
            go 1
)"},
    {"stopalltrains", runStopalltrains, Listed::command, 6, true, R"(
  stopalltrains

  This command sets all trains to speed 0 and deactivates the extra function.

  Examples: stopalltrains
)"},
    {"getstate", runGetstate, Listed::command, 7, true, R"(
  getstate

  getstate exists primarily for compatibility reasons. It prints the current
  state of all sensors to the screen.

  Examples: getstate
)"},
    {"getconfig", runGetconfig, Listed::command, 8, true, R"(
  getconfig

  getconfig prints the current configuration to the screen.

  Examples: getconfig
)"},
    {"list", runList, Listed::command, 9, true, R"(
  list

  list displays the content of the shell history.

  Examples: list
)"},
    {"load", runLoad, Listed::command, 11, true, R"(
  load <scriptname>

  scriptname: filename (optional)

  load reads the file <scriptname> and executes every line as a shell command.
  If <scriptname> is omitted the file used for the previous call to load or
  save will be executed. Afterwards all commands of the file will appear in
  the shell history.

  Examples: load /shellscripts/shellscript
            load
)"},
    {"save", runSave, Listed::command, 10, true, R"(
  save <scriptname>

  scriptname: filename (optional)

  save writes the content of the shell history to the file specified by
  <scriptname>. If the parameter is omitted the last filename given to load
  or save will be reused. If the file already exists save will overwrite it.

  Examples: save /shellscripts/shellscript
            save
)"},
    {"help", runHelp, Listed::command, 12, true, helpPage},
    {"?", runHelp, Listed::no, 0, true, helpPage},
    {"reinit", runReinit, Listed::command, 13, true, R"(
  reinit

  With reinit the Vantro Shell can be restarted after a hardware crash.
  This command may take some time.

  Examples: reinit
)"},
    {"exit", runExit, Listed::command, 14, true, exitPage},
    {"quit", runExit, Listed::no, 0, true, exitPage},
    {"q", runExit, Listed::no, 0, false, exitPage},
    {"wait", runWait, Listed::script, 1, true, R"(
  wait <milliseconds>

  milliseconds: 0-1000000 (optional)

  wait delays the execution of the naxt command in a shell script for the
  number of miliseconds specified by the parameter. If <milliseconds> is
  omitted the delay will be one second.

  Examples: wait
            wait 500
)"},
    {"waitfor", runWaitfor, Listed::script, 2, true, R"(
  waitfor <s88_no> <contact_no> <state>

  s88_no:     {modules}
  state:      0/1  (optional)

  waitfor delays the execution of the next command in a shell script until
  the specified sensor <s88_no>-<contact_no> reaches the value <state>.
  <state> can be omitted. Its default value is 1.
)" "  \n" R"(
  Examples: waitfor 3 10 0
            waitfor 3 10
)"},
    {"rem", runRem, Listed::script, 3, true, R"(
  rem <comment>

  comment: text (optional)

  This command allows comments in shellscripts.

  Examples: rem This is a comment.
)"},
};

// One part of the command list: the synopsis of each of its commands, in their places.
std::string listEntries(Listed part)
{
    std::vector<const ShellCommand *> listed;
    for (const ShellCommand &command : shellCommands)
        if (command.listed == part)
            listed.push_back(&command);
    std::sort(listed.begin(), listed.end(),
              [](const ShellCommand *a, const ShellCommand *b) { return a->place < b->place; });
    std::string entries;
    for (const ShellCommand *command : listed) {
        const std::string page = fillPage(command->page, command->name);
        const size_t synopsis = page.find_first_not_of('\n') + 2;  // after its indent
        entries += "  - " + page.substr(synopsis, page.find('\n', synopsis) - synopsis) + "\n";
    }
    return entries;
}

void printHelp()
{
    printText("\n"
              "  available commands\n"
              "  ------------------\n" +
              listEntries(Listed::command) +
              "\n"
              "  additional commands for shellscripts\n"
              "  ------------------------------------\n" +
              listEntries(Listed::script) +
              "\n"
              "  Use `help <command>' to get detailed help for a shell command.\n");
}

void printCommandHelp(const char *name)
{
    if (name) {
        for (const ShellCommand &command : shellCommands) {
            if (std::strcmp(command.name, name) == 0) {
                printText(fillPage(command.page, name));
                return;
            }
        }
    }
    printHelp();
}

// Completion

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

void initializeReadline()
{
    size_t offered = 0;
    for (const ShellCommand &command : shellCommands)
        if (command.offered)
            commands[offered++] = command.name;
    commands[offered] = nullptr;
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


void execute(Session &session, char *text)
{
    Words words;
    words.command = strtok_r(text, " ", &words.rest);
    strlwr(words.command);
    for (const ShellCommand &command : shellCommands) {
        if (std::strcmp(command.name, words.command) == 0) {
            layoutCalls = 0;
            command.run(session, words);
            if (layoutCalls > 0 && !lineUp()) {
                tellLineDown();
                std::cerr << "warning: " << words.command
                          << " did not reach the layout: the line is down" << std::endl;
            }
            return;
        }
    }
    std::cerr << "unknown command: " << words.command << std::endl;
}

void closeScript(Script &script)
{
    std::fclose(script.file);
    script = Script{};
}

// The next line of the running script, echoed; null when none could be had.
char *readScriptLine(Script &script)
{
    char *line = nullptr;
    size_t capacity = 0;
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
    if (length > 0 && line[length - 1] == '\r')  // written on another system
        line[--length] = '\0';
    ++script.lineNumber;
    script.line = line;
    std::cout << line << std::endl;
    return line;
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

// The next line: from the running script (echoed), else from the prompt. Ctrl+C during
// a script ends the whole script.
char *nextLine(Session &session)
{
    Script &script = session.script;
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

}  // namespace

const char *commands[std::size(shellCommands) + 1];

int main(int argc, char **argv)
{
    parseCommandLine(argc, argv);

    Session session;
    char *line = nullptr;
    wait_s88_no = 0;
    wait_contact_no = 0;
    wait_bit = false;
    waiting = false;
    int result = sem_init(&wait_semaphore, 0, 0);
    if (result != 0)
        std::cerr << "error " << result << " when initialising unnamed semaphore" << std::endl;
    installInterruptHandler();
    std::ostream &log = sensorOutputStream;
    atTerminal = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
    logAbovePrompt = atTerminal && printSensorChanges && log.rdbuf() == std::cerr.rdbuf() &&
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

    printWelcome();
    startEngine();
    initializeReadline();

    while (!session.done) {
        std::free(line);
        line = nextLine(session);
        if (!line) {
            std::cout << std::endl;
            quit();
            break;
        }
        char *text = stripwhite(line);
        if (*text == '\0')
            continue;
        add_history(text);
        execute(session, text);
    }

    std::free(line);
    if (session.script.file)
        closeScript(session.script);
    sem_destroy(&wait_semaphore);
    return 0;
}
