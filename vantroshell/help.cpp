/*
 * Builds the help output from one set of pages and writes it to standard output. printCommandHelp
 * resolves a name or alias through findCommand and prints the matching page, or falls back to the
 * command list. The list has no synopses of its own: listEntries cuts the synopsis line out of
 * each page, so both outputs change together when a page is edited. fillPage puts the name asked
 * for and the configured module range into a page, which means that config must be set before help
 * is printed.
 */
#include "help.h"

#include "commands.h"
#include "config.h"

#include <cstring>
#include <iostream>
#include <string>
#include <utility>

namespace vantroshell {

namespace {

// Writes a text line by line, each line ended and flushed.
void printText(const std::string &text)
{
    // Only text that ends in a newline is printed; what follows the last one would be dropped, so
    // each page and the list must end with a newline. An empty line gives a substring of length 0
    // and is still written.
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        std::cout << text.substr(start, end - start) << std::endl;
}

// A help page with what changes filled in: {name} the name asked for, {modules} the
// range of the module numbers.
std::string fillPage(const char *page, const char *name)
{
    std::string text = page;
    // Module numbers start at 0: a count of 4 gives "0-3" and 16 gives "0-15". The count is
    // unsigned, so 0 needs its own text, as 0 - 1 would wrap to a huge number.
    const std::string modules = config.s88count == 0
                                    ? "none (no S88 controllers configured)"
                                    : "0-" + std::to_string(config.s88count - 1);
    for (const auto &[key, value] : {std::pair<std::string, std::string>{"{name}", name},
                                     {"{modules}", modules}}) {
        // The search goes on behind the inserted value, so a value that held its own key could not
        // make the loop run for ever. A page without the key is left as it is.
        for (size_t at = text.find(key); at != std::string::npos;
             at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    }
    return text;
}

// The command must be a main name from the command table, not an alias. printCommandHelp compares
// it with the name of the entry it found, and listEntries uses the result of findCommand without a
// test for null.
struct HelpPage {
    const char *command;
    const char *page;  // as printed; its synopsis is the command's entry in the list
};

// The pages of the commands, in the order of the command list. The waitfor page's
// paragraph ends with a line of two blanks, written apart so that they show.
const HelpPage pages[] = {
    {"settrain", R"(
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
    {"changetraindirection", R"(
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
    {"setelement", R"(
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
    {"stop", R"(
  stop <priority>

  priority: 0/1 (optional)

  This sends an emergency stop command which turns the power off.

  Examples: stop
            stop 1
)"},
    {"go", R"(
  go <priority>

  priority: 0/1 (optional)

  go reactivates the system after an emergency stop.

  Examples: go
            go 1
)"},
    {"stopalltrains", R"(
  stopalltrains

  This command sets all trains to speed 0 and deactivates the extra function.

  Examples: stopalltrains
)"},
    {"getstate", R"(
  getstate

  getstate exists primarily for compatibility reasons. It prints the current
  state of all sensors to the screen.

  Examples: getstate
)"},
    {"getconfig", R"(
  getconfig

  getconfig prints the current configuration to the screen.

  Examples: getconfig
)"},
    {"list", R"(
  list

  list displays the content of the shell history.

  Examples: list
)"},
    {"save", R"(
  save <scriptname>

  scriptname: filename (optional)

  save writes the content of the shell history to the file specified by
  <scriptname>. If the parameter is omitted the last filename given to load
  or save will be reused. If the file already exists save will overwrite it.

  Examples: save /shellscripts/shellscript
            save
)"},
    {"load", R"(
  load <scriptname>

  scriptname: filename (optional)

  load reads the file <scriptname> and executes every line as a shell command.
  If <scriptname> is omitted the file used for the previous call to load or
  save will be executed. Afterwards all commands of the file will appear in
  the shell history.

  Examples: load /shellscripts/shellscript
            load
)"},
    {"help", R"(
  help <command>

  command: name of a shell command (optional)

  help displays the documentation for <command> or the list of available shell
  command, if no paramater is given.

  Examples: help
            help settrain
)"},
    {"reinit", R"(
  reinit

  With reinit the Vantro Shell can be restarted after a hardware crash.
  This command may take some time.

  Examples: reinit
)"},
    {"exit", R"(
  {name}

  This command closes all hardware connections and ends the Vantro Shell.
  A keyboard shortcut for this command is to press Ctrl+D in an empty prompt.

  Examples: exit
            quit
            q
)"},
    {"wait", R"(
  wait <milliseconds>

  milliseconds: 0-1000000 (optional)

  wait delays the execution of the naxt command in a shell script for the
  number of miliseconds specified by the parameter. If <milliseconds> is
  omitted the delay will be one second.

  Examples: wait
            wait 500
)"},
    {"waitfor", R"(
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
    {"rem", R"(
  rem <comment>

  comment: text (optional)

  This command allows comments in shellscripts.

  Examples: rem This is a comment.
)"},
};

// One part of the command list: the synopsis of each of its commands.
std::string listEntries(bool scriptPart)
{
    // The order of the entries is that of pages, not of the command table: save stands before load
    // here, the other way round there.
    std::string entries;
    for (const HelpPage &entry : pages) {
        const ShellCommand *command = findCommand(entry.command);
        // Only forScripts decides the part. wait, waitfor and rem go to the second; load and save
        // carry notInScripts but stay in the first.
        if (((command->flags & forScripts) != 0) != scriptPart)
            continue;
        const std::string page = fillPage(entry.page, entry.command);
        // Relies on how a page begins: a newline, two blanks, then the synopsis. On the exit page
        // the first blank is at index 1, so the synopsis starts at 3 and the entry becomes "  -
        // exit".
        const size_t synopsis = page.find_first_not_of('\n') + 2;  // after its indent
        entries += "  - " + page.substr(synopsis, page.find('\n', synopsis) - synopsis) + "\n";
    }
    return entries;
}

// Goes through all pages twice, once for each part, so that a command appears in exactly one of
// them.
void printHelp()
{
    printText("\n"
              "  available commands\n"
              "  ------------------\n" +
              listEntries(false) +
              "\n"
              "  additional commands for shellscripts\n"
              "  ------------------------------------\n" +
              listEntries(true) +
              "\n"
              "  Use `help <command>' to get detailed help for a shell command.\n");
}

}  // namespace

// Shows the configuration as parsed, so it belongs after parseCommandLine.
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

// Null, an unknown name and a command without a page all end at the list. Aliases share the page
// of their command.
void printCommandHelp(const char *name)
{
    if (const ShellCommand *command = name ? findCommand(name) : nullptr) {
        for (const HelpPage &entry : pages) {
            if (std::strcmp(entry.command, command->name) == 0) {
                // Passes the name asked for, not the command's own: "help q" shows the exit page
                // with q as its synopsis, while the list shows exit.
                printText(fillPage(entry.page, name));
                return;
            }
        }
    }
    printHelp();
}

}  // namespace vantroshell
