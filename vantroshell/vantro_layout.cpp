/*
 * Passes each Layout call unchanged to the libvantro function of the same name and returns its
 * result as it is. The leading :: is essential: without it the name would find the member itself,
 * which would call itself without end.
 */
#include "vantro_layout.h"

namespace vantroshell {

int VantroLayout::initVantro(unsigned long moduleCount, void (*callback)(int, int, bool),
                             unsigned long pollingInterval, unsigned long ioAddress)
{
    return ::initVantro(moduleCount, callback, pollingInterval, ioAddress);
}

int VantroLayout::closeVantro() { return ::closeVantro(); }
int VantroLayout::go(int priority) { return ::go(priority); }
int VantroLayout::stop(int priority) { return ::stop(priority); }
_SENSORSTATE VantroLayout::getState() { return ::getState(); }

int VantroLayout::setElement(int elementid, bool straightorgreen, int priority)
{
    return ::setElement(elementid, straightorgreen, priority);
}

int VantroLayout::setTrain(int trainid, int speed, bool function_on, int priority)
{
    return ::setTrain(trainid, speed, function_on, priority);
}

int VantroLayout::changeTrainDirection(int trainid, bool function_on, int priority)
{
    return ::changeTrainDirection(trainid, function_on, priority);
}

int VantroLayout::waitForSentCommands(unsigned int idleMilliseconds)
{
    return ::waitForSentCommands(idleMilliseconds);
}

int VantroLayout::getLineHealth(_LINEHEALTH *health) { return ::getLineHealth(health); }

// size is the whole capacity of the caller's buffer; lineDownNotice passes 256 and uses the text
// only after a result of 1.
int VantroLayout::getLineReason(char *reason, unsigned long size)
{
    return ::getLineReason(reason, size);
}

}  // namespace vantroshell
