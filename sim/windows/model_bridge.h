/* The device model as the kernel-mode driver reaches it: plain C over instance numbers, so the
 * driver's C sources never see the model's C++ types. The models live in zero-initialised
 * static storage inside the bridge. Not thread-safe: the driver holds its per-device lock
 * around every call.
 */
#ifndef VAXTO_SIM_WINDOWS_MODEL_BRIDGE_H_
#define VAXTO_SIM_WINDOWS_MODEL_BRIDGE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Instances 0 to VAXTOSIM_DEVICE_COUNT - 1 exist. */
#define VAXTOSIM_DEVICE_COUNT 4

/* Power-on state of `instance` at `now_ns`, without faults. */
void SimBridgeInit(int instance, uint64_t now_ns);

/* One device-control request on `instance`, as the model's SimDeviceControl serves it: `in` is
 * the request, `out` the reply area (they must not overlap). Non-zero on success, with the
 * reply size in `*returned`; zero when the request fails or the instance does not exist. */
int SimBridgeControl(int instance, uint64_t now_ns, uint32_t code, const uint8_t *in,
                     uint32_t in_size, uint8_t *out, uint32_t out_size, uint32_t *returned);

#ifdef __cplusplus
}
#endif

#endif /* VAXTO_SIM_WINDOWS_MODEL_BRIDGE_H_ */
