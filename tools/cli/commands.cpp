/*
 * Carries out the one-shot device commands. Each Run function opens the device through Device,
 * makes its library calls, prints what it got to results and lets the destructor close the handle.
 * A device that cannot be opened ends the command with kExitUsage, while a call that fails on an
 * opened device goes through Failed and gives kExitFailure. Printing comes after the last device
 * call that can fail, so a failed command leaves results empty.
 */
#include "cli/commands.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/device_setup.h"
#include "host/pacing.h"
#include "host/os.h"
#include "host/report.h"

namespace vaxto::tool {

namespace {

// Closes the device on every path out of a command.
class Device {
 public:
  // A failed open is reported here, so a caller that finds ok() false returns without a message of
  // its own.
  explicit Device(int instance) : instance_(instance), handle_(OpenDeviceOrSay(instance)) {}
  ~Device() {
    if (ok()) VAXTO_CloseDevice(handle_);
  }
  // A copy would close the same handle a second time.
  Device(const Device &) = delete;
  Device &operator=(const Device &) = delete;

  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE handle() const { return handle_; }
  std::string name() const { return "device " + std::to_string(instance_); }

 private:
  int instance_;
  HANDLE handle_;
};

int Failed(const std::string &what) {
  Say(what);
  return kExitFailure;
}

}  // namespace

HANDLE OpenDeviceOrSay(int instance) {
  HANDLE device = VAXTO_OpenDevice(instance);
  if (device == INVALID_HANDLE_VALUE) Say(CannotOpenDevice(instance));
  return device;
}

int RunInfo(int instance, FILE *results) {
  Device device(instance);
  if (!device.ok()) return kExitUsage;
  std::string text;
  if (!ReadIdentity(device.handle(), &text)) {
    return Failed("cannot read the identity of " + device.name());
  }
  fprintf(results, "device %d: %s\n", instance, text.c_str());
  return kExitOk;
}

int RunPortRead(int instance, int port, FILE *results) {
  Device device(instance);
  if (!device.ok()) return kExitUsage;
  // A negative result marks failure, which leaves 0 free as an ordinary port value.
  const int value = VAXTO_inb(device.handle(), port);
  if (value < 0) return Failed("cannot read port " + std::to_string(port) + " of " + device.name());
  fprintf(results, "%d\n", value);
  return kExitOk;
}

int RunPortWrite(int instance, int port, int value, bool read_back, FILE *results) {
  Device device(instance);
  if (!device.ok()) return kExitUsage;
  if (VAXTO_outb(device.handle(), port, value) != 0) {
    return Failed("cannot write port " + std::to_string(port) + " of " + device.name());
  }
  if (!read_back) return kExitOk;
  // If this read fails the command gives kExitFailure, although the write has already taken
  // effect.
  const int now = VAXTO_inb(device.handle(), port);
  if (now < 0) return Failed("cannot read port " + std::to_string(port) + " of " + device.name());
  fprintf(results, "%d\n", now);
  return kExitOk;
}

int RunDioRead(int instance, FILE *results) {
  Device device(instance);
  if (!device.ok()) return kExitUsage;
  int value = 0;
  if (!ReadDigitalInputs(device.handle(), &value)) {
    return Failed("cannot read the digital inputs of " + device.name());
  }
  fprintf(results, "%d\n", value);
  return kExitOk;
}

int RunDioWrite(int instance, int value, bool read_back, FILE *results) {
  Device device(instance);
  if (!device.ok()) return kExitUsage;
  if (VAXTO_DO(device.handle(), value) != 0) {
    return Failed("cannot write the digital outputs of " + device.name());
  }
  if (!read_back) return kExitOk;
  int inputs = 0;
  if (!ReadDigitalInputs(device.handle(), &inputs)) {
    return Failed("cannot read the digital inputs of " + device.name());
  }
  fprintf(results, "%d\n", inputs);
  return kExitOk;
}

int RunReset(int instance) {
  Device device(instance);
  if (!device.ok()) return kExitUsage;
  if (VAXTO_ResetUSB(device.handle()) != 0) return Failed("cannot reset " + device.name());
  return kExitOk;
}

int RunBulkRead(int instance, int bytes, int pacing, int signal, FILE *results) {
  Device device(instance);
  if (!device.ok()) return kExitUsage;
  HANDLE h = device.handle();
  // Set-up: the signal, period and amplitude 0, port 4 bit 0 set (sampling), bits 2 and 4 clear.
  if (VAXTO_AD_Pro(h, signal, 0, 0, 0, 1, 0, pacing) != 0) {
    // Stops before returning, because the Device destructor closes the handle as the function
    // leaves.
    VAXTO_StopAD_Pro(h);
    return Failed("cannot start sampling on " + device.name());
  }
  // Long enough for the device to have made the bytes asked for, and a little more.
  const double wait_s = bytes / 2.0 / SampleRateHz(pacing);
  // Two bytes make a sample: at 1 MHz, 4096 bytes are 2048 samples or 2.048 ms, cut to 2 and
  // raised to 22 ms. The 2000 ms cap wins at slow rates, where the read may then ask for more than
  // has been sampled.
  SleepMilliseconds(std::min(2000, static_cast<int>(wait_s * 1000) + 20));
  std::vector<unsigned char> buffer(VAXTO_BULK_MAX_BYTES);
  // The buffer holds VAXTO_BULK_MAX_BYTES, so bytes must not exceed that; the command line checks
  // it beforehand.
  const int got = VAXTO_BulkRead(h, buffer.data(), bytes);
  // Sampling is switched off before got is looked at, so a failed read stops the device too.
  VAXTO_outb(h, VAXTO_PORT_CONTROL, 0);  // sampling off
  VAXTO_StopAD_Pro(h);
  if (got < 0) return Failed("bulk read from " + device.name() + " failed");
  fprintf(results, "bulk read of %d bytes returned %d bytes", bytes, got);
  // An odd last byte is dropped: 5 bytes give 2 samples, and 0 or 1 byte gives the size alone.
  const int shown = std::min(got / 2, 8);
  if (shown > 0) fputs("; first samples (16-bit, low byte first):", results);
  // Bytes 0x34 0x12 print as 4660; samples are shown unsigned, 0 to 65535.
  for (int i = 0; i < shown; ++i) fprintf(results, " %d", buffer[2 * i] | (buffer[2 * i + 1] << 8));
  fputc('\n', results);
  return kExitOk;
}

}  // namespace vaxto::tool
