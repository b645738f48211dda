// One unit of traffic on the serial line: bytes to send and a response of known length.
#pragma once

#include "vantrocontrol.h"

class ICommand {
public:
    virtual ~ICommand();
    // count null: 22. buffer null: *count = total length. Otherwise byte `index` into
    // buffer[0] with *count = 1, or *count = 0 when index is past the end.
    virtual RCSTATUS GetData(unsigned char *buffer, unsigned long *count, unsigned long index) = 0;
    // Number of response bytes that follow the command's last byte.
    virtual RCSTATUS GetExpectedResponseLength(unsigned long *length) = 0;
    // Called once when the command is finished (last byte sent, or response complete).
    virtual RCSTATUS Complete(unsigned char *data, unsigned long length) = 0;
};
