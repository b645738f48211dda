// Result codes inside the engine, built one way everywhere.
#pragma once

#include <cerrno>

#include "vantrocontrol.h"

// (facility << 16) | detail: a pthread call's error, or a detail of the facility's own.
inline RCSTATUS RcFacility(RCSTATUS facility, int detail)
{
    return RC_MAKE(facility, static_cast<RCSTATUS>(detail));
}

// The errno of the platform call that just failed, passed on bare.
inline RCSTATUS RcErrno()
{
    return static_cast<RCSTATUS>(errno);
}

// An error number returned by a call (pthread_join of the pump), passed on bare.
inline RCSTATUS RcError(int error)
{
    return static_cast<RCSTATUS>(error);
}
