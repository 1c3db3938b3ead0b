/* The host program: loads the vaxto library at run time, as an application does, and checks it
 * from the outside through the public header alone.
 *
 *   host [--driver] [--single-threaded] [library]
 *        (default library: vaxto.dll on Windows, libvaxto.so elsewhere)
 *
 * With a device behind instance 0 (always so with --driver, else when instance 0 opens) it runs
 * the whole interface against the simulated device: identity, ports, digital I/O, reset, raw
 * bulk reads and their trace lines, timer-driven and polled capture of the counter pattern with
 * every sample checked, the overrun report and the stop rules. Without one it checks what a
 * machine without the driver sees.
 *
 * The timer-driven captures are the only checks that start a thread (the library's timer
 * callback). --single-threaded leaves them out, for a run where a second thread cannot work
 * (wine's 32-bit loader under a user-mode emulator). Every run prints the size of that subset on
 * a line of its own, "single-threaded subset: N checks", so a full run and a subset run can be
 * compared.
 *
 * Output: one line per check, "ok" or "FAIL" first. Export checks (names, and on Windows the
 * ordinals and the empty slots) are summed up on a line of their own; the closing line counts
 * the behaviour checks only, "N passed, N failed", so that it reads the same on every
 * platform. The exit code is non-zero when any check failed.
 */
#if defined(_WIN32)
#define __USE_MINGW_ANSI_STDIO 1 /* C99 formats (%lld, %zu) from any C runtime */
#endif
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "vaxto.h"

/* Any function pointer, as the loader hands it out; cast to the export's own type to call. */
typedef void (*AnyFn)(void);

/* The platform shim: loader, pauses, a millisecond clock and a temporary redirection of
 * standard output. The only platform-specific part of this program. */
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#define HOST_DEFAULT_LIBRARY "vaxto.dll"
#define HOST_HAS_ORDINALS 1
typedef HMODULE Library;
static Library OpenLibrary(const char *path) { return LoadLibraryA(path); }
static AnyFn FindByName(Library lib, const char *name) { return (AnyFn)GetProcAddress(lib, name); }
static AnyFn FindByOrdinal(Library lib, int ordinal) {
  return (AnyFn)GetProcAddress(lib, MAKEINTRESOURCEA(ordinal));
}
static void DescribeLoadError(char *text, size_t size) {
  snprintf(text, size, "LoadLibraryA error %lu", (unsigned long)GetLastError());
}
static void CloseLibrary(Library lib) { FreeLibrary(lib); }
static void PauseMs(int ms) { Sleep((DWORD)ms); }
static unsigned long NowMs(void) { return (unsigned long)GetTickCount(); }
static int MakeTempFile(char *path, size_t size) {
  char folder[MAX_PATH];
  if (size < MAX_PATH || GetTempPathA(sizeof(folder), folder) == 0 ||
      GetTempFileNameA(folder, "vxh", 0, path) == 0) {
    return -1;
  }
  return _open(path, _O_RDWR | _O_BINARY | _O_TRUNC, _S_IREAD | _S_IWRITE);
}
static int FdDup(int fd) { return _dup(fd); }
static int FdDup2(int from, int to) { return _dup2(from, to); }
static int FdClose(int fd) { return _close(fd); }
static int FdReadFromStart(int fd, char *text, int size) {
  _lseek(fd, 0, SEEK_SET);
  return _read(fd, text, (unsigned)size);
}
#else
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
#define HOST_DEFAULT_LIBRARY "libvaxto.so"
#define HOST_HAS_ORDINALS 0
typedef void *Library;
/* RTLD_NODELETE: the stand-in's simulated devices live as long as the process, reachable
 * from the library's static storage; unmapping it at dlclose would orphan them. */
static Library OpenLibrary(const char *path) {
  return dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
}
static AnyFn FindByName(Library lib, const char *name) {
  AnyFn fn;
  void *symbol = dlsym(lib, name);
  memcpy(&fn, &symbol, sizeof(fn)); /* POSIX: object and function pointers share a form */
  return fn;
}
static void DescribeLoadError(char *text, size_t size) {
  const char *error = dlerror();
  snprintf(text, size, "%s", error != NULL ? error : "dlopen failed");
}
static void CloseLibrary(Library lib) { dlclose(lib); }
static void PauseMs(int ms) {
  struct timespec pause;
  pause.tv_sec = ms / 1000;
  pause.tv_nsec = (long)(ms % 1000) * 1000000L;
  nanosleep(&pause, NULL);
}
static unsigned long NowMs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (unsigned long)now.tv_sec * 1000UL + (unsigned long)(now.tv_nsec / 1000000L);
}
static int MakeTempFile(char *path, size_t size) {
  const char *folder = getenv("TMPDIR");
  snprintf(path, size, "%s/vaxto-host-XXXXXX", folder != NULL && *folder ? folder : "/tmp");
  return mkstemp(path);
}
static int FdDup(int fd) { return dup(fd); }
static int FdDup2(int from, int to) { return dup2(from, to); }
static int FdClose(int fd) { return close(fd); }
static int FdReadFromStart(int fd, char *text, int size) {
  lseek(fd, 0, SEEK_SET);
  return (int)read(fd, text, (size_t)size);
}
#endif

