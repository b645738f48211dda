// The layout as the shell drives it: libvantro's entry points behind an interface, so
// that the program binds libvantro (VantroLayout) and tests and fuzz targets a fake.
#ifndef VANTROSHELL_LAYOUT_H
#define VANTROSHELL_LAYOUT_H

#include <vantro.h>

namespace vantroshell {

class Layout {
public:
    virtual ~Layout() = default;
    virtual int initVantro(unsigned long moduleCount, void (*callback)(int, int, bool),
                           unsigned long pollingInterval, unsigned long ioAddress) = 0;
    virtual int closeVantro() = 0;
    virtual int go(int priority) = 0;
    virtual int stop(int priority) = 0;
    virtual _SENSORSTATE getState() = 0;
    virtual int setElement(int elementid, bool straightorgreen, int priority) = 0;
    virtual int setTrain(int trainid, int speed, bool function_on, int priority) = 0;
    virtual int changeTrainDirection(int trainid, bool function_on, int priority) = 0;
    virtual int waitForSentCommands(unsigned int idleMilliseconds) = 0;
    virtual int getLineHealth(_LINEHEALTH *health) = 0;
    virtual int getLineReason(char *reason, unsigned long size) = 0;
};

// The layout the shell drives: set once, before the shell starts.
void useLayout(Layout &layout);
Layout &layout();

// Starts the engine with the configuration, SIGINT blocked so that the engine's threads
// inherit the block and Ctrl+C always reaches the main thread.
void startEngine();
// Whether commands reach the layout: the engine runs and so does its pump.
bool lineUp();

}  // namespace vantroshell

#endif
