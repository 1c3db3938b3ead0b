/* The drain of VAXTO_Read inside a Windows host program, run under wine against the simulated
 * kernel-mode driver, side by side with memcpy of the same 2 MiB.
 *
 *   drain_wine [--rounds N] [library]     (default: 15 rounds, vaxto.dll beside the program)
 *
 * Each round starts a timer-driven capture of the counter signal at pacing 40 (1 MS/s), lets
 * the library's ring fill past 1 MiB, stops sampling, waits until the ticks have taken the
 * device's tail and stops the capture (the ring still delivers after the stop, and no tick
 * runs beside the timed calls), then times, with QueryPerformanceCounter:
 *   status  VAXTO_inb of the status port, the request every VAXTO_Read makes first: the
 *           median of 9, taken just before the drain;
 *   drain   one VAXTO_Read of 524288 samples (1 MiB of ring into 2 MiB of output);
 *   memcpy  a copy of 2 MiB, after an untimed copy of the same buffers (hot).
 * The drained samples must follow the counter (each the previous plus 1, modulo 65536) and
 * number 524288; a round where they do not is reported and left out of the medians. Prints the
 * medians, the drain's time over memcpy's, and the drain less one status request over memcpy's.
 * Exit status 1 when no round gave a whole, intact drain.
 */
#define __USE_MINGW_ANSI_STDIO 1
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vaxto.h"

enum {
  kSamples = VAXTO_READ_MAX_SAMPLES, /* 524288 */
  kOutputBytes = kSamples * (int)sizeof(int),
  kPacing = 40,  /* 1 MS/s: 2 MB/s into the 2 MiB ring */
  kFillMs = 750, /* about 1.5 MB: past the 1 MiB one drain takes, short of overflow */
  kTailMs = 60,  /* several ticks, to take what the device still holds */
  kMaxRounds = 100,
  kStatusRequests = 9,
  kControlPort = VAXTO_PORT_CONTROL
};

typedef HANDLE(VAXTO_CALL *OpenFn)(int);
typedef int(VAXTO_CALL *CloseFn)(HANDLE);
typedef int(VAXTO_CALL *AdFn)(HANDLE, int, int, int, int, int, int, int);
typedef int(VAXTO_CALL *ReadFn)(HANDLE, int *);
typedef int(VAXTO_CALL *StopFn)(HANDLE);
typedef int(VAXTO_CALL *InbFn)(HANDLE, int);
typedef int(VAXTO_CALL *OutbFn)(HANDLE, int, int);

static double Ticks(LARGE_INTEGER a, LARGE_INTEGER b, double per_us) {
  return (double)(b.QuadPart - a.QuadPart) / per_us;
}

static int CompareDoubles(const void *a, const void *b) {
  const double x = *(const double *)a;
  const double y = *(const double *)b;
  return (x > y) - (x < y);
}

