// The shell's configuration: set once from the command line, before the engine starts,
// and only read afterwards (the contact callback reads it on the engine's thread).
#ifndef VANTROSHELL_CONFIG_H
#define VANTROSHELL_CONFIG_H

#include <fstream>

namespace vantroshell {

struct Config {
    unsigned long io_address = 0x3F8;  // -a: the UART's I/O base address
    unsigned long s88count = 4;        // -c: S88 modules, 0-16
    unsigned long polling_intervall = 0;  // -p: ms between timed polls, 0 = none
    int freeTrainID = 0;               // -f: stopped after each train command, 0 = none
    bool printSensorChanges = false;   // -s: contact changes go to sensorOutputStream
};

// Written by parseCommandLine only.
extern Config config;
// The sensor log: a file opened by -s, or standard error's buffer.
extern std::ofstream sensorOutputStream;

// Reads the options into config and opens the sensor log; -h or a bad option prints the
// usage text and ends the process.
void parseCommandLine(int argc, char **argv);
void printCommandLineHelp(char *programName);
void printConfiguration();

}  // namespace vantroshell

#endif
