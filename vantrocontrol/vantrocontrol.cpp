// The engine's exported functions and its two globals.
#include "vantrocontrol.h"

#include <pthread.h>

#include <cerrno>
#include <new>

#include "RailModule.h"
#include "RcStatus.h"
#include "RcText.h"

RailModule *g_pRailModule = nullptr;
_STATUS g_lastStatus = {};

namespace {

// Serialises RailInitialize and RailFinalize. Never taken on the dispatcher thread: a
// finalise on another thread holds it while it joins that thread.
pthread_mutex_t s_lifecycleMutex = PTHREAD_MUTEX_INITIALIZER;

// g_pRailModule is written under the lifecycle mutex and read by any thread without it.
RailModule *LoadModule()
{
    return __atomic_load_n(&g_pRailModule, __ATOMIC_ACQUIRE);
}

void StoreModule(RailModule *module)
{
    __atomic_store_n(&g_pRailModule, module, __ATOMIC_RELEASE);
}

class LifecycleLock {
public:
    LifecycleLock() : m_error(pthread_mutex_lock(&s_lifecycleMutex)) {}
    ~LifecycleLock()
    {
        if (!m_error)
            pthread_mutex_unlock(&s_lifecycleMutex);
    }
    LifecycleLock(const LifecycleLock &) = delete;
    LifecycleLock &operator=(const LifecycleLock &) = delete;
    RCSTATUS Error() const { return m_error ? RcFacility(RCFAC_MODULE, m_error) : 0; }

private:
    int m_error;
};

} // namespace

extern "C" {

RCSTATUS RailInitialize(unsigned long portBase, unsigned long /*reserved*/,
                        unsigned long pollInterval, unsigned long moduleCount,
                        PFN_RAIL_STATUS_CALLBACK pfnStatusCallback)
{
    // A dispatcher thread belongs to a module that exists.
    if (CallbackDispatcher::OnDispatcherThread())
        return RC_ALREADY_INITIALIZED;
    LifecycleLock lock;
    if (lock.Error())
        return lock.Error();
    if (LoadModule())
        return RC_ALREADY_INITIALIZED;
    if (portBase == 0 || moduleCount == 0 || moduleCount > RailModule::kMaxModuleCount ||
        !pfnStatusCallback)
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
    StoreModule(module);
    const RCSTATUS rc = module->Initialize();
    if (rc) {
        // Nothing of a failed start stays: the next RailInitialize starts afresh.
        StoreModule(nullptr);
        delete module;
    }
    return rc;
}

RCSTATUS RailFinalize(void)
{
    // As the dispatcher's stop answers there: the thread cannot wait for itself to end.
    if (CallbackDispatcher::OnDispatcherThread())
        return RcFacility(RCFAC_DISPATCHER, EDEADLK);
    LifecycleLock lock;
    if (lock.Error())
        return lock.Error();
    RailModule *module = LoadModule();
    if (!module)
        return 0;
    const RCSTATUS rc = module->Finalize();
    if (rc)
        return rc;
    // A client thread may still be queuing into the module's command queue, which outlives
    // the module; nothing else of the module is reached without the lifecycle mutex.
    StoreModule(nullptr);
    delete module;
    return 0;
}

RCSTATUS RailEnqueueCommand(unsigned long command, unsigned int priority,
                            PFN_RAIL_COMPLETION pfnCompletion,
                            unsigned long userValue)
{
    if (!LoadModule())
        return RC_NOT_INITIALIZED;
    if (command == 0 || command > RailModule::kMaxCommandWord)
        return EINVAL;
    return RailModule::EnqueueCommand(command, priority, pfnCompletion, userValue);
}

RCSTATUS RailClearQueue(unsigned long *droppedCount)
{
    if (!LoadModule())
        return RC_NOT_INITIALIZED;
    return RailModule::ClearQueue(droppedCount);
}

RCSTATUS RailGetHealth(_RAILHEALTH *health)
{
    if (!health)
        return EINVAL;
    *health = _RAILHEALTH{};
    // A callback's module outlives the callback. Elsewhere a stop could destroy the module
    // while it is read: the read waits for a stop under way.
    if (CallbackDispatcher::OnDispatcherThread())
        return LoadModule()->GetHealth(health);
    LifecycleLock lock;
    if (lock.Error())
        return lock.Error();
    RailModule *module = LoadModule();
    if (!module)
        return RC_NOT_INITIALIZED;
    return module->GetHealth(health);
}

RCSTATUS RailGetLineReason(char *reason, unsigned long size)
{
    if (!reason || size == 0)
        return EINVAL;
    reason[0] = '\0';
    // As RailGetHealth: a stop under way is waited for.
    if (CallbackDispatcher::OnDispatcherThread())
        return LoadModule()->GetLineReason(reason, size);
    LifecycleLock lock;
    if (lock.Error())
        return lock.Error();
    RailModule *module = LoadModule();
    if (!module)
        return RC_NOT_INITIALIZED;
    return module->GetLineReason(reason, size);
}

RCSTATUS RailGetErrorText(RCSTATUS code, char *text, unsigned long size)
{
    if (!text || size == 0)
        return EINVAL;
    RcMeaning(code, text, size);
    return 0;
}

} // extern "C"
