// The shell's script reader fed whole script files: any bytes, NUL bytes, huge lines, CR.
#include "shell_harness.h"

#include <fstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzshell::startInput();
    {
        std::ofstream script("script", std::ios::binary | std::ios::trunc);
        script.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    }
    vantroshell::Session session;
    char load[] = "load script";
    fuzzshell::runLine(session, load);
    if (!session.script.file)
        std::abort();
    fuzzshell::runScript(session);
    fuzzshell::endInput();
    return 0;
}