/* Every export with its fixed ordinal. The pointer types come from the header's own
 * declarations, so a call through them cannot drift from the signature the library promises. */
#define HOST_EXPORTS(X) \
  X(1, OpenDevice)      \
  X(2, CloseDevice)     \
  X(3, Info)            \
  X(12, AD)             \
  X(13, Read)           \
  X(14, StopAD)         \
  X(15, DI)             \
  X(16, DO)             \
  X(22, AD_Pro)         \
  X(23, Read_Pro)       \
  X(24, StopAD_Pro)     \
  X(25, PollAD_Pro)     \
  X(51, inb)            \
  X(52, outb)           \
  X(53, BulkRead)       \
  X(55, ResetUSB)

typedef struct Api {
#define HOST_API_MEMBER(ordinal, name) __typeof__(&VAXTO_##name) name;
  HOST_EXPORTS(HOST_API_MEMBER)
#undef HOST_API_MEMBER
} Api;

#if HOST_HAS_ORDINALS
/* Ordinals inside the table's range that must hold no function: one from each empty run. */
static const int kEmptyOrdinals[] = {4, 17, 26, 54};
#endif

/* What the simulated device promises (sim/README.md). */
enum {
  kPacingLowPort = 6, /* word port 6-7; a write arms sampling */
  kLatchPort = 2,     /* a plain latch: reads back what was written */
  kOtherLatchPort = 3,
  kDigitalLoopbackXor = 0x5AA5, /* digital inputs = outputs XOR this */
  kInstances = 4                /* instances 0-3 exist */
};

/* Set-up values for capture of the counter pattern (signal 0) with sampling on (port 4 bit
 * 0): port0Low, port1Low, port0High, port4Bit4, port4Bit0, port4Bit2. */
#define HOST_COUNTER_SETUP 0, 0, 0, 0, 1, 0

/* Pacing values: a moderate rate the timer keeps up with, and the fastest the device takes,
 * which outruns the timer's four transfer sizes per 10 ms tick but not a polling loop. */
enum { kModeratePacing = 100, kFastestPacing = 12 };

typedef struct Tally {
  int passed;
  int failed;
} Tally;

static void Check(Tally *tally, int ok, const char *format, ...) {
  va_list args;
  va_start(args, format);
  printf("%s ", ok ? "ok  " : "FAIL");
  vprintf(format, args);
  printf("\n");
  va_end(args);
  if (ok) {
    ++tally->passed;
  } else {
    ++tally->failed;
  }
}

/* Resolves one export by name; where the platform has ordinals, also checks that its ordinal
 * gives the same function. NULL when the name does not resolve. */
static AnyFn ResolveExport(Library lib, int ordinal, const char *name, Tally *exports) {
  AnyFn by_name = FindByName(lib, name);
#if HOST_HAS_ORDINALS
  AnyFn by_ordinal = FindByOrdinal(lib, ordinal);
  Check(exports, by_name != NULL && by_name == by_ordinal,
        "export %s resolves by name and by ordinal %d to one function%s", name, ordinal,
        by_name == NULL         ? " (name not found)"
        : by_ordinal == NULL    ? " (ordinal empty)"
        : by_name != by_ordinal ? " (they differ)"
                                : "");
#else
  (void)ordinal;
  Check(exports, by_name != NULL, "export %s resolves by name", name);
#endif
  return by_name;
}

