/*
 * Routes the engine start and the line check through one borrowed Layout pointer; useLayout must
 * set it before the other functions here run, since they dereference it.
 */
#include "layout.h"

#include "config.h"
#include "waitfor.h"

#include <pthread.h>
#include <signal.h>

namespace vantroshell {

namespace {
Layout *current = nullptr;
}

void useLayout(Layout &layout) { current = &layout; }

Layout &layout() { return *current; }

void startEngine()
{
    sigset_t sigint, previous;
    sigemptyset(&sigint);
    sigaddset(&sigint, SIGINT);
    pthread_sigmask(SIG_BLOCK, &sigint, &previous);
    layout().initVantro(config.s88count, statusCallback, config.polling_intervall,
                        config.io_address);
    // Restoring the saved mask, instead of unblocking SIGINT, keeps a block the caller already
    // had.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

bool lineUp()
{
    _LINEHEALTH health;
    // health is read only after a result of 1; otherwise the line counts as down.
    return layout().getLineHealth(&health) == 1 && health.pumpRunning;
}

}  // namespace vantroshell
