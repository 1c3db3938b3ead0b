// The device's direct controls as the panel offers them: byte ports, the digital inputs and
// outputs, and reset, on the public header's requests. It owns the open device; the capture
// borrows the handle.
#ifndef VAXTO_TOOLS_PANEL_CONTROLS_H_
#define VAXTO_TOOLS_PANEL_CONTROLS_H_

#include <optional>
#include <string>

#include "reply.h"
#include "vaxto.h"

namespace vaxto::panel {

class DeviceControls {
 public:
  explicit DeviceControls(int instance) : instance_(instance) {}
  ~DeviceControls() { Close(); }
  DeviceControls(const DeviceControls &) = delete;
  DeviceControls &operator=(const DeviceControls &) = delete;

  // Opens the device and reads its identity and inputs. False with a reason.
  bool Open(std::string *error);
  void Close();
  bool open() const { return device_ != INVALID_HANDLE_VALUE; }
  HANDLE handle() const { return device_; }
  int instance() const { return instance_; }
  const std::string &identity() const { return identity_; }
  bool simulated() const { return identity_.find("simulated") != std::string::npos; }
  std::string name() const { return "device " + std::to_string(instance_); }

  Reply ReadPort(int port);
  // While `capturing`, the ports that program the capture are refused.
  Reply WritePort(int port, int value, bool capturing);
  Reply WriteDigital(int value);
  // The caller stops a capture first.
  Reply Reset();

  // A change in whether the device answers, found by ReadInputs.
  enum class Health { kSame, kLost, kBack };
  // Reads the digital inputs (done every kInputsPeriodMs by the panel).
  Health ReadInputs();

  // What the panel last wrote to the outputs (unknown until it writes), the inputs last read
  // (unknown when the read failed), and whether the device answered that read.
  std::optional<int> outputs() const { return outputs_; }
  std::optional<int> inputs() const { return inputs_; }
  bool answering() const { return answering_; }

  // Ports the running capture depends on: a user's write to one is refused while capturing.
  static bool ProgramsCapture(int port);

 private:
  const int instance_;
  HANDLE device_ = INVALID_HANDLE_VALUE;
  std::string identity_;
  std::optional<int> outputs_;
  std::optional<int> inputs_;
  bool answering_ = true;
};

}  // namespace vaxto::panel

#endif  // VAXTO_TOOLS_PANEL_CONTROLS_H_
