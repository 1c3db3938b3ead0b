// The device's direct controls as the panel offers them: byte ports, the digital inputs and
// outputs, and reset, on the public header's requests. It owns the open device, the one
// handle the panel has: the capture asks it for the handle, and for a new one when the device
// went away (a removed device's handle stays dead, so it is closed and the device opened
// again). While the device is away every request is refused with the reason.
#ifndef VAXTO_TOOLS_PANEL_CONTROLS_H_
#define VAXTO_TOOLS_PANEL_CONTROLS_H_

#include <optional>
#include <string>

#include "panel/reply.h"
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
  // Opens the device again: the handle is closed, a new one opened, the identity read again
  // and the outputs last written written again (the device comes back at power-on). False
  // while it does not open: it is away until a later Reopen succeeds.
  bool Reopen();
  // The panel has the device: its handle is open, or it is away and being opened again.
  bool in_use() const { return open() || away_; }
  bool open() const { return device_ != INVALID_HANDLE_VALUE; }
  bool away() const { return away_; }
  // The refusal of a request made while the device is away.
  Reply Away() const;
  HANDLE handle() const { return device_; }
  int instance() const { return instance_; }
  const std::string &identity() const { return identity_; }
  bool simulated() const { return identity_.find("simulated") != std::string::npos; }
  std::string name() const { return "device " + std::to_string(instance_); }

  Reply ReadPort(int port);
  // While `capturing`, the ports that program the capture (VAXTO_PORT_PROGRAMS_CAPTURE) are
  // refused.
  Reply WritePort(int port, int value, bool capturing);
  Reply WriteDigital(int value);
  // The set-up of a running capture, changed in flight (ports 0 and 1, which users may not
  // write while capturing): the simulated devices apply it to the samples they make next.
  bool WriteSetUp(int signal, int amplitude, int period);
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

 private:
  const int instance_;
  HANDLE device_ = INVALID_HANDLE_VALUE;
  std::string identity_;
  std::optional<int> outputs_;
  std::optional<int> inputs_;
  bool answering_ = true;
  bool away_ = false;
};

}  // namespace vaxto::panel

#endif  // VAXTO_TOOLS_PANEL_CONTROLS_H_