static double Median(double *values, int n) {
  qsort(values, (size_t)n, sizeof(values[0]), CompareDoubles);
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

/* The first index where the samples stop counting up by one, -1 when they never do. */
static int CounterBreak(const int *samples, int n) {
  for (int i = 1; i < n; ++i) {
    if (samples[i] != ((samples[i - 1] + 1) & 0xFFFF)) return i;
  }
  return -1;
}

int main(int argc, char **argv) {
  const char *path = "vaxto.dll";
  int rounds = 15;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = atoi(argv[++i]);
    } else {
      path = argv[i];
    }
  }
  if (rounds < 1 || rounds > kMaxRounds) {
    fprintf(stderr, "drain_wine: --rounds takes 1-%d\n", kMaxRounds);
    return 2;
  }
  /* The library prints a line per bulk read; only the figures belong on standard output. */
  if (freopen("NUL", "w", stdout) == NULL) return 2;

  HMODULE lib = LoadLibraryA(path);
  if (lib == NULL) {
    fprintf(stderr, "drain_wine: cannot load %s (error %lu)\n", path, GetLastError());
    return 1;
  }
  OpenFn open_device = (OpenFn)(void (*)(void))GetProcAddress(lib, "VAXTO_OpenDevice");
  CloseFn close_device = (CloseFn)(void (*)(void))GetProcAddress(lib, "VAXTO_CloseDevice");
  AdFn ad = (AdFn)(void (*)(void))GetProcAddress(lib, "VAXTO_AD");
  ReadFn read = (ReadFn)(void (*)(void))GetProcAddress(lib, "VAXTO_Read");
  StopFn stop = (StopFn)(void (*)(void))GetProcAddress(lib, "VAXTO_StopAD");
  InbFn inb = (InbFn)(void (*)(void))GetProcAddress(lib, "VAXTO_inb");
  OutbFn outb = (OutbFn)(void (*)(void))GetProcAddress(lib, "VAXTO_outb");
  if (!open_device || !close_device || !ad || !read || !stop || !inb || !outb) {
    fprintf(stderr, "drain_wine: %s lacks an export\n", path);
    return 1;
  }
  HANDLE device = open_device(0);
  if (device == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "drain_wine: cannot open device 0 (is the driver running?)\n");
    return 1;
  }

  int *samples = (int *)malloc((size_t)kOutputBytes);
  char *source = (char *)malloc((size_t)kOutputBytes);
  char *target = (char *)malloc((size_t)kOutputBytes);
  if (samples == NULL || source == NULL || target == NULL) return 1;
  memset(samples, 0x5A, (size_t)kOutputBytes); /* every page touched before timing */
  memset(source, 0x5A, (size_t)kOutputBytes);
  memset(target, 0xA5, (size_t)kOutputBytes);

  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  const double per_us = (double)frequency.QuadPart / 1e6;
  double status_us[kMaxRounds], drain_us[kMaxRounds], copy_us[kMaxRounds];
  int good = 0;

  for (int round = 0; round < rounds; ++round) {
    LARGE_INTEGER t0, t1, t2, t3, t4;
    if (ad(device, 0, 0, 0, 0, 1, 0, kPacing) != 0) {
      fprintf(stderr, "drain_wine: round %d: VAXTO_AD failed\n", round + 1);
      break;
    }
    Sleep(kFillMs);
    outb(device, kControlPort, 0); /* sampling off: the ring stops growing */
    Sleep(kTailMs);
    /* The timer stopped too, so no tick's requests overlap the timed ones; the ring still
     * delivers what it holds after the stop. */
    stop(device);

    /* The round's status request: the median of several, since one varies a lot under wine. */
    double requests[kStatusRequests];
    int status = 0;
    for (int i = 0; i < kStatusRequests; ++i) {
      QueryPerformanceCounter(&t0);
      const int value = inb(device, VAXTO_PORT_STATUS);
      QueryPerformanceCounter(&t1);
      if (value < 0) status = value;
      requests[i] = Ticks(t0, t1, per_us);
    }
    QueryPerformanceCounter(&t1);
    const int got = read(device, samples);
    QueryPerformanceCounter(&t2);
    memcpy(target, source, (size_t)kOutputBytes);
    QueryPerformanceCounter(&t3);
    memcpy(target, source, (size_t)kOutputBytes);
    QueryPerformanceCounter(&t4);

    const int broken = got > 0 ? CounterBreak(samples, got) : -1;
    if (status < 0 || got != kSamples || broken >= 0) {
      fprintf(stderr, "drain_wine: round %d left out: status %d, VAXTO_Read gave %d, counter %s\n",
              round + 1, status, got, broken >= 0 ? "broken" : "intact");
      continue;
    }
    status_us[good] = Median(requests, kStatusRequests);
    drain_us[good] = Ticks(t1, t2, per_us);
    copy_us[good] = Ticks(t3, t4, per_us);
    ++good;
  }
  close_device(device);

  if (good == 0) {
    fprintf(stderr, "drain_wine: no round gave a whole, intact drain\n");
    return 1;
  }
  double drain_minus_status[kMaxRounds];
  for (int i = 0; i < good; ++i) drain_minus_status[i] = drain_us[i] - status_us[i];
  const double status = Median(status_us, good);
  const double drain = Median(drain_us, good);
  const double copy = Median(copy_us, good);
  const double own = Median(drain_minus_status, good);
  fprintf(stderr, "rounds            %d of %d with a whole, intact drain of %d samples\n", good,
          rounds, kSamples);
  fprintf(stderr, "status request    %.1f us (median of the rounds' medians of %d)\n", status,
          kStatusRequests);
  fprintf(stderr, "VAXTO_Read drain  %.1f us (median)\n", drain);
  fprintf(stderr, "memcpy 2 MiB hot  %.1f us (median)\n", copy);
  fprintf(stderr, "drain/memcpy      %.3f\n", drain / copy);
  fprintf(stderr, "(drain - status request)/memcpy  %.3f\n", own / copy);
  return 0;
}
