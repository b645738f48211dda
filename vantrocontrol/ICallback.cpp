/*
 * Defines the virtual destructor through which the queue and the dispatcher delete reports.
 */
#include "ICallback.h"

ICallback::~ICallback() {}
