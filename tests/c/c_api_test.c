/* A C host on the public header alone, linked against the shared library: every exported
 * function is called on simulated instance 0. Compiled as C89 and as C99. */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "vaxto.h"

static int passed = 0;
static int failed = 0;

static void check(int ok, const char *what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    printf("FAILED: %s\n", what);
  }
}

static int samples[VAXTO_READ_MAX_SAMPLES];
static int next_expected = 0;

/* Standard C has no pause: let a few 10 ms ticks pass on the processor clock. */
static void pause_a_little(void) {
  clock_t start = clock();
  while (clock() - start < CLOCKS_PER_SEC / 50) {
  }
}

/* Follows the counter pattern across reads: 1 while every sample is the one due. */
static int follows_counter(const int *s, int n, int *total) {
  int i;
  int ok = 1;
  for (i = 0; i < n; ++i) {
    if (s[i] != next_expected) ok = 0;
    next_expected = (s[i] + 1) & 0xFFFF;
  }
  *total += n;
  return ok;
}

int main(void) {
  char text[VAXTO_INFO_TEXT_BYTES + 10];
  unsigned char bulk[VAXTO_BULK_MAX_BYTES];
  PollCarry carry;
  HANDLE device;
  int result;
  int total;
  int polled_total;
  int in_order;
  int i;

  check(VAXTO_OpenDevice(99) == INVALID_HANDLE_VALUE,
        "a missing instance gives INVALID_HANDLE_VALUE");
  check(VAXTO_CloseDevice(INVALID_HANDLE_VALUE) == 0, "closing INVALID_HANDLE_VALUE gives 0");

  device = VAXTO_OpenDevice(0);
  check(device != INVALID_HANDLE_VALUE, "instance 0 opens");
  if (device == INVALID_HANDLE_VALUE) {
    printf("%d passed, %d failed\n", passed, failed);
    return 1;
  }

  memset(text, 'x', sizeof(text));
  check(VAXTO_Info(device, text) == 0, "VAXTO_Info succeeds");
  check(strcmp(text, "VAXTO simulated ADC   serial SIM-00000 fw 1.0") == 0,
        "identity text is instance 0's two strings joined by three spaces");
  check(text[VAXTO_INFO_TEXT_BYTES] == 'x', "VAXTO_Info writes no more than 70 bytes");

  check(VAXTO_ResetUSB(device) == 0, "VAXTO_ResetUSB succeeds");
  check(VAXTO_DO(device, 0x1234) == 0, "VAXTO_DO succeeds");
  /* The simulated device's inputs read back its outputs XOR 0x5AA5. */
  check(VAXTO_DI(device) == (0x1234 ^ 0x5AA5), "VAXTO_DI reads the outputs through the loopback");
  check(!VAXTO_PORT_PROGRAMS_CAPTURE(2) && VAXTO_PORT_PROGRAMS_CAPTURE(VAXTO_PORT_PACING + 1),
        "port 2 is a plain latch; the pacing's high byte programs a capture");
  check(VAXTO_outb(device, 2, 0x5A) == 0, "VAXTO_outb succeeds");
  check(VAXTO_inb(device, 2) == 0x5A, "VAXTO_inb reads back the byte written to a latch port");
  /* After a reset the device is healthy, not sampling, and holds nothing. */
  result = VAXTO_inb(device, VAXTO_PORT_STATUS);
  check(result >= 0 && (result & (VAXTO_STATUS_DATA | VAXTO_STATUS_EMPTY | VAXTO_STATUS_HEALTHY)) ==
                           (VAXTO_STATUS_EMPTY | VAXTO_STATUS_HEALTHY),
        "status after a reset: empty and healthy");
  check(VAXTO_BulkRead(device, bulk, 64) == 0, "VAXTO_BulkRead of an empty device gives 0 bytes");

  /* Timer-driven capture of the counter pattern, which starts at 0 after the set-up's reset. */
  check(VAXTO_AD(device, VAXTO_SIGNAL_COUNTER, 0, 0, 0, 1, 0, 2000) == 0, "VAXTO_AD starts");
  total = 0;
  in_order = 1;
  for (i = 0; i < 100 && total < 1000; ++i) {
    pause_a_little();
    result = VAXTO_Read(device, samples);
    check(result >= 0, "VAXTO_Read does not fail");
    in_order = in_order && follows_counter(samples, result > 0 ? result : 0, &total);
  }
  check(VAXTO_StopAD(device) == 0, "VAXTO_StopAD gives 0");
  check(total >= 1000, "timer-driven capture delivered 1000 samples");
  check(in_order, "timer-driven capture delivered the counter from 0, in order");

  /* Polled capture, both carry homes in turn: one stream, counting from 0 again. The device
   * hands out whole samples, so no byte is carried across the switch of homes. */
  check(VAXTO_AD_Pro(device, VAXTO_SIGNAL_COUNTER, 0, 0, 0, 1, 0, 2000) == 0,
        "VAXTO_AD_Pro starts");
  next_expected = 0;
  carry.pending = 0;
  carry.value = 0;
  total = 0;
  in_order = 1;
  for (i = 0; i < 100 && total < 1000; ++i) {
    pause_a_little();
    result = VAXTO_Read_Pro(device, samples);
    check(result >= 0, "VAXTO_Read_Pro does not fail");
    in_order = in_order && follows_counter(samples, result > 0 ? result : 0, &total);
  }
  check(total >= 1000, "VAXTO_Read_Pro delivered 1000 samples");
  polled_total = total;
  for (i = 0; i < 100 && total < polled_total + 1000; ++i) {
    pause_a_little();
    result = VAXTO_PollAD_Pro(device, &carry, samples);
    check(result >= 0, "VAXTO_PollAD_Pro does not fail");
    in_order = in_order && follows_counter(samples, result > 0 ? result : 0, &total);
  }
  check(total >= polled_total + 1000, "VAXTO_PollAD_Pro delivered 1000 samples");
  check(in_order, "polled capture delivered the counter in order");
  check(VAXTO_StopAD_Pro(device) == 0, "VAXTO_StopAD_Pro gives 0");
  check(VAXTO_Read_Pro(device, samples) == 1, "a polled read after stop gives 1");

  check(VAXTO_CloseDevice(device) == 0, "VAXTO_CloseDevice succeeds");
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
