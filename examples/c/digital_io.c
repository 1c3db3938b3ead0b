/* Digital I/O: sets the 16 digital outputs (port 14) and reads the 16 inputs back.
 *
 * On the simulated device the inputs read the outputs XOR 0x5AA5, so both bytes are
 * visible: the program walks a single high bit across the outputs and checks each reading.
 *
 * Usage: digital_io [instance]
 */
#include <stdio.h>
#include <stdlib.h>

#include "vaxto.h"

int main(int argc, char **argv) {
  int instance = argc > 1 ? atoi(argv[1]) : 0;
  int bit, outputs, inputs, wrong = 0;
  char identity[VAXTO_INFO_TEXT_BYTES];
  HANDLE device = VAXTO_OpenDevice(instance);
  if (device == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "cannot open device %d\n", instance);
    return 1;
  }
  if (VAXTO_Info(device, identity) == 0) printf("device %d: %s\n", instance, identity);

  printf("outputs  inputs\n");
  for (bit = 0; bit < 16; ++bit) {
    outputs = 1 << bit;
    if (VAXTO_DO(device, outputs) != 0) {
      fprintf(stderr, "writing the outputs failed\n");
      VAXTO_CloseDevice(device);
      return 1;
    }
    inputs = VAXTO_DI(device); /* a failed read gives 65535 */
    if (inputs != (outputs ^ 0x5AA5)) ++wrong;
    printf("0x%04X   0x%04X\n", outputs, inputs);
  }
  VAXTO_DO(device, 0);
  VAXTO_CloseDevice(device);
  printf("digital io: 16 patterns, %d unexpected readings\n", wrong);
  return wrong != 0 ? 1 : 0;
}
