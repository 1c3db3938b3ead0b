// The Linux stand-in's simulated devices: "\\.\VAXTODevice0" to "\\.\VAXTODevice3", each a
// DeviceModel behind a lock, clocked by the monotonic clock. Faults for users come from the
// environment variable VAXTO_SIM (syntax in sim/README.md), read only here, at registration.
#ifndef VAXTO_SIM_POSIX_SIMULATED_DEVICES_H_
#define VAXTO_SIM_POSIX_SIMULATED_DEVICES_H_

#include <stdint.h>

#include <functional>
#include <string>

#include "sim/device_model.h"

namespace vaxto::sim {

inline constexpr int kSimulatedDeviceCount = 4;

// Powers on the four simulated devices with the faults VAXTO_SIM names and registers them in
// the stand-in's namespace. Runs at load where the default devices are linked in
// (default_devices.cpp); a test may call it again after changing VAXTO_SIM.
void RegisterSimulatedDevices();

// Parses VAXTO_SIM text ("key=value,..."; empty text means no faults) into `faults`. On
// malformed text returns false with a one-line reason in `error` and leaves `faults` as it was.
bool ParseSimulatedFaults(const char *text, FaultConfig *faults, std::string *error);

// Test seams. Each takes the device's lock, so they may be used while other threads issue
// requests.

// Replaces the clock of every simulated device (nanoseconds, monotonic). Null restores the
// steady clock. The devices' times so far are not translated: reset after switching clocks.
void SetSimulatedClock(std::function<uint64_t()> clock);
// Power-on state for all four devices at the current clock, without faults (VAXTO_SIM is
// not applied again), registered again under their names if a test replaced them. Handles
// stay valid.
void ResetSimulatedDevices();
// Installs `faults` on `instance` (0-3), timed and counted from now. False for other numbers.
bool SetSimulatedFaults(int instance, const FaultConfig &faults);
// Runs `look` on the model of `instance` under its lock. False for other numbers.
bool InspectSimulatedDevice(int instance, const std::function<void(const DeviceModel &)> &look);

}  // namespace vaxto::sim

#endif  // VAXTO_SIM_POSIX_SIMULATED_DEVICES_H_