/* Fills `api` by name (a missing export stays NULL) and checks the empty ordinal slots. */
static void ResolveExports(Library lib, Api *api, Tally *exports) {
#define HOST_RESOLVE(ordinal, name) \
  api->name = (__typeof__(api->name))ResolveExport(lib, ordinal, "VAXTO_" #name, exports);
  HOST_EXPORTS(HOST_RESOLVE)
#undef HOST_RESOLVE
#if HOST_HAS_ORDINALS
  for (size_t i = 0; i < sizeof(kEmptyOrdinals) / sizeof(kEmptyOrdinals[0]); ++i) {
    Check(exports, FindByOrdinal(lib, kEmptyOrdinals[i]) == NULL,
          "empty ordinal %d holds no function", kEmptyOrdinals[i]);
  }
#endif
}

static int HasAllExports(const Api *api) {
#define HOST_PRESENT(ordinal, name) api->name != NULL &&
  return HOST_EXPORTS(HOST_PRESENT) 1;
#undef HOST_PRESENT
}

/* ---- Standard output capture: the library's trace lines go to the process's stdout. ---- */

typedef struct Capture {
  char path[300];
  int file;
  int saved;
} Capture;

static int CaptureBegin(Capture *capture) {
  fflush(stdout);
  capture->file = MakeTempFile(capture->path, sizeof(capture->path));
  if (capture->file < 0) return 0;
  capture->saved = FdDup(1);
  if (capture->saved < 0 || FdDup2(capture->file, 1) < 0) {
    FdClose(capture->file);
    remove(capture->path);
    return 0;
  }
  return 1;
}

/* Restores stdout and returns what was written meanwhile (at most size - 1 bytes). */
static void CaptureEnd(Capture *capture, char *text, size_t size) {
  int length;
  fflush(stdout);
  FdDup2(capture->saved, 1);
  FdClose(capture->saved);
  length = FdReadFromStart(capture->file, text, (int)size - 1);
  text[length > 0 ? length : 0] = '\0';
  FdClose(capture->file);
  remove(capture->path);
}

/* `text` on one line for a check's text: line feeds shown as "/", carriage returns as "^". */
static const char *OneLine(char *text) {
  for (char *c = text; *c != '\0'; ++c) {
    if (*c == '\n') *c = '/';
    if (*c == '\r') *c = '^';
  }
  return text;
}

/* ---- The counter pattern: sample k is k modulo 65536, low byte first in the stream. ---- */

typedef struct Pattern {
  unsigned char prefix[2]; /* bytes expected before the counter starts */
  int prefix_length;
  long long bytes;     /* bytes checked so far, prefix included */
  long long broken_at; /* stream offset of the first wrong byte, -1 while intact */
  int got;
  int wanted;
} Pattern;

static void PatternStart(Pattern *pattern) {
  memset(pattern, 0, sizeof(*pattern));
  pattern->broken_at = -1;
}

static void PatternByte(Pattern *pattern, int byte) {
  int wanted;
  if (pattern->bytes < pattern->prefix_length) {
    wanted = pattern->prefix[pattern->bytes];
  } else {
    const long long offset = pattern->bytes - pattern->prefix_length;
    const long long sample = offset / 2;
    wanted = (int)((offset % 2 == 0 ? sample : sample >> 8) & 0xFF);
  }
  if (pattern->broken_at < 0 && byte != wanted) {
    pattern->broken_at = pattern->bytes;
    pattern->got = byte;
    pattern->wanted = wanted;
  }
  ++pattern->bytes;
}

static void PatternBytes(Pattern *pattern, const unsigned char *bytes, int count) {
  for (int i = 0; i < count; ++i) PatternByte(pattern, bytes[i]);
}

/* Samples go back into the stream bytes they came from; a slot outside 0-65535 breaks it. */
static void PatternSamples(Pattern *pattern, const int *samples, int count) {
  for (int i = 0; i < count; ++i) {
    const int sample = samples[i];
    if ((sample & ~0xFFFF) != 0 && pattern->broken_at < 0) {
      pattern->broken_at = pattern->bytes;
      pattern->got = sample;
      pattern->wanted = -1;
    }
    PatternByte(pattern, sample & 0xFF);
    PatternByte(pattern, (sample >> 8) & 0xFF);
  }
}

static long long PatternSamplesSeen(const Pattern *pattern) {
  return (pattern->bytes - pattern->prefix_length) / 2;
}

/* " intact" or where it broke, for a check's text. */
static const char *PatternVerdict(const Pattern *pattern, char *text, size_t size) {
  if (pattern->broken_at < 0) {
    snprintf(text, size, "intact");
  } else {
    snprintf(text, size, "broken at stream byte %lld: %d where %d was due", pattern->broken_at,
             pattern->got, pattern->wanted);
  }
  return text;
}

/* ---- Behaviour checks ---- */

typedef struct Host {
  const Api *api;
  HANDLE device; /* instance 0 */
  Tally *tally;
} Host;

static int samples[VAXTO_READ_MAX_SAMPLES];
static unsigned char bulk[VAXTO_BULK_MAX_BYTES];

/* Behaviour on a machine where the driver is not installed: no device file exists. */
static void CheckWithoutDriver(const Api *api, Tally *behaviour) {
  HANDLE device = api->OpenDevice(0);
  int result;
  Check(behaviour, device == INVALID_HANDLE_VALUE,
        "VAXTO_OpenDevice(0) without the driver gives INVALID_HANDLE_VALUE (%p)", (void *)device);
  result = api->CloseDevice(INVALID_HANDLE_VALUE);
  Check(behaviour, result == 0, "VAXTO_CloseDevice(INVALID_HANDLE_VALUE) gives 0 (%d)", result);
}

/* Instances 0-3 are separate devices; numbers beyond them name no device file. */
static void CheckInstances(const Host *host) {
  const Api *api = host->api;
  static const int kMissing[] = {kInstances, -1};
  HANDLE last = api->OpenDevice(kInstances - 1);
  int result;

  Check(host->tally, last != INVALID_HANDLE_VALUE, "VAXTO_OpenDevice(%d) gives a handle",
        kInstances - 1);
  for (size_t i = 0; i < sizeof(kMissing) / sizeof(kMissing[0]); ++i) {
    HANDLE missing = api->OpenDevice(kMissing[i]);
    Check(host->tally, missing == INVALID_HANDLE_VALUE,
          "VAXTO_OpenDevice(%d), no such device, gives INVALID_HANDLE_VALUE", kMissing[i]);
    if (missing != INVALID_HANDLE_VALUE) api->CloseDevice(missing);
  }
  if (last != INVALID_HANDLE_VALUE) {
    const int written =
        api->outb(host->device, kLatchPort, 0x11) | api->outb(last, kLatchPort, 0x22);
    const int mine = api->inb(host->device, kLatchPort);
    const int theirs = api->inb(last, kLatchPort);
    Check(host->tally, written == 0 && mine == 0x11 && theirs == 0x22,
          "instances 0 and %d keep their own ports (port %d reads 0x%x and 0x%x)", kInstances - 1,
          kLatchPort, mine, theirs);
    result = api->CloseDevice(last);
    Check(host->tally, result == 0, "VAXTO_CloseDevice of an open handle gives 0 (%d)", result);
  }
}

/* Stopping or reading a capture that was never started is harmless and says so. Runs before
 * any capture starts in this process. */
static void CheckStopRulesBeforeCapture(const Host *host) {
  const Api *api = host->api;
  PollCarry carry = {0, 0};
  int result = api->StopAD(host->device);
  Check(host->tally, result == 0, "VAXTO_StopAD without a capture gives 0 (%d)", result);
  result = api->Read_Pro(host->device, samples);
  Check(host->tally, result == 1, "VAXTO_Read_Pro before VAXTO_AD_Pro gives 1 (%d)", result);
  result = api->PollAD_Pro(host->device, &carry, samples);
  Check(host->tally, result == 1, "VAXTO_PollAD_Pro before VAXTO_AD_Pro gives 1 (%d)", result);
  result = api->Read(host->device, samples);
  Check(host->tally, result == 0, "VAXTO_Read before any capture, device healthy, gives 0 (%d)",
        result);
}

static void CheckReset(const Host *host) {
  const Api *api = host->api;
  int latch;
  int status;
  int result;
  api->outb(host->device, kLatchPort, 0x33);
  result = api->ResetUSB(host->device);
  Check(host->tally, result == 0, "VAXTO_ResetUSB gives 0 (%d)", result);
  latch = api->inb(host->device, kLatchPort);
  status = api->inb(host->device, VAXTO_PORT_STATUS);
  Check(host->tally,
        latch == 0 && status >= 0 &&
            (status & (VAXTO_STATUS_DATA | VAXTO_STATUS_EMPTY | VAXTO_STATUS_HEALTHY)) ==
                (VAXTO_STATUS_EMPTY | VAXTO_STATUS_HEALTHY),
        "after a reset latches read 0 and the status is healthy, no data (0x%x, status 0x%x)",
        latch, status);
}

/* Exactly 70 bytes written: the bytes after them keep their canary, and each of the 70 is
 * written in one of two runs with different canaries. The text is two non-empty strings
 * joined by three spaces. */
static void CheckInfo(const Host *host) {
  const Api *api = host->api;
  char first[VAXTO_INFO_TEXT_BYTES + 10];
  char second[sizeof(first)];
  int results[2];
  int unwritten = -1;
  int overrun = -1;
  const char *joint;

  memset(first, 0xA5, sizeof(first));
  memset(second, 0x5A, sizeof(second));
  results[0] = api->Info(host->device, first);
  results[1] = api->Info(host->device, second);
  Check(host->tally, results[0] == 0 && results[1] == 0, "VAXTO_Info gives 0 (%d, %d)", results[0],
        results[1]);
  for (int i = 0; i < VAXTO_INFO_TEXT_BYTES && unwritten < 0; ++i) {
    if ((unsigned char)first[i] == 0xA5 && (unsigned char)second[i] == 0x5A) unwritten = i;
  }
  for (int i = VAXTO_INFO_TEXT_BYTES; i < (int)sizeof(first) && overrun < 0; ++i) {
    if ((unsigned char)first[i] != 0xA5 || (unsigned char)second[i] != 0x5A) overrun = i;
  }
  Check(host->tally, unwritten < 0 && overrun < 0,
        "VAXTO_Info writes exactly %d bytes (first unwritten: %d, first beyond: %d)",
        VAXTO_INFO_TEXT_BYTES, unwritten, overrun);
  first[VAXTO_INFO_TEXT_BYTES - 1] = '\0';
  joint = strstr(first, "   ");
  Check(host->tally,
        memchr(second, '\0', VAXTO_INFO_TEXT_BYTES) != NULL && joint != NULL && joint != first &&
            joint[3] != '\0' && joint[3] != ' ',
        "identity text is two strings joined by three spaces: \"%s\"", first);
}

/* outb then inb on plain latches, with the truncations the interface promises. */
static void CheckPorts(const Host *host) {
  static const struct {
    int write_port, value, read_port, expected;
    const char *why;
  } kCases[] = {
      {kLatchPort, 0x5A, kLatchPort, 0x5A, "round trip"},
      {kOtherLatchPort, 0xA5, kOtherLatchPort, 0xA5, "round trip on another latch"},
      {kLatchPort, 511, kLatchPort, 0xFF, "value 511 is written as 255"},
      {kLatchPort + 256, 0x3C, kLatchPort, 0x3C, "port 258 writes port 2"},
      {kLatchPort, 0x77, kLatchPort + 256, 0x77, "port 258 reads port 2"},
  };
  const Api *api = host->api;
  for (size_t i = 0; i < sizeof(kCases) / sizeof(kCases[0]); ++i) {
    const int written = api->outb(host->device, kCases[i].write_port, kCases[i].value);
    const int got = api->inb(host->device, kCases[i].read_port);
    Check(host->tally, written == 0 && got == kCases[i].expected,
          "outb(%d, 0x%x) then inb(%d) gives 0x%x: %s (outb %d, inb 0x%x)", kCases[i].write_port,
          kCases[i].value, kCases[i].read_port, kCases[i].expected, kCases[i].why, written, got);
  }
}

/* VAXTO_DO then VAXTO_DI: the inputs read back the outputs through the device's loopback. */
static void CheckDigital(const Host *host) {
  static const struct {
    int value;
    const char *why;
  } kCases[] = {
      {0x0000, "all low"},
      {0xFFFF, "all high"},
      {0x1234, "bytes in their places"},
      {0x10345, "bits above 16 dropped"},
  };
  const Api *api = host->api;
  int byte;
  for (size_t i = 0; i < sizeof(kCases) / sizeof(kCases[0]); ++i) {
    const int written = api->DO(host->device, kCases[i].value);
    const int inputs = api->DI(host->device);
    const int expected = (kCases[i].value & 0xFFFF) ^ kDigitalLoopbackXor;
    Check(host->tally, written == 0 && inputs == expected,
          "VAXTO_DO(0x%x) then VAXTO_DI gives 0x%04x: %s (DO %d, DI 0x%04x)", kCases[i].value,
          expected, kCases[i].why, written, inputs);
  }
  api->DO(host->device, 0x1234);
  byte = api->inb(host->device, 270);
  Check(host->tally, byte == ((0x1234 ^ kDigitalLoopbackXor) & 0xFF),
        "inb(270) reads the low byte of the digital inputs as port 14 (0x%x)", byte);
}

/* Raw bulk reads after a set-up through the ports alone: the bytes form the counter pattern
 * from the reset on, whatever the reply sizes, and each read prints its trace line. */
static void CheckBulkReads(const Host *host) {
  const Api *api = host->api;
  char trace[512];
  char expected[512];
  char verdict[128];
  Capture capture;
  Pattern pattern;
  int one;
  int none;
  int full;
  int setup;
  int traced;
  int failed_read = 0;

  setup = api->ResetUSB(host->device) | api->outb(host->device, VAXTO_PORT_STATUS, 0) |
          api->outb(host->device, VAXTO_PORT_CONTROL, VAXTO_CONTROL_SAMPLING) |
          api->outb(host->device, kPacingLowPort, 200);
  PauseMs(20);
  PatternStart(&pattern);

  if (!CaptureBegin(&capture)) {
    Check(host->tally, 0, "standard output can be redirected to a temporary file");
    return;
  }
  one = api->BulkRead(host->device, bulk, 65537);
  PatternBytes(&pattern, bulk, one > 0 ? one : 0);
  none = api->BulkRead(host->device, bulk, 65536);
  full = api->BulkRead(host->device, bulk, VAXTO_BULK_MAX_BYTES);
  PatternBytes(&pattern, bulk, full > 0 ? full : 0);
  CaptureEnd(&capture, trace, sizeof(trace));

  Check(host->tally, setup == 0 && one == 1,
        "VAXTO_BulkRead length 65537 asks for 1 byte and gets it (%d)", one);
  Check(host->tally, none == 0, "VAXTO_BulkRead length 65536 asks for 0 bytes, gets 0 (%d)", none);
  Check(host->tally, full > 0 && full <= VAXTO_BULK_MAX_BYTES,
        "VAXTO_BulkRead of %d bytes while sampling gives 1-%d bytes (%d)", VAXTO_BULK_MAX_BYTES,
        VAXTO_BULK_MAX_BYTES, full);
  snprintf(expected, sizeof(expected),
           "BULK read Length:%d\nBULK read Length:%d\nBULK read Length:%d\n", one, none, full);
  traced = strcmp(trace, expected) == 0;
  Check(host->tally, traced,
        "one trace line per bulk read on standard output, with its byte count (got \"%s\")",
        OneLine(trace));

  /* Odd lengths split samples between replies; the stream continues across them. */
  for (int i = 0; i < 16; ++i) {
    const int got = api->BulkRead(host->device, bulk, 1001);
    if (got < 0) failed_read = 1;
    PatternBytes(&pattern, bulk, got > 0 ? got : 0);
    PauseMs(1);
  }
  api->outb(host->device, VAXTO_PORT_CONTROL, 0);
  Check(host->tally, !failed_read && pattern.broken_at < 0 && pattern.bytes > 1,
        "raw bulk bytes form the counter pattern from the reset on: %lld bytes, %s", pattern.bytes,
        PatternVerdict(&pattern, verdict, sizeof(verdict)));
}

/* Drains a timer-driven capture until the device FIFO is empty and a read after that finds
 * nothing: then every sample made is delivered. Returns 1 when the tail was drained, 0 on a
 * failed read or when it did not empty within `limit_ms`. */
static int DrainTimerCapture(const Host *host, Pattern *pattern, unsigned long limit_ms) {
  const unsigned long start = NowMs();
  while (NowMs() - start < limit_ms) {
    const int status = host->api->inb(host->device, VAXTO_PORT_STATUS);
    const int got = host->api->Read(host->device, samples);
    if (got < 0) return 0;
    PatternSamples(pattern, samples, got);
    if (status >= 0 && (status & VAXTO_STATUS_DATA) == 0 && got == 0) return 1;
    PauseMs(20);
  }
  return 0;
}

static void CheckTimerCapture(const Host *host) {
  const Api *api = host->api;
  char verdict[128];
  Pattern pattern;
  long long while_sampling;
  int failed_read = 0;
  int drained;
  int started;
  int stopped;
  int stopped_again;
  unsigned long begin;

  started = api->AD(host->device, HOST_COUNTER_SETUP, kModeratePacing);
  Check(host->tally, started == 0, "VAXTO_AD, counter pattern at pacing %d, gives 0 (%d)",
        kModeratePacing, started);
  if (started != 0) return;

  PatternStart(&pattern);
  begin = NowMs();
  while (NowMs() - begin < 1500 && !failed_read) {
    const int got = api->Read(host->device, samples);
    if (got < 0) {
      failed_read = 1;
    } else {
      PatternSamples(&pattern, samples, got);
    }
    PauseMs(20);
  }
  while_sampling = PatternSamplesSeen(&pattern);
  /* Sampling stops first; what the device still holds is collected before the timer stops. */
  api->outb(host->device, VAXTO_PORT_CONTROL, 0);
  drained = !failed_read && DrainTimerCapture(host, &pattern, 3000);
  stopped = api->StopAD(host->device);
  stopped_again = api->StopAD(host->device);

  Check(host->tally, !failed_read && while_sampling > 0 && pattern.broken_at < 0,
        "timer capture: every VAXTO_Read succeeds and %lld samples follow the counter, %s",
        PatternSamplesSeen(&pattern), PatternVerdict(&pattern, verdict, sizeof(verdict)));
  Check(host->tally, drained,
        "timer capture: after sampling stops the tail drains until the device holds nothing");
  Check(host->tally, stopped == 0 && stopped_again == 0, "VAXTO_StopAD gives 0, twice (%d, %d)",
        stopped, stopped_again);
}

/* At the fastest pacing the timer cannot keep up: the device's FIFO overruns and VAXTO_Read
 * reports -1, never a stream with a hole in it, and keeps reporting it. */
static void CheckOverrun(const Host *host) {
  const Api *api = host->api;
  char verdict[128];
  Pattern pattern;
  int started;
  int reported = 0;
  int again = 0;
  unsigned long begin;
  unsigned long took = 0;

  started = api->AD(host->device, HOST_COUNTER_SETUP, kFastestPacing);
  PatternStart(&pattern);
  begin = NowMs();
  while (started == 0 && NowMs() - begin < 10000) {
    const int got = api->Read(host->device, samples);
    if (got < 0) {
      reported = 1;
      took = NowMs() - begin;
      again = api->Read(host->device, samples);
      break;
    }
    PatternSamples(&pattern, samples, got);
    PauseMs(20);
  }
  api->StopAD(host->device);
  api->outb(host->device, VAXTO_PORT_CONTROL, 0);
  api->ResetUSB(host->device);

  Check(host->tally, started == 0 && reported,
        "timer capture at pacing %d: VAXTO_Read reports the overrun as -1 (after %lu ms)",
        kFastestPacing, took);
  Check(host->tally, reported && pattern.broken_at < 0,
        "timer capture at pacing %d: the %lld samples before the -1 follow the counter, %s",
        kFastestPacing, PatternSamplesSeen(&pattern),
        PatternVerdict(&pattern, verdict, sizeof(verdict)));
  Check(host->tally, again == -1, "the overrun holds: the next VAXTO_Read gives -1 too (%d)",
        again);
}

/* Reads a polled capture until `wanted` samples came, stops sampling, and reads on until the
 * device reports no data. `carry` selects VAXTO_PollAD_Pro. Returns 0 after that clean end,
 * -1 when a read reports an overrun, -2 when it does not end within 10 s. */
static int PolledCapture(const Host *host, PollCarry *carry, Pattern *pattern, long long wanted) {
  const Api *api = host->api;
  const unsigned long begin = NowMs();
  int stopping = 0;
  while (NowMs() - begin < 10000) {
    const int got = carry != NULL ? api->PollAD_Pro(host->device, carry, samples)
                                  : api->Read_Pro(host->device, samples);
    if (got < 0) return got;
    PatternSamples(pattern, samples, got);
    if (stopping && got == 0) return 0;
    if (!stopping && PatternSamplesSeen(pattern) >= wanted) {
      api->outb(host->device, VAXTO_PORT_CONTROL, 0);
      stopping = 1;
    }
  }
  return -2;
}

/* A polled capture from the set-up on, retried when the device reports an overrun: at the
 * fastest pacing its FIFO holds 39 ms, and a loaded machine can stall a process that long. The
 * stream before a -1 must still be intact; a broken one is never retried. With `carry` the
 * capture runs on VAXTO_PollAD_Pro with 0x5A seeded in the record, else on VAXTO_Read_Pro.
 * Returns the last read's result, with the overruns seen in `*overruns`. */
static int PolledCaptureRetried(const Host *host, PollCarry *carry, Pattern *pattern,
                                int *overruns) {
  enum { kAttempts = 5, kWanted = 200000 };
  int last = -1;
  *overruns = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int started = host->api->AD_Pro(host->device, HOST_COUNTER_SETUP, kFastestPacing);
    PatternStart(pattern);
    if (carry != NULL) {
      pattern->prefix[0] = 0x5A;
      pattern->prefix_length = 1;
      carry->pending = 1;
      carry->value = 0x5A;
    }
    if (started != 0) return -2;
    last = PolledCapture(host, carry, pattern, kWanted);
    if (last != -1 || pattern->broken_at >= 0) break;
    ++*overruns;
  }
  return last;
}

