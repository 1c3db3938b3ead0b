// Digital I/O from C++: writes a few patterns to the 16 outputs and shows the 16 inputs bit by
// bit. On the simulated device the inputs read the outputs XOR 0x5AA5.
//
// Usage: digital_io_cpp [instance]
#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vaxto.h"

int main(int argc, char **argv) {
  const int instance = argc > 1 ? std::atoi(argv[1]) : 0;
  HANDLE device = VAXTO_OpenDevice(instance);
  if (device == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "cannot open device %d\n", instance);
    return 1;
  }
  int unexpected = 0;
  for (int outputs : {0x0000, 0xFFFF, 0x00FF, 0x1234, 0x8001}) {
    if (VAXTO_DO(device, outputs) != 0) {
      std::fprintf(stderr, "writing the outputs failed\n");
      VAXTO_CloseDevice(device);
      return 1;
    }
    const int inputs = VAXTO_DI(device);  // a failed read gives 65535
    if (inputs != (outputs ^ 0x5AA5)) ++unexpected;
    std::printf("out %s  in %s\n", std::bitset<16>(outputs).to_string().c_str(),
                std::bitset<16>(inputs).to_string().c_str());
  }
  VAXTO_DO(device, 0);
  VAXTO_CloseDevice(device);
  std::printf("digital io: 5 patterns, %d unexpected readings\n", unexpected);
  return unexpected != 0 ? 1 : 0;
}
