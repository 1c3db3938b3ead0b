#include "controls.h"

#include "device_io.h"
#include "report.h"

namespace vaxto::panel {

bool DeviceControls::Open(std::string *error) {
  if (open()) return true;
  device_ = VAXTO_OpenDevice(instance_);
  if (device_ == INVALID_HANDLE_VALUE) {
    *error = tool::CannotOpenDevice(instance_);
    return false;
  }
  if (!tool::ReadIdentity(device_, &identity_)) {
    *error = "cannot read the identity of " + name();
    Close();
    return false;
  }
  ReadInputs();
  return true;
}

void DeviceControls::Close() {
  if (!open()) return;
  VAXTO_CloseDevice(device_);
  device_ = INVALID_HANDLE_VALUE;
}

bool DeviceControls::ProgramsCapture(int port) {
  // The set-up (0, 1), the sampling control (4) and the pacing (6, 7).
  return port == VAXTO_PORT_STATUS || port == 1 || port == VAXTO_PORT_CONTROL || port == 6 ||
         port == 7;
}

Reply DeviceControls::ReadPort(int port) {
  if (!open()) return Refuse(409, "the device is closed");
  const int value = VAXTO_inb(device_, port);
  if (value < 0) return Refuse(502, "cannot read port " + std::to_string(port) + " of " + name());
  return Reply{200, Json{{"port", port}, {"value", value}}};
}

Reply DeviceControls::WritePort(int port, int value, bool capturing) {
  if (!open()) return Refuse(409, "the device is closed");
  if (capturing && ProgramsCapture(port)) {
    return Refuse(409, "port " + std::to_string(port) +
                           " programs the running capture: stop the capture first");
  }
  if (VAXTO_outb(device_, port, value) != 0) {
    return Refuse(502, "cannot write port " + std::to_string(port) + " of " + name());
  }
  Reply read = ReadPort(port);
  if (read.ok()) read.body["written"] = value;
  return read;
}

Reply DeviceControls::WriteDigital(int value) {
  if (!open()) return Refuse(409, "the device is closed");
  if (VAXTO_DO(device_, value) != 0) {
    return Refuse(502, "cannot write the digital outputs of " + name());
  }
  outputs_ = value;
  ReadInputs();
  return Reply{200, Json{{"outputs", value}, {"inputs", inputs_ ? Json(*inputs_) : Json()}}};
}

Reply DeviceControls::Reset() {
  if (!open()) return Refuse(409, "the device is closed");
  if (VAXTO_ResetUSB(device_) != 0) return Refuse(502, "cannot reset " + name());
  return Reply{};
}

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