static void CheckPolledCapture(const Host *host) {
  const Api *api = host->api;
  char verdict[128];
  Pattern pattern;
  PollCarry carry;
  int last;
  int overruns;
  int stopped;
  int after_stop;

  /* VAXTO_Read_Pro keeps the odd byte in the library. */
  last = PolledCaptureRetried(host, NULL, &pattern, &overruns);
  stopped = api->StopAD_Pro(host->device);
  after_stop = api->Read_Pro(host->device, samples);
  Check(host->tally, last == 0 && pattern.broken_at < 0 && pattern.bytes > 0,
        "VAXTO_Read_Pro at pacing %d: %lld samples follow the counter, %s; then 0, no data (%d; "
        "overruns retried: %d)",
        kFastestPacing, PatternSamplesSeen(&pattern),
        PatternVerdict(&pattern, verdict, sizeof(verdict)), last, overruns);
  Check(host->tally, stopped == 0 && after_stop == 1,
        "VAXTO_StopAD_Pro gives 0, then VAXTO_Read_Pro gives 1 (%d, %d)", stopped, after_stop);

  /* VAXTO_PollAD_Pro keeps it in the caller's record: the byte seeded there comes first, the
   * stream is one byte out of step from then on, and its last byte stays carried. */
  last = PolledCaptureRetried(host, &carry, &pattern, &overruns);
  if (carry.pending) PatternByte(&pattern, carry.value);
  Check(host->tally,
        last == 0 && carry.pending == 1 && pattern.broken_at < 0 &&
            (pattern.bytes - pattern.prefix_length) % 2 == 0,
        "VAXTO_PollAD_Pro at pacing %d: the carried 0x5A, then %lld samples of the counter "
        "byte for byte, %s, the last byte still carried (pending %d); then 0 (%d; overruns "
        "retried: %d)",
        kFastestPacing, PatternSamplesSeen(&pattern),
        PatternVerdict(&pattern, verdict, sizeof(verdict)), carry.pending, last, overruns);
  stopped = api->StopAD_Pro(host->device);
  carry.pending = 1;
  carry.value = 0xC3;
  after_stop = api->PollAD_Pro(host->device, &carry, samples);
  Check(host->tally, stopped == 0 && after_stop == 1 && carry.pending == 1 && carry.value == 0xC3,
        "after VAXTO_StopAD_Pro, VAXTO_PollAD_Pro gives 1 and leaves the carry alone (%d)",
        after_stop);
}

