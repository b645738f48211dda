/*
 * Defines the virtual destructor through which a command's current owner deletes it.
 */
#include "ICommand.h"

ICommand::~ICommand() {}
