/* Built against the installed files alone, with pkg-config: drives train 1 on the
 * simulated layout until it reaches contact 1 of module 0. */
#define _POSIX_C_SOURCE 200809L
#include <stdatomic.h>
#include <stdio.h>
#include <time.h>
#include <vantro.h>

static atomic_int reached;

static void onContact(int module, int contact, bool value)
{
    if (module == 0 && contact == 1 && value)
        atomic_store(&reached, 1);
}

int main(void)
{
    if (!initVantro(4, onContact, 0, 0x3F8)) {
        fprintf(stderr, "initVantro failed\n");
        return 1;
    }
    if (!setTrain(1, 10, true, 0)) {
        fprintf(stderr, "setTrain failed\n");
        return 1;
    }
    /* Hang guard only: the contact comes within a poll cycle or two. */
    const struct timespec tick = {0, 10 * 1000 * 1000};
    for (int i = 0; i < 6000 && !atomic_load(&reached); ++i)
        nanosleep(&tick, NULL);
    _LINEHEALTH health;
    int healthy = getLineHealth(&health);
    if (!closeVantro()) {
        fprintf(stderr, "closeVantro failed\n");
        return 1;
    }
    if (!atomic_load(&reached)) {
        fprintf(stderr, "contact 0-1 never reported\n");
        return 1;
    }
    if (!healthy || health.pollsAnswered == 0 || !health.pumpRunning) {
        fprintf(stderr, "line health: %d, %lu polls answered, pump running %d\n", healthy,
                health.pollsAnswered, (int)health.pumpRunning);
        return 1;
    }
    printf("c client: contact 0-1 set\n");
    return 0;
}
