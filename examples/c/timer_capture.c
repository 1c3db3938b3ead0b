/* Timer-driven capture: the library collects the device's samples in the background every
 * 10 ms and the program drains them with VAXTO_Read whenever it likes.
 *
 * Captures 100000 samples of the simulated device's counter signal (every sample is the
 * previous one plus 1) at 100 kS/s and counts samples out of sequence: 0 means nothing was
 * lost, duplicated or corrupted. The library prints "BULK read Length:<n>" for every bulk read.
 *
 * Usage: timer_capture [instance]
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

/* One read may return up to 524288 samples: too big for the stack. */
static int samples[VAXTO_READ_MAX_SAMPLES];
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
  HANDLE device = VAXTO_OpenDevice(instance);
  if (device == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "cannot open device %d\n", instance);
    return 1;
  }

  /* Set-up values: signal (0 = counter), sine period, amplitude, port 4 bit 4, port 4 bit 0
   * (1 = sample), port 4 bit 2, pacing (40 MHz / 400 = 100 kS/s). */
  if (VAXTO_AD(device, 0, 0, 0, 0, 1, 0, 400) != 0) {
    fprintf(stderr, "cannot start capture\n");
    VAXTO_StopAD(device);
    VAXTO_CloseDevice(device);
    return 1;
  }
  while (total < WANTED) {
    pause_ms(20);
    n = VAXTO_Read(device, samples);
    if (n < 0) { /* the device lost samples: its buffer filled before we read */
      overrun = 1;
      break;
    }
    take(n);
  }

  /* End without losing the tail: stop sampling (port 4 bit 0 cleared), collect what the
   * device still holds, then stop the timer and drain the library's ring. */
  VAXTO_outb(device, VAXTO_PORT_CONTROL, 0);
  for (tries = 0; !overrun && tries < 100; ++tries) {
    status = VAXTO_inb(device, VAXTO_PORT_STATUS);
    n = VAXTO_Read(device, samples);
    if (n < 0) break;
    take(n);
    if (status >= 0 && (status & VAXTO_STATUS_EMPTY) && n < VAXTO_READ_MAX_SAMPLES) break;
    pause_ms(10);
  }
  VAXTO_StopAD(device);
  n = VAXTO_Read(device, samples);
  if (n > 0) take(n);
  VAXTO_CloseDevice(device);

  printf("timer capture: %ld samples, %ld out of sequence%s\n", total, out_of_sequence,
         overrun ? ", OVERRUN" : "");
  return overrun || out_of_sequence != 0 ? 1 : 0;
}
