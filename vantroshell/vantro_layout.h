// The layout through libvantro: the program's binding of Layout.
#ifndef VANTROSHELL_VANTRO_LAYOUT_H
#define VANTROSHELL_VANTRO_LAYOUT_H

#include "layout.h"

namespace vantroshell {

// Holds no data of its own, so every instance drives the same library. useLayout keeps only the
// address, so the object must outlive all use of layout(); in main it is a local that lives until
// the shell has ended. override turns a signature that drifts from Layout into a compile error.
class VantroLayout : public Layout {
public:
    int initVantro(unsigned long moduleCount, void (*callback)(int, int, bool),
                   unsigned long pollingInterval, unsigned long ioAddress) override;
    int closeVantro() override;
    int go(int priority) override;
    int stop(int priority) override;
    _SENSORSTATE getState() override;
    int setElement(int elementid, bool straightorgreen, int priority) override;
    int setTrain(int trainid, int speed, bool function_on, int priority) override;
    int changeTrainDirection(int trainid, bool function_on, int priority) override;
    int waitForSentCommands(unsigned int idleMilliseconds) override;
    int getLineHealth(_LINEHEALTH *health) override;
    int getLineReason(char *reason, unsigned long size) override;
};

}  // namespace vantroshell

#endif
