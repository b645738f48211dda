// vantroshell: the operator shell of the layout.
//
// Reads operator lines at a readline prompt or from a script, turns them into
// libvantro calls, keeps a history, logs contact changes and waits for contacts.
// Everything runs on the main thread except statusCallback, which libvantro calls
// on the engine's dispatcher thread.

#include <vantro.h>

#include <readline/history.h>
#include <readline/readline.h>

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
#include <string>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

// Command names offered for completion of the first word ("q" is accepted but not offered).
const char *commands[] = {
    "settrain", "changetraindirection", "setelement", "stop", "go", "stopalltrains",
    "getstate", "getconfig", "list", "load", "save", "help", "?", "reinit",
    "exit", "quit", "wait", "waitfor", "rem", nullptr,
};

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

constexpr int lineBufferSize = 1024;
constexpr size_t scriptNameSize = 255;
constexpr int interruptKey = 3;  // what the key reader hands readline for Ctrl+C

// State of main that lives for the whole run.
struct Session {
    std::ifstream scriptStream;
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

void printHelp()
{
    static const char *const lines[] = {
        "",
        "  available commands",
        "  ------------------",
        "  - settrain <trainid> <speed> <function_on> <priority>",
        "  - changetraindirection <trainid> <function_on> <priority>",
        "  - setelement <elementid> <straightorgreen> <priority>",
        "  - stop <priority>",
        "  - go <priority>",
        "  - stopalltrains",
        "  - getstate",
        "  - getconfig",
        "  - list",
        "  - save <scriptname>",
        "  - load <scriptname>",
        "  - help <command>",
        "  - reinit",
        "  - exit",
        "",
        "  additional commands for shellscripts",
        "  ------------------------------------",
        "  - wait <milliseconds>",
        "  - waitfor <s88_no> <contact_no> <state>",
        "  - rem <comment>",
        "",
        "  Use `help <command>' to get detailed help for a shell command.",
    };
    for (const char *line : lines)
        std::cout << line << std::endl;
}

struct HelpPage {
    const char *synopsis;  // null: two spaces and the name asked for
    bool moduleRange;      // starts the parameters with the range of s88_no
    std::vector<const char *> parameters;
    std::vector<std::vector<const char *>> paragraphs;
    std::vector<const char *> examples;  // without their "  Examples: " lead
    bool closingEmptyLine;
};

const HelpPage settrainPage{
    "  settrain <trainid> <speed> <function_on> <priority>",
    false,
    {"  trainid:     1-80 (optional)", "  speed:       0-15 (optional)",
     "  function_on: 0/1  (optional)", "  priority:    0/1  (optional)"},
    {{"  settrain accelerates the train with id <trainid> to speed <speed>. If the",
      "  third parameter is set to 1, the extra function of the train is activated."},
     {"  If <priority> is set to 1, the command is sent before every other commands,",
      "  which may wait to be sent to the hardware. If <priority> is ommited, its",
      "  default value is 0. If not set, the extra function is activated by default."},
     {"  You can stop a train by simply calling settrain with <trainid> only or by",
      "  setting <speed> to 0. Speed 15 is equivalent to changetraindirection.",
      "  settrain without any argument does the same as stopalltrains."}},
    {"settrain 12 14", "settrain 12", "settrain 12 0 0 1", "settrain"},
    true,
};

const HelpPage changetraindirectionPage{
    "  changetraindirection <trainid> <function_on> <priority>",
    false,
    {"  trainid:     1-80", "  function_on: 0/1  (optional)", "  priority:    0/1  (optional)"},
    {{"  changetraindirection stops the train with id <trainid> and changes its",
      "  direction. If the second parameter is set to 1, the build-in extra function",
      "  (typically light) is activated."},
     {"  If <priority> is set to 1, the command is sent before every other commands,",
      "  which may wait to be sent to the hardware. If <priority> is ommited, its",
      "  default value is 0. The extra function is deactivated by default if it is",
      "  not explicitly set."}},
    {"changetraindirection 12", "changetraindirection 12 1", "changetraindirection 12 0 1"},
    true,
};

const HelpPage setelementPage{
    "  setelement <elementid> <straightorgreen> <priority>",
    false,
    {"  elementid:       1-48", "  straightorgreen: 0/1", "  priority:        0/1  (optional)"},
    {{"  setelement switches the signal or switch with id <elementid> to the",
      "  position described by the value of <straightorgreen>.",
      "  A value of 0 means for a switch to become round while 1 identifies the",
      "  straight position. A signal is turned to green if <straightorgreen> is 1",
      "  and to red if it is set to 0."}},
    {"setelement 29 1", "setelement 29 0 1"},
    false,
};

const HelpPage stopPage{
    "  stop <priority>",
    false,
    {"  priority: 0/1 (optional)"},
    {{"  This sends an emergency stop command which turns the power off."}},
    {"stop", "stop 1"},
    false,
};

const HelpPage goPage{
    "  go <priority>",
    false,
    {"  priority: 0/1 (optional)"},
    {{"  go reactivates the system after an emergency stop."}},
    {"go", "go 1"},
    false,
};

const HelpPage stopalltrainsPage{
    "  stopalltrains",
    false,
    {},
    {{"  This command sets all trains to speed 0 and deactivates the extra function."}},
    {"stopalltrains"},
    false,
};

const HelpPage getstatePage{
    "  getstate",
    false,
    {},
    {{"  getstate exists primarily for compatibility reasons. It prints the current",
      "  state of all sensors to the screen."}},
    {"getstate"},
    false,
};

const HelpPage getconfigPage{
    "  getconfig",
    false,
    {},
    {{"  getconfig prints the current configuration to the screen."}},
    {"getconfig"},
    false,
};

const HelpPage listPage{
    "  list",
    false,
    {},
    {{"  list displays the content of the shell history."}},
    {"list"},
    false,
};

const HelpPage loadPage{
    "  load <scriptname>",
    false,
    {"  scriptname: filename (optional)"},
    {{"  load reads the file <scriptname> and executes every line as a shell command.",
      "  If <scriptname> is omitted the file used for the previous call to load or",
      "  save will be executed. Afterwards all commands of the file will appear in",
      "  the shell history."}},
    {"load /shellscripts/shellscript", "load"},
    false,
};

const HelpPage savePage{
    "  save <scriptname>",
    false,
    {"  scriptname: filename (optional)"},
    {{"  save writes the content of the shell history to the file specified by",
      "  <scriptname>. If the parameter is omitted the last filename given to load",
      "  or save will be reused. If the file already exists save will overwrite it."}},
    {"save /shellscripts/shellscript", "save"},
    false,
};

const HelpPage helpPage{
    "  help <command>",
    false,
    {"  command: name of a shell command (optional)"},
    {{"  help displays the documentation for <command> or the list of available shell",
      "  command, if no paramater is given."}},
    {"help", "help settrain"},
    false,
};

const HelpPage reinitPage{
    "  reinit",
    false,
    {},
    {{"  With reinit the Vantro Shell can be restarted after a hardware crash.",
      "  This command may take some time."}},
    {"reinit"},
    false,
};

const HelpPage exitPage{
    nullptr,
    false,
    {},
    {{"  This command closes all hardware connections and ends the Vantro Shell.",
      "  A keyboard shortcut for this command is to press Ctrl+D in an empty prompt."}},
    {"exit", "quit", "q"},
    false,
};

const HelpPage waitPage{
    "  wait <milliseconds>",
    false,
    {"  milliseconds: 0-1000000 (optional)"},
    {{"  wait delays the execution of the naxt command in a shell script for the",
      "  number of miliseconds specified by the parameter. If <milliseconds> is",
      "  omitted the delay will be one second."}},
    {"wait", "wait 500"},
    false,
};

const HelpPage waitforPage{
    "  waitfor <s88_no> <contact_no> <state>",
    true,
    {"  state:      0/1  (optional)"},
    {{"  waitfor delays the execution of the next command in a shell script until",
      "  the specified sensor <s88_no>-<contact_no> reaches the value <state>.",
      "  <state> can be omitted. Its default value is 1.", "  "}},
    {"waitfor 3 10 0", "waitfor 3 10"},
    false,
};

const HelpPage remPage{
    "  rem <comment>",
    false,
    {"  comment: text (optional)"},
    {{"  This command allows comments in shellscripts."}},
    {"rem This is a comment."},
    false,
};

void printPage(const HelpPage &page, const char *name)
{
    std::cout << std::endl;
    if (page.synopsis)
        std::cout << page.synopsis << std::endl;
    else
        std::cout << "  " << name << std::endl;
    std::cout << std::endl;
    if (page.moduleRange || !page.parameters.empty()) {
        if (page.moduleRange) {
            if (s88count == 0)
                std::cout << "  s88_no:     none (no S88 controllers configured)" << std::endl;
            else
                std::cout << "  s88_no:     0-" << s88count - 1 << std::endl;
        }
        for (const char *line : page.parameters)
            std::cout << line << std::endl;
        std::cout << std::endl;
    }
    for (const auto &paragraph : page.paragraphs) {
        for (const char *line : paragraph)
            std::cout << line << std::endl;
        std::cout << std::endl;
    }
    bool first = true;
    for (const char *example : page.examples) {
        std::cout << (first ? "  Examples: " : "            ") << example << std::endl;
        first = false;
    }
    if (page.closingEmptyLine)
        std::cout << std::endl;
}

void printCommandHelp(const char *name);

// ---------------------------------------------------------------------------------------
// Engine, trains and contacts

void statusCallback(int module, int contact, bool value)
{
    if (printSensorChanges)
        sensorOutputStream << module << '-' << contact << ' ' << value;
    if (waiting.load(std::memory_order_acquire) &&
        module == wait_s88_no.load(std::memory_order_relaxed) &&
        contact == wait_contact_no.load(std::memory_order_relaxed) &&
        value == wait_bit.load(std::memory_order_relaxed)) {
        // Claiming the wait clears it before the post, so a waitfor that the woken
        // main thread arms at once is not disarmed here.
        bool armed = true;
        if (waiting.compare_exchange_strong(armed, false, std::memory_order_acq_rel)) {
            if (printSensorChanges)
                sensorOutputStream << " => waiting succesfull";
            sem_post(&wait_semaphore);
        }
    }
    if (printSensorChanges)
        sensorOutputStream << std::endl;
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

void freeTrainStop()
{
    if (freeTrainID != 0)
        setTrain(freeTrainID, 0, false, 0);
}

void stopAllTrains()
{
    for (int id = 1; id <= 80; ++id)
        setTrain(id, 0, false, 0);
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

void quit()
{
    // Let what was already queued reach the line before the engine drops it.
    waitForSentCommands(2000);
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

// Sleeps for the given time; with `interruptible` Ctrl+C ends the sleep early.
void sleepFor(int64_t milliseconds, bool interruptible)
{
    if (milliseconds <= 0)
        return;
    const int64_t deadline = monotonicNanoseconds() + milliseconds * 1000000;
    sigset_t sigint, open;
    sigemptyset(&sigint);
    sigaddset(&sigint, SIGINT);
    pthread_sigmask(SIG_BLOCK, &sigint, &open);
    for (;;) {
        if (interruptible && interrupted.load())
            break;
        int64_t left = deadline - monotonicNanoseconds();
        if (left <= 0)
            break;
        timespec span{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        // SIGINT is let through only while sleeping, so none is missed in between.
        ppoll(nullptr, 0, &span, &open);
    }
    pthread_sigmask(SIG_SETMASK, &open, nullptr);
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
        pthread_sigmask(SIG_BLOCK, &sigint, &open);
        if (interrupted.exchange(false)) {
            pthread_sigmask(SIG_SETMASK, &open, nullptr);
            return interruptKey;
        }
        pollfd input{fd, POLLIN, 0};
        int ready = ppoll(&input, 1, nullptr, &open);
        int pollErrno = errno;
        pthread_sigmask(SIG_SETMASK, &open, nullptr);
        if (ready < 0) {
            if (pollErrno == EINTR)
                continue;
            return EOF;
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
        setTrain(id, 0, false, 0);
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
    setTrain(id, speed, function, priorityWord ? readNumber(priorityWord) : 0);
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
    changeTrainDirection(id, functionWord && readNumber(functionWord) != 0,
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
    setElement(id, readNumber(positionWord) != 0, priorityWord ? readNumber(priorityWord) : 0);
}

int priorityArgument(Words &words)
{
    const char *word = words.next();
    return word ? readNumber(word) : 0;
}

void runStop(Session &, Words &words) { stop(priorityArgument(words)); }
void runGo(Session &, Words &words) { go(priorityArgument(words)); }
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

void runLoad(Session &session, Words &words)
{
    if (session.scriptStream.is_open()) {
        std::cerr << "The load command is not allowed in script files." << std::endl;
        return;
    }
    if (!scriptName(session, words, "running shellscript: ", "running last shellscript: "))
        return;
    session.scriptStream.open(session.lastScriptName);
    if (!session.scriptStream.is_open())
        session.scriptStream.clear();
}

void runSave(Session &session, Words &words)
{
    if (session.scriptStream.is_open()) {
        std::cerr << "The save command is not allowed in script files." << std::endl;
        return;
    }
    if (!scriptName(session, words, "saving history to scriptfile: ",
                    "saving history to last scriptfile: "))
        return;
    std::ofstream file(session.lastScriptName);
    if (!file.is_open())
        return;
    HIST_ENTRY **entries = history_list();
    for (int i = 0; entries && entries[i]; ++i)
        file << entries[i]->line << '\n';
    file.close();
    if (file.fail())
        std::cerr << "error: could not write history to scriptfile: " << session.lastScriptName
                  << std::endl;
}

void runReinit(Session &, Words &)
{
    closeVantro();
    sleepFor(2000, false);
    startEngine();
}

void runExit(Session &session, Words &)
{
    quit();
    session.done = true;
}

void runWait(Session &, Words &words)
{
    const char *word = words.next();
    sleepFor(word ? readNumber(word) : 1000, true);
    if (interrupted.load() && isatty(STDOUT_FILENO))
        std::cout << std::endl;  // ends the line of the terminal's ^C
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

    int result = -1;
    bool took = false;
    if (!interrupted.load()) {
        for (;;) {
            result = sem_wait(&wait_semaphore);
            if (result == 0) {
                took = true;
                break;
            }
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
    if (result == 0)
        result = -1;  // woken by Ctrl+C, reported as an interrupted wait
    std::cerr << "error " << result << " while waiting" << std::endl;
}

struct ShellCommand {
    const char *name;
    void (*run)(Session &, Words &);
    const HelpPage *page;
};

// Dispatch and help, in the order in which names are compared.
const ShellCommand shellCommands[] = {
    {"settrain", runSettrain, &settrainPage},
    {"changetraindirection", runChangetraindirection, &changetraindirectionPage},
    {"setelement", runSetelement, &setelementPage},
    {"stop", runStop, &stopPage},
    {"go", runGo, &goPage},
    {"stopalltrains", runStopalltrains, &stopalltrainsPage},
    {"getstate", runGetstate, &getstatePage},
    {"getconfig", runGetconfig, &getconfigPage},
    {"list", runList, &listPage},
    {"load", runLoad, &loadPage},
    {"save", runSave, &savePage},
    {"help", runHelp, &helpPage},
    {"?", runHelp, &helpPage},
    {"reinit", runReinit, &reinitPage},
    {"exit", runExit, &exitPage},
    {"quit", runExit, &exitPage},
    {"q", runExit, &exitPage},
    {"wait", runWait, &waitPage},
    {"waitfor", runWaitfor, &waitforPage},
    {"rem", runRem, &remPage},
};

void printCommandHelp(const char *name)
{
    if (name) {
        for (const ShellCommand &command : shellCommands) {
            if (std::strcmp(command.name, name) == 0) {
                printPage(*command.page, name);
                return;
            }
        }
    }
    printHelp();
}

void execute(Session &session, char *text)
{
    Words words;
    words.command = strtok_r(text, " ", &words.rest);
    strlwr(words.command);
    for (const ShellCommand &command : shellCommands) {
        if (std::strcmp(command.name, words.command) == 0) {
            command.run(session, words);
            return;
        }
    }
    std::cerr << "unknown command: " << words.command << std::endl;
}

// The next line: from the running script (echoed), else from the prompt.
char *nextLine(Session &session)
{
    interrupted.store(false);
    std::ifstream &script = session.scriptStream;
    if (script.is_open()) {
        if (script.good()) {
            char *buffer = static_cast<char *>(std::malloc(lineBufferSize));
            if (buffer) {
                script.getline(buffer, lineBufferSize);
                std::cout << buffer << std::endl;
                return buffer;
            }
            std::cerr << "error: no memory for a script line, script stopped" << std::endl;
        }
        script.close();
        script.clear();
    }
    return readline("Vantro$ ");
}

}  // namespace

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
    sem_destroy(&wait_semaphore);
    return 0;
}