static void CheckClose(const Host *host) {
  int result = host->api->CloseDevice(INVALID_HANDLE_VALUE);
  Check(host->tally, result == 0, "VAXTO_CloseDevice(INVALID_HANDLE_VALUE) gives 0 (%d)", result);
  result = host->api->CloseDevice(host->device);
  Check(host->tally, result == 0, "VAXTO_CloseDevice(instance 0) gives 0 (%d)", result);
}

/* Runs a check that starts a thread, unless the run is single-threaded. Returns how many checks
 * it made. */
static int RunThreaded(const Host *host, int single_threaded, void (*check)(const Host *)) {
  const int before = host->tally->passed + host->tally->failed;
  if (single_threaded) return 0;
  check(host);
  return host->tally->passed + host->tally->failed - before;
}

/* Returns how many checks started a thread (the timer captures). */
static int CheckWithDevice(const Api *api, HANDLE device, Tally *behaviour, int single_threaded) {
  Host host;
  int threaded = 0;
  host.api = api;
  host.device = device;
  host.tally = behaviour;

  CheckReset(&host);
  CheckStopRulesBeforeCapture(&host);
  CheckInstances(&host);
  CheckInfo(&host);
  CheckPorts(&host);
  CheckDigital(&host);
  CheckBulkReads(&host);
  threaded += RunThreaded(&host, single_threaded, CheckTimerCapture);
  CheckPolledCapture(&host);
  threaded += RunThreaded(&host, single_threaded, CheckOverrun);
  CheckClose(&host);
  if (single_threaded) printf("single-threaded run: the timer capture checks are left out\n");
  return threaded;
}

