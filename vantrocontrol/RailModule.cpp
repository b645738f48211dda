#include "RailModule.h"

#include <cerrno>
#include <new>

#include "SimpleCommand.h"

namespace {
// Not destroyed at exit: the pump of a module left running may still take commands from it.
InterlockedCommandQueue *const s_pCommandQueue = new InterlockedCommandQueue;
} // namespace

InterlockedCommandQueue &RailModule::CommandQueue()
{
    return *s_pCommandQueue;
}

RailModule::RailModule(unsigned long portBase, unsigned long pollInterval,
                       unsigned long moduleCount, PFN_RAIL_STATUS_CALLBACK pfnStatusCallback)
    : m_commandQueue(CommandQueue()),
      m_commandDispenser(&m_commandQueue, pollInterval, moduleCount, pfnStatusCallback),
      m_callbackDispatcher(), m_lineGuard(&m_commandQueue, moduleCount, pfnStatusCallback),
      m_serialPortHandler(&m_commandDispenser, &m_lineGuard),
      m_serialPort(&m_serialPortHandler, portBase)
{
    // A module starts with an empty queue: a client that raced the last module's
    // destruction may have queued behind it.
    m_commandQueue.Clear(nullptr);
}

RailModule::~RailModule()
{
    m_commandQueue.Clear(nullptr);
}

RCSTATUS RailModule::Initialize()
{
    // The queue was emptied before the module became visible: what clients queue from then on
    // is kept for this module's pump.
    RCSTATUS rc = m_callbackDispatcher.StartDispatcher();
    if (rc)
        return rc;
    rc = m_serialPort.Open();
    if (rc)
        m_callbackDispatcher.StopDispatcher();
    return rc;
}

RCSTATUS RailModule::Finalize()
{
    const RCSTATUS rc = m_callbackDispatcher.StopDispatcher();
    if (rc)
        return rc;
    return m_serialPort.Close();
}

RCSTATUS RailModule::EnqueueCommand(unsigned long command, unsigned int priority,
                                    PFN_RAIL_COMPLETION pfnCompletion,
                                    unsigned long userValue)
{
    if (!command || command > kMaxCommandWord)
        return EINVAL;
    SimpleCommand *simpleCommand =
        new (std::nothrow) SimpleCommand(command, pfnCompletion, userValue);
    if (!simpleCommand)
        return ENOMEM;
    bool queued = false;
    const RCSTATUS rc = CommandQueue().Enqueue(simpleCommand, priority, &queued);
    if (!queued)
        delete simpleCommand;
    return rc;
}

RCSTATUS RailModule::ClearQueue(unsigned long *droppedCount)
{
    return CommandQueue().Clear(droppedCount);
}

RCSTATUS RailModule::ScheduleCallback(ICallback *callback)
{
    if (!callback)
        return EINVAL;
    return m_callbackDispatcher.ScheduleCallback(callback);
}

RCSTATUS RailModule::GetHealth(_RAILHEALTH *health)
{
    if (!health)
        return EINVAL;
    *health = _RAILHEALTH{};
    health->bytesSent = m_serialPortHandler.BytesSent();
    health->bytesReceived = m_serialPortHandler.BytesReceived();
    health->responses = m_serialPortHandler.Responses();
    health->pumpRunning = m_serialPort.PumpRunning() ? 1 : 0;
    health->lastError = m_serialPort.LastError();
    return m_commandQueue.Count(&health->commandsWaiting);
}

RCSTATUS RailModule::GetLineReason(char *reason, unsigned long size)
{
    if (!reason || size == 0)
        return EINVAL;
    m_serialPort.LineReason(reason, size);
    return 0;
}
