/*
 * Turns the command line into the global config and prints it on request. parseCommandLine sets
 * defaults, walks the options with getopt, converts numbers through readUnsigned or readNumber and
 * opens the sensor log, then checks the combined result in reportConfiguration. A controller count
 * or free train id out of range is told on standard error and replaced by 0, and the shell goes
 * on; -h or an unknown option ends the process. Other code reads config directly, so parsing must
 * be done before the engine starts.
 */
#include "config.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <unistd.h>

#include "numbers.h"

namespace vantroshell {

Config config;
std::ofstream sensorOutputStream;

namespace {

// Reads an option value like strtoul on a 32-bit unsigned long: a negative number
// wraps modulo 2^32, a value beyond 32 bits saturates.
unsigned long readUnsigned(const char *text, int base)
{
    // strtoul sets errno on a range error but does not clear it, so an old ERANGE would look like
    // an overflow.
    errno = 0;
    unsigned long value = std::strtoul(text, nullptr, base);
    bool overflow = errno == ERANGE;
    const char *p = text;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = *p == '-';
    // strtoul returns "-5" already negated in unsigned arithmetic; subtracting from 0 gives 5
    // back, so that the size can be compared with 32 bits.
    unsigned long magnitude = negative ? 0UL - value : value;
    if (overflow || magnitude > UINT32_MAX)
        return UINT32_MAX;
    if (negative)
        return static_cast<uint32_t>(0U - static_cast<uint32_t>(magnitude));
    return magnitude;
}

void openSensorLog(const char *name)
{
    // ofstream has its own rdbuf() without arguments, which hides the one that sets a buffer. The
    // base class reference reaches the setter, which changes where the stream writes.
    std::ostream &log = sensorOutputStream;
    if (std::strcmp(name, "-") == 0) {
        log.rdbuf(std::cerr.rdbuf());
        return;
    }
    // A file named after "-s -" is written, not standard error.
    log.rdbuf(sensorOutputStream.rdbuf());
    sensorOutputStream.open(name);
    if (sensorOutputStream.fail()) {
        // Setting a buffer also clears the stream's error state, so later output goes to standard
        // error rather than being lost to the failed open.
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
    if (config.s88count == 0)
        std::cerr << programName
                  << ": with 0 s88 controllers the engine does not start (-c takes 1-16)"
                  << std::endl;
    if (config.io_address == 0)
        std::cerr << programName
                  << ": with I/O address 0 the engine does not start (-a takes a hexadecimal "
                     "address)"
                  << std::endl;
    if (config.polling_intervall != 0 && config.s88count != 0) {
        // The poll byte and two answer bytes a module, 11 bits each at 2400 baud: 55/12 ms.
        const unsigned long bytes = 1 + 2 * config.s88count;
        // Compares interval < bytes * 55 / 12 in whole numbers by multiplying out the 12. With 4
        // modules there are 9 bytes: an interval of 41 gives 492 < 495 and is told, 42 gives 504
        // and is not.
        if (config.polling_intervall * 12 < bytes * 55) {
            char cycle[32];
            std::snprintf(cycle, sizeof cycle, "%.2f", static_cast<double>(bytes) * 55 / 12);
            std::cerr << programName << ": polling interval " << config.polling_intervall
                      << " ms is shorter than one poll cycle (" << cycle
                      << " ms on the line for " << config.s88count
                      << " s88 controllers): no command will be sent between the polls"
                      << std::endl;
        }
    }
}

}  // namespace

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

// The defaults are set first and each option overwrites its own, so the last of a repeated -a, -c,
// -p or -f counts. reportConfiguration runs after the loop because its checks combine the interval
// with the number of modules, whatever order they were given in.
void parseCommandLine(int argc, char **argv)
{
    config.s88count = 4;
    config.polling_intervall = 0;
    config.io_address = 0x3F8;
    config.freeTrainID = 0;
    config.printSensorChanges = false;

    int option;
    while ((option = getopt(argc, argv, "hs:c:a:p:f:")) != -1) {
        switch (option) {
        case 'a':
            // Base 16 takes the address with or without 0x: "2f8" and "0x2f8" are the same.
            config.io_address = readUnsigned(optarg, 16);
            break;
        case 'c':
            config.s88count = readUnsigned(optarg, 10);
            // A negative count has wrapped to a large number, so "-1" is refused here as
            // 4294967295.
            if (config.s88count > 16) {
                std::cerr << argv[0] << ": invalid number of s88 controllers: " << config.s88count
                          << std::endl;
                config.s88count = 0;
            }
            break;
        case 'p':
            config.polling_intervall = readUnsigned(optarg, 10);
            break;
        case 'f':
            config.freeTrainID = readNumber(optarg);
            if (config.freeTrainID < 1 || config.freeTrainID > 80) {
                std::cerr << argv[0] << ": invalid free train id: " << config.freeTrainID << std::endl;
                config.freeTrainID = 0;
            }
            break;
        case 's':
            openSensorLog(optarg);
            // Set even if the file could not be opened, as the log then goes to standard error.
            config.printSensorChanges = true;
            break;
        // Reached by -h and by the ? that getopt returns for an unknown option or a missing value.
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
    // flags() replaces all format flags, so the 0x is written in the text before. The base stays
    // until it is set back: without that, 16 controllers would be printed as 10.
    std::cout.flags(std::ios::hex);
    std::cout << config.io_address;
    std::cout.flags(std::ios::dec);
    std::cout << std::endl << "  S88 controllers:        " << config.s88count << std::endl;
    std::cout << "  polling intervall:      ";
    if (config.polling_intervall == 0)
        std::cout << "disabled" << std::endl;
    else
        std::cout << config.polling_intervall << " ms" << std::endl;
    std::cout << "  print sensor changes:   " << (config.printSensorChanges ? "enabled" : "disabled")
              << std::endl;
    std::cout << "  free train id:          ";
    if (config.freeTrainID == 0)
        std::cout << "none" << std::endl;
    else
        std::cout << config.freeTrainID << std::endl;
    std::cout << std::endl;
}

}  // namespace vantroshell
