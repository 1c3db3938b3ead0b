/* Polled capture: no background thread; every VAXTO_PollAD_Pro call pulls the device's data
 * directly and returns the whole samples, keeping a trailing odd byte in the caller's
 * PollCarry for the next call.
 *
 * Captures 100000 samples of the simulated device's counter signal at 50 kS/s and counts
 * samples out of sequence (0 means none lost, duplicated or corrupted). The library prints
 * "BULK read Length:<n>" for every bulk read.
 *
 * Usage: polled_capture [instance]
 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>

#include "vaxto.h"

#ifdef _WIN32
static void pause_ms(int ms) { Sleep(ms); }
#else
#include <time.h>
static void pause_ms(int ms) {
  struct timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = (ms % 1000) * 1000000L;
  nanosleep(&t, NULL);
}
#endif

#define WANTED 100000L
#define PACING 800 /* 40 MHz / 800 = 50 kS/s */

/* Room for the largest polled read at this pacing: 2 x transfer size + 16384 samples. */
static int samples[VAXTO_READ_PRO_SLOTS(PACING)];
static long total = 0;
static long out_of_sequence = 0;
static int expected = 0;

static void take(int n) {
  int i;
  for (i = 0; i < n; ++i) {
    if (samples[i] != expected) ++out_of_sequence;
    expected = (samples[i] + 1) & 0xFFFF;
  }
  total += n;
}

int main(int argc, char **argv) {
  int instance = argc > 1 ? atoi(argv[1]) : 0;
  int overrun = 0;
  int n, status, tries;
  PollCarry carry = {0, 0}; /* pending = 0 before the first read */
  HANDLE device = VAXTO_OpenDevice(instance);
  if (device == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "cannot open device %d\n", instance);
    return 1;
  }

  /* Counter signal, sampling on, pacing 800: 40 MHz / 800 = 50 kS/s. */
  if (VAXTO_AD_Pro(device, 0, 0, 0, 0, 1, 0, PACING) != 0) {
    fprintf(stderr, "cannot start capture\n");
    VAXTO_StopAD_Pro(device);
    VAXTO_CloseDevice(device);
    return 1;
  }
  while (total < WANTED) {
    /* Capture is started, so 1 here is one sample, not "not started". */
    n = VAXTO_PollAD_Pro(device, &carry, samples);
    if (n < 0) {
      overrun = 1;
      break;
    }
    if (n == 0) pause_ms(1); /* nothing yet */
    take(n);
  }

  /* Stop sampling, read until the device is empty, then end the capture. */
  VAXTO_outb(device, VAXTO_PORT_CONTROL, 0);
  for (tries = 0; !overrun && tries < 1000; ++tries) {
    n = VAXTO_PollAD_Pro(device, &carry, samples);
    if (n < 0) break;
    take(n);
    if (n == 0) {
      status = VAXTO_inb(device, VAXTO_PORT_STATUS);
      if (status >= 0 && !(status & VAXTO_STATUS_DATA)) break;
      pause_ms(1);
    }
  }
  VAXTO_StopAD_Pro(device);
  VAXTO_CloseDevice(device);

  printf("polled capture: %ld samples, %ld out of sequence%s\n", total, out_of_sequence,
         overrun ? ", OVERRUN" : "");
  return overrun || out_of_sequence != 0 ? 1 : 0;
}
