// vantroshell: the operator shell of the layout.
//
// Reads operator lines at a readline prompt or from a script, turns them into
// libvantro calls, keeps a history, logs contact changes and waits for contacts.
// Everything runs on the main thread except statusCallback, which libvantro calls
// on the engine's dispatcher thread.
#include "config.h"
#include "help.h"
#include "interpreter.h"
#include "layout.h"
#include "terminal.h"
#include "vantro_layout.h"
#include "waitfor.h"

using namespace vantroshell;

int main(int argc, char **argv)
{
    parseCommandLine(argc, argv);
    VantroLayout vantro;
    useLayout(vantro);

    initializeWait();
    setUpTerminal();
    printWelcome();
    startEngine();
    initializeReadline();

    runShell();

    destroyWait();
    return 0;
}
