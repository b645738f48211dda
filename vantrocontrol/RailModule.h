// The engine's one module: owns its parts, built in this order, destroyed in reverse.
#pragma once

#include "CallbackDispatcher.h"
#include "CommandDispenser.h"
#include "InterlockedCommandQueue.h"
#include "LineGuard.h"
#include "SerialPort.h"
#include "SerialPortHandler.h"

class RailModule {
public:
    // Command words are 32 bits wide.
    static constexpr unsigned long kMaxCommandWord = 0xFFFFFFFFul;
    // The poll byte carries the module count in its low six bits (bit 6 makes it a
    // single-module poll).
    static constexpr unsigned long kMaxModuleCount = 0x3F;

    RailModule(unsigned long portBase, unsigned long pollInterval, unsigned long moduleCount,
               PFN_RAIL_STATUS_CALLBACK pfnStatusCallback);
    // Drops the commands that still wait.
    ~RailModule();
    RailModule(const RailModule &) = delete;
    RailModule &operator=(const RailModule &) = delete;

    // Starts the dispatcher, then the pump; a failed start stops what it started.
    RCSTATUS Initialize();
    // Stops the dispatcher, then the pump.
    RCSTATUS Finalize();
    // Both work on the command queue alone, which every module shares and which outlives
    // them: a client may queue while another thread destroys the module.
    static RCSTATUS EnqueueCommand(unsigned long command, unsigned int priority,
                                   PFN_RAIL_COMPLETION pfnCompletion,
                                   unsigned long userValue);
    static RCSTATUS ClearQueue(unsigned long *droppedCount);
    RCSTATUS ScheduleCallback(ICallback *callback);
    RCSTATUS GetHealth(_RAILHEALTH *health);
    RCSTATUS GetLineReason(char *reason, unsigned long size);

    // The process's one command queue, created at load and never destroyed.
    static InterlockedCommandQueue &CommandQueue();

    InterlockedCommandQueue &m_commandQueue;
    CommandDispenser m_commandDispenser;
    CallbackDispatcher m_callbackDispatcher;
    LineGuard m_lineGuard;
    SerialPortHandler m_serialPortHandler;
    SerialPort m_serialPort;
};