int main(int argc, char **argv) {
  const char *path = HOST_DEFAULT_LIBRARY;
  int need_device = 0;
  int single_threaded = 0;
  int threaded_checks = 0;
  Tally exports = {0, 0};
  Tally behaviour = {0, 0};

  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--driver") == 0) {
      need_device = 1;
    } else if (strcmp(argv[i], "--single-threaded") == 0) {
      single_threaded = 1;
    } else {
      path = argv[i];
    }
  }

  /* The library's trace lines and ours share standard output; keep them in order. */
  setvbuf(stdout, NULL, _IONBF, 0);

  Library lib = OpenLibrary(path);
  if (lib == NULL) {
    char reason[256];
    DescribeLoadError(reason, sizeof(reason));
    Check(&behaviour, 0, "load %s: %s", path, reason);
    printf("%d passed, %d failed\n", behaviour.passed, behaviour.failed);
    return 1;
  }
  printf("loaded %s\n", path);

  Api api;
  ResolveExports(lib, &api, &exports);
  printf("exports%s: %d as promised, %d wrong\n", HOST_HAS_ORDINALS ? " and ordinals" : "",
         exports.passed, exports.failed);

  if (!HasAllExports(&api)) {
    Check(&behaviour, 0, "every export resolves, so the behaviour can be checked");
  } else {
    HANDLE device = api.OpenDevice(0);
    if (device != INVALID_HANDLE_VALUE || need_device) {
      Check(&behaviour, device != INVALID_HANDLE_VALUE, "VAXTO_OpenDevice(0) gives a handle%s",
            device != INVALID_HANDLE_VALUE ? "" : " (is the driver running?)");
    }
    if (device != INVALID_HANDLE_VALUE) {
      threaded_checks = CheckWithDevice(&api, device, &behaviour, single_threaded);
    } else if (!need_device) {
      CheckWithoutDriver(&api, &behaviour);
    }
  }

  CloseLibrary(lib);
  printf("single-threaded subset: %d checks\n",
         behaviour.passed + behaviour.failed - threaded_checks);
  printf("%d passed, %d failed\n", behaviour.passed, behaviour.failed);
  return exports.failed == 0 && behaviour.failed == 0 ? 0 : 1;
}
