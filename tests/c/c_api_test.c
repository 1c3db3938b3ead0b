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

int main(void) {
  char text[VAXTO_INFO_TEXT_BYTES + 10];
  unsigned char bulk[VAXTO_BULK_MAX_BYTES];
  PollCarry carry;
  HANDLE device;
  int result;
  int total;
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
  check(strlen(text) > 3 && strlen(text) < VAXTO_INFO_TEXT_BYTES, "identity text is terminated");
  check(text[VAXTO_INFO_TEXT_BYTES] == 'x', "VAXTO_Info writes no more than 70 bytes");

  check(VAXTO_ResetUSB(device) == 0, "VAXTO_ResetUSB succeeds");
  check(VAXTO_DO(device, 0x1234) == 0, "VAXTO_DO succeeds");
  result = VAXTO_DI(device);
  check(result >= 0 && result <= 65535, "VAXTO_DI gives a 16-bit value");
  check(VAXTO_outb(device, 1, 5) == 0, "VAXTO_outb succeeds");
  result = VAXTO_inb(device, 0);
  check(result >= 0 && result <= 255, "VAXTO_inb gives a byte");
  check(VAXTO_BulkRead(device, bulk, 64) >= 0, "VAXTO_BulkRead succeeds");

  /* Timer-driven capture of the counter pattern for a moment. */
  check(VAXTO_AD(device, 0, 0, 0, 0, 1, 0, 2000) == 0, "VAXTO_AD starts");
  total = 0;
  for (i = 0; i < 20 && total == 0; ++i) {
    /* Standard C has no pause: let a few 10 ms ticks pass on the processor clock. */
    clock_t start = clock();
    while (clock() - start < CLOCKS_PER_SEC / 20) {
    }
    result = VAXTO_Read(device, samples);
    check(result >= 0, "VAXTO_Read does not fail");
    if (result > 0) total += result;
  }
  check(VAXTO_StopAD(device) == 0, "VAXTO_StopAD gives 0");
  check(total > 0, "timer-driven capture delivered samples");

  /* Polled capture, both carry homes. */
  check(VAXTO_AD_Pro(device, 0, 0, 0, 0, 1, 0, 2000) == 0, "VAXTO_AD_Pro starts");
  result = VAXTO_Read_Pro(device, samples);
  check(result >= -1, "VAXTO_Read_Pro answers");
  carry.pending = 0;
  carry.value = 0;
  result = VAXTO_PollAD_Pro(device, &carry, samples);
  check(result >= -1, "VAXTO_PollAD_Pro answers");
  check(VAXTO_StopAD_Pro(device) == 0, "VAXTO_StopAD_Pro gives 0");
  check(VAXTO_Read_Pro(device, samples) == 1, "a polled read after stop gives 1");

  check(VAXTO_CloseDevice(device) == 0, "VAXTO_CloseDevice succeeds");
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
