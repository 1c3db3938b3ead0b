#include "sim/windows/model_bridge.h"

#include "sim/device_model.h"
#include "sim/sim_driver.h"

namespace {

// No constructor may run: a driver has no runtime to call one. constinit makes the compiler
// prove the storage is initialised statically (to zero) instead of at load.
constinit vaxto::sim::DeviceModel g_models[VAXTOSIM_DEVICE_COUNT];

vaxto::sim::DeviceModel *ModelOf(int instance) {
  if (instance < 0 || instance >= VAXTOSIM_DEVICE_COUNT) return nullptr;
  return &g_models[instance];
}

}  // namespace

extern "C" void SimBridgeInit(int instance, uint64_t now_ns) {
  vaxto::sim::DeviceModel *model = ModelOf(instance);
  if (model != nullptr) vaxto::sim::ModelInit(model, instance, now_ns, nullptr);
}

extern "C" int SimBridgeControl(int instance, uint64_t now_ns, uint32_t code, const uint8_t *in,
                                uint32_t in_size, uint8_t *out, uint32_t out_size,
                                uint32_t *returned) {
  vaxto::sim::DeviceModel *model = ModelOf(instance);
  if (model == nullptr) return 0;
  return vaxto::sim::SimDeviceControl(model, now_ns, code, in, in_size, out, out_size, returned)
             ? 1
             : 0;
}
