// The shell's line interpreter fed the input's lines, one at a time, as typed at the prompt.
#include "shell_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzshell::startInput();
    vantroshell::Session session;
    size_t start = 0;
    while (start <= size && !session.done) {
        size_t end = start;
        while (end < size && data[end] != '\n')
            ++end;
        // A typed line, as readline hands it over: a heap string.
        char *line = static_cast<char *>(std::malloc(end - start + 1));
        std::memcpy(line, data + start, end - start);
        line[end - start] = '\0';
        fuzzshell::runLine(session, line);
        std::free(line);
        fuzzshell::runScript(session);  // a load that opened its file runs it here
        start = end + 1;
    }
    fuzzshell::endInput();
    return 0;
}
