// The embedded default of the Linux build: simulated devices answer "\\.\VAXTODevice0" to "3"
// from the moment the program is loaded, faults taken from VAXTO_SIM. Linked into
// libvaxto.so and into the test programs that want the default; the stand-in itself knows no
// devices. This unit holds only a static initializer, so it is linked as an object, never
// from a static archive (which would drop it).
#include "sim/posix/simulated_devices.h"

namespace vaxto::sim {
namespace {

const bool registered = [] {
  RegisterSimulatedDevices();
  return true;
}();

}  // namespace
}  // namespace vaxto::sim
