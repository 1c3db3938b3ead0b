// Stand-in for the subset of the Windows services the library uses, for non-Windows builds.
//
// Written from what the library expects of each service, not from any platform header:
//  - A device namespace: drivers register under a name, and CreateFileA("\\.\NAME") opens
//    them. Handles are opaque, pointer-sized values that are never dereferenced; an unknown
//    or closed handle makes every call fail, never crash, and a close racing a request on
//    another thread never frees what that request is using.
//  - DeviceIoControl hands the request to the driver and reports its reply size, never more
//    than the capacity offered (as the buffered transfer method does; a test seam can turn
//    that off to play a faulty driver).
//  - The multimedia timer runs each periodic timer on its own thread against absolute
//    deadlines, so late ticks do not make later ones drift. Once timeKillEvent returns, no
//    callback of that timer starts; for a timer made with TIME_KILL_SYNCHRONOUS and killed
//    from any thread but its own, none is running either.
//  - Sleep pauses the calling thread; wsprintfA formats like the platform's (at most 1024
//    characters, no floating point).
// Test seams live in platform/posix/standin.h.
#ifndef VAXTO_PLATFORM_POSIX_WINAPI_H_
#define VAXTO_PLATFORM_POSIX_WINAPI_H_

#include <stddef.h>
#include <stdint.h>

#if !defined(VAXTO_PLATFORM_HANDLE)
#define VAXTO_PLATFORM_HANDLE
typedef void *HANDLE;
#endif
#if !defined(INVALID_HANDLE_VALUE)
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#endif

typedef uint32_t DWORD;
typedef int BOOL;
typedef unsigned int UINT;
typedef uintptr_t DWORD_PTR;
typedef void *LPVOID;
typedef DWORD *LPDWORD;
typedef const char *LPCSTR;
typedef UINT MMRESULT;
typedef struct OVERLAPPED OVERLAPPED, *LPOVERLAPPED;
typedef struct SECURITY_ATTRIBUTES SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

#define TRUE 1
#define FALSE 0
#define CALLBACK

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define OPEN_EXISTING 3u

typedef struct timecaps_tag {
  UINT wPeriodMin;
  UINT wPeriodMax;
} TIMECAPS, *LPTIMECAPS;
typedef void(CALLBACK *LPTIMECALLBACK)(UINT timer_id, UINT message, DWORD_PTR user,
                                       DWORD_PTR reserved1, DWORD_PTR reserved2);

#define TIMERR_NOERROR 0u
#define TIMERR_NOCANDO 97u
#define TIME_PERIODIC 0x0001u
#define TIME_KILL_SYNCHRONOUS 0x0100u

HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE template_file);
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out,
                     DWORD out_size, LPDWORD returned, LPOVERLAPPED overlapped);
BOOL CloseHandle(HANDLE object);
void Sleep(DWORD milliseconds);
BOOL SwitchToThread(void);  // yields the processor
int wsprintfA(char *out, const char *format, ...);
MMRESULT timeGetDevCaps(LPTIMECAPS caps, UINT size);
MMRESULT timeSetEvent(UINT delay, UINT resolution, LPTIMECALLBACK callback, DWORD_PTR user,
                      UINT flags);
MMRESULT timeKillEvent(UINT timer_id);

#endif  // VAXTO_PLATFORM_POSIX_WINAPI_H_
