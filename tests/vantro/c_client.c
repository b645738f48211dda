/* A C client of libvantro: includes its public header alone. Exit status 0
 * when every call answered as expected, else the number of the failed check. */
#include "vantro.h"

#include <stdio.h>
#include <string.h>

static int reports;

static void onContact(int module, int contact, bool value)
{
    (void)module;
    (void)contact;
    (void)value;
    ++reports;
}

#define CHECK(n, cond)                                      \
    do {                                                    \
        if (!(cond)) {                                      \
            fprintf(stderr, "check %d failed: %s\n", n, #cond); \
            return n;                                       \
        }                                                   \
    } while (0)

int main(void)
{
    _SENSORSTATE state = getState();
    int i;
    for (i = 0; i < 256; ++i)
        CHECK(1, state.state[i] == 0);
    CHECK(2, sizeof(state) == 256);
    CHECK(3, setTrain(1, 5, true, 0) == 0);  /* no engine yet */
    CHECK(4, closeVantro() == 1);
    CHECK(5, waitForSentCommands(0) == 1);
    CHECK(6, initVantro(4, onContact, 0, 0x3F8) == 1);
    CHECK(7, setTrain(1, 5, true, 0) == 1);
    CHECK(8, changeTrainDirection(1, false, 1) == 1);
    CHECK(9, setElement(3, true, 0) == 1);
    CHECK(10, setResetMode(false, 0) == 1);
    CHECK(11, go(0) == 1 && stop(0) == 1);
    CHECK(12, setTrain(1, 96, false, 0) == 0);  /* speed outside its four bits */
    CHECK(13, setElement(300, true, 0) == 0);
    CHECK(14, waitForSentCommands(20000) == 1);
    CHECK(15, closeVantro() == 1);
    CHECK(16, reports == 0);
    {
        /* The engine's codes in words, with or without an engine. */
        char text[128];
        CHECK(17, getErrorText(0x50001, text, sizeof text) == 1 &&
                      strcmp(text, "framing error or runaway UART") == 0);
        CHECK(18, getErrorText(0xA0002, text, 4) == 1 && strcmp(text, "the") == 0);
        CHECK(19, getErrorText(0x50001, NULL, sizeof text) == 0);
        CHECK(20, getErrorText(0x50001, text, 0) == 0);
    }
    return 0;
}
