/*
 * Guards every device request with the same order of checks: an away device is refused first, then
 * a closed one, and only then is the driver called, with its failures turned into 502 replies. The
 * handle, the away flag and the last good outputs are shared state: opening and reopening set
 * them, requests read them. The periodic input read also tracks whether the device answers, so
 * callers hear only of changes.
 */
#include "panel/controls.h"

#include "host/device_setup.h"
#include "host/report.h"

namespace vaxto::panel {

bool DeviceControls::Open(std::string *error) {
  if (open()) return true;
  device_ = VAXTO_OpenDevice(instance_);
  if (device_ == INVALID_HANDLE_VALUE) {
    *error = tool::CannotOpenDevice(instance_);
    return false;
  }
  // A handle without a readable identity is given back, so a successful Open leaves both in place.
  // A failed input read further down does not fail it.
  if (!tool::ReadIdentity(device_, &identity_)) {
    *error = "cannot read the identity of " + name();
    Close();
    return false;
  }
  ReadInputs();
  return true;
}

void DeviceControls::Close() {
  // Cleared before the early return: an away device has no handle, and in_use() would otherwise
  // stay true after closing.
  away_ = false;
  if (!open()) return;
  VAXTO_CloseDevice(device_);
  device_ = INVALID_HANDLE_VALUE;
}

bool DeviceControls::Reopen() {
  if (open()) VAXTO_CloseDevice(device_);
  device_ = VAXTO_OpenDevice(instance_);
  // Read into a local so that identity_ keeps the last known text while the device is away.
  std::string identity;
  if (device_ != INVALID_HANDLE_VALUE && !tool::ReadIdentity(device_, &identity)) {
    VAXTO_CloseDevice(device_);
    device_ = INVALID_HANDLE_VALUE;
  }
  if (device_ == INVALID_HANDLE_VALUE) {
    away_ = true;
    answering_ = false;
    inputs_.reset();
    return false;
  }
  away_ = false;
  identity_ = identity;
  // If the outputs cannot be restored, their value is forgotten and outputs() reports unknown
  // rather than a level the device may not have.
  if (outputs_ && VAXTO_DO(device_, *outputs_) != 0) outputs_.reset();
  ReadInputs();
  return true;
}

Reply DeviceControls::Away() const {
  return Refuse(503, name() +
                         " is gone (removed or not answering): the panel opens it again "
                         "every second");
}

Reply DeviceControls::ReadPort(int port) {
  if (away_) return Away();
  if (!open()) return Refuse(409, "the device is closed");
  const int value = VAXTO_inb(device_, port);
  if (value < 0) return Refuse(502, "cannot read port " + std::to_string(port) + " of " + name());
  return Reply{200, Json{{"port", port}, {"value", value}}};
}

Reply DeviceControls::WritePort(int port, int value, bool capturing) {
  if (away_) return Away();
  if (!open()) return Refuse(409, "the device is closed");
  if (capturing && VAXTO_PORT_PROGRAMS_CAPTURE(port)) {
    return Refuse(409, "port " + std::to_string(port) +
                           " programs the running capture: stop the capture first");
  }
  if (VAXTO_outb(device_, port, value) != 0) {
    return Refuse(502, "cannot write port " + std::to_string(port) + " of " + name());
  }
  // Reads the port back: "value" is what the device now returns, "written" what was asked, and the
  // two may differ.
  Reply read = ReadPort(port);
  if (read.ok()) read.body["written"] = value;
  return read;
}

Reply DeviceControls::WriteDigital(int value) {
  if (away_) return Away();
  if (!open()) return Refuse(409, "the device is closed");
  if (VAXTO_DO(device_, value) != 0) {
    return Refuse(502, "cannot write the digital outputs of " + name());
  }
  // Recorded only after the write succeeded, since Reopen repeats this value.
  outputs_ = value;
  ReadInputs();
  return Reply{200, Json{{"outputs", value}, {"inputs", inputs_ ? Json(*inputs_) : Json()}}};
}

bool DeviceControls::WriteSetUp(int signal, int amplitude, int period) {
  if (!open()) return false;
  // Values are masked, not clamped: signal 0x13 becomes 3.
  const int port0 = (signal & 0x0F) | ((amplitude & VAXTO_AMPLITUDE_MAX) << VAXTO_AMPLITUDE_SHIFT);
  return VAXTO_outb(device_, VAXTO_PORT_STATUS, port0) == 0 &&
         VAXTO_outb(device_, VAXTO_PORT_SETUP1, period & VAXTO_PERIOD_MAX) == 0;
}

Reply DeviceControls::Reset() {
  if (away_) return Away();
  if (!open()) return Refuse(409, "the device is closed");
  if (VAXTO_ResetUSB(device_) != 0) return Refuse(502, "cannot reset " + name());
  return Reply{};
}

// Compares this read with answering_, which starts true: a first failure gives kLost, further ones
// kSame, and the next success kBack.
DeviceControls::Health DeviceControls::ReadInputs() {
  if (!open()) return Health::kSame;
  int value = 0;
  if (tool::ReadDigitalInputs(device_, &value)) {
    inputs_ = value;
    const bool was = answering_;
    answering_ = true;
    return was ? Health::kSame : Health::kBack;
  }
  inputs_.reset();
  const bool was = answering_;
  answering_ = false;
  return was ? Health::kLost : Health::kSame;
}

}  // namespace vaxto::panel
