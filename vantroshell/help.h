// The help texts: the welcome banner, the command list and each command's page.
#ifndef VANTROSHELL_HELP_H
#define VANTROSHELL_HELP_H

namespace vantroshell {

void printWelcome();
// The page of the command or alias `name`; the command list for null or an unknown name.
void printCommandHelp(const char *name);

}  // namespace vantroshell

#endif
