// The one door through which the library reaches the platform's services.
//
// On Windows these are the system's own (kernel32, user32, winmm). Everywhere else they come
// from our stand-in in platform/posix/, which offers the same names with the behaviour the
// library relies on, so library code is written once against the Windows names.
#ifndef VAXTO_PLATFORM_SERVICES_H_
#define VAXTO_PLATFORM_SERVICES_H_

#if defined(_WIN32)
#include <windows.h>
#include <mmsystem.h>
#else
#include "platform/posix/winapi.h"
#endif

#endif  // VAXTO_PLATFORM_SERVICES_H_
