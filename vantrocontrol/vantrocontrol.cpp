// The engine's exported functions and its two globals.
#include "vantrocontrol.h"

#include <cerrno>
#include <new>

#include "RailModule.h"

RailModule *g_pRailModule = nullptr;
_STATUS g_lastStatus = {};

extern "C" {

RCSTATUS RailInitialize(unsigned long portBase, unsigned long /*reserved*/,
                        unsigned long pollInterval, unsigned long moduleCount,
                        void (*pfnStatusCallback)(_STATUS, _STATUS))
{
    if (g_pRailModule)
        return RC_ALREADY_INITIALIZED;
    if (portBase == 0 || moduleCount == 0 || moduleCount > RailModule::kMaxModuleCount || !pfnStatusCallback)
        return EINVAL;
    RailModule *module = nullptr;
    try {
        module = new (std::nothrow) RailModule(portBase, pollInterval, moduleCount,
                                               pfnStatusCallback);
    } catch (const std::bad_alloc &) {
        module = nullptr;
    }
    if (!module)
        return ENOMEM;
    g_pRailModule = module;
    return g_pRailModule->Initialize();
}

RCSTATUS RailFinalize(void)
{
    if (!g_pRailModule)
        return 0;
    const RCSTATUS rc = g_pRailModule->Finalize();
    if (rc)
        return rc;
    delete g_pRailModule;
    g_pRailModule = nullptr;
    return 0;
}

RCSTATUS RailEnqueueCommand(unsigned long command, unsigned int priority,
                            void (*pfnCompletion)(unsigned int, unsigned long),
                            unsigned long userValue)
{
    if (!g_pRailModule)
        return RC_NOT_INITIALIZED;
    if (command == 0 || command > RailModule::kMaxCommandWord)
        return EINVAL;
    return g_pRailModule->EnqueueCommand(command, priority, pfnCompletion, userValue);
}

RCSTATUS RailClearQueue(unsigned long *droppedCount)
{
    if (!g_pRailModule)
        return RC_NOT_INITIALIZED;
    return g_pRailModule->ClearQueue(droppedCount);
}

RCSTATUS RailGetHealth(_RAILHEALTH *health)
{
    if (!health)
        return EINVAL;
    *health = _RAILHEALTH{};
    if (!g_pRailModule)
        return RC_NOT_INITIALIZED;
    return g_pRailModule->GetHealth(health);
}

} // extern "C"
