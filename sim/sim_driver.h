// The simulated acquisition device as a driver sees it: one device-control request in, one
// reply out. Freestanding (no heap, no exceptions, no RTTI, no global constructors, no libm),
// so the same sources serve the Linux stand-in and the Windows kernel-mode driver. The clock
// is injected: every request carries the current time, and the model computes what is due
// from elapsed time.
#ifndef VAXTO_SIM_SIM_DRIVER_H_
#define VAXTO_SIM_SIM_DRIVER_H_

#include <stdint.h>

#include "sim/device_model.h"

namespace vaxto::sim {

// Serves one request of the three device-control kinds (bulk read, string query, control
// request) on `device` at time `now_ns` (nanoseconds on a monotonic clock). `in`/`out` are the
// request and reply areas of the buffered transfer method. Returns false when the request
// fails; on success `*returned` holds the reply size, never above `out_size`. Not thread-safe:
// callers that reach one device from several threads hold a lock around each call.
bool SimDeviceControl(DeviceModel *device, uint64_t now_ns, uint32_t code, const uint8_t *in,
                      uint32_t in_size, uint8_t *out, uint32_t out_size, uint32_t *returned);

}  // namespace vaxto::sim

#endif  // VAXTO_SIM_SIM_DRIVER_H_
