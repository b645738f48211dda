// What an SRCP command session's requests do: one handler a request, in a table
// by group.
#ifndef VANTROD_SRCP_COMMANDS_H
#define VANTROD_SRCP_COMMANDS_H

#include <string>

namespace vantrod {

class SrcpSession;

namespace srcp {

// Parses a line of a command session after GO, carries it out and answers it.
void execute(SrcpSession &session, const std::string &line);

} // namespace srcp
} // namespace vantrod

#endif
