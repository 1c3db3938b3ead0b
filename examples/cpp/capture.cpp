// Captures a sine from the device in either mode, with the handle and the capture held by
// RAII types so every exit path closes them, and prints what the signal looks like.
//
// On the simulated device set-up value 1 selects a sine around 32768 with a period of 256
// samples. The library prints "BULK read Length:<n>" for every bulk read.
//
// Usage: capture [timer|polled] [instance]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vaxto.h"

namespace {

constexpr int kSine = 1;
constexpr int kPacing = 400;  // 40 MHz / 400 = 100 kS/s
constexpr size_t kWanted = 20000;

class Device {
 public:
  explicit Device(int instance) : handle_(VAXTO_OpenDevice(instance)) {
    if (handle_ == INVALID_HANDLE_VALUE)
      throw std::runtime_error("cannot open device " + std::to_string(instance));
  }
  ~Device() { VAXTO_CloseDevice(handle_); }
  Device(const Device &) = delete;
  Device &operator=(const Device &) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// One capture in either mode. The library runs one capture per process.
class Capture {
 public:
  Capture(HANDLE device, bool polled)
      : device_(device),
        polled_(polled),
        // A polled read fills at most 2 x transfer size + 16384 slots, a timer read 524288.
        buffer_(polled ? VAXTO_READ_PRO_MAX_SAMPLES : VAXTO_READ_MAX_SAMPLES) {
    // Set-up values: signal, period, amplitude, port 4 bits 4, 0 (sampling on) and 2, pacing.
    const int started = polled_ ? VAXTO_AD_Pro(device, kSine, 0, 0, 0, 1, 0, kPacing)
                                : VAXTO_AD(device, kSine, 0, 0, 0, 1, 0, kPacing);
    if (started != 0) {
      Stop();
      throw std::runtime_error("cannot start capture");
    }
  }
  ~Capture() {
    if (running_) {  // left early: sampling off, transfers stopped
      VAXTO_outb(device_, VAXTO_PORT_CONTROL, 0);
      Stop();
    }
  }
  Capture(const Capture &) = delete;
  Capture &operator=(const Capture &) = delete;

  // Appends what is ready to `out`; returns how many samples, or -1 on an overrun.
  int Read(std::vector<int> &out) {
    const int n =
        polled_ ? VAXTO_Read_Pro(device_, buffer_.data()) : VAXTO_Read(device_, buffer_.data());
    if (n > 0) out.insert(out.end(), buffer_.begin(), buffer_.begin() + n);
    return n;
  }

  // Stops sampling, collects what the device still holds, then ends the capture.
  bool Finish(std::vector<int> &out) {
    if (VAXTO_outb(device_, VAXTO_PORT_CONTROL, 0) != 0) return false;
    for (int tries = 0; tries < 200; ++tries) {
      // Empty before a read that is not full means that read took the rest.
      const int status = VAXTO_inb(device_, VAXTO_PORT_STATUS);
      const int n = Read(out);
      if (n < 0) return false;
      if (status >= 0 && (status & VAXTO_STATUS_EMPTY) && n < static_cast<int>(buffer_.size())) {
        Stop();
        if (!polled_) Read(out);  // the ring still delivers after the stop
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(polled_ ? 1 : 10));
    }
    return false;
  }

 private:
  void Stop() {
    polled_ ? VAXTO_StopAD_Pro(device_) : VAXTO_StopAD(device_);
    running_ = false;
  }

  HANDLE device_;
  bool polled_;
  bool running_ = true;
  std::vector<int> buffer_;
};

}  // namespace

int main(int argc, char **argv) {
  const bool polled = argc > 1 && std::strcmp(argv[1], "polled") == 0;
  const int instance = argc > 2 ? std::atoi(argv[2]) : 0;
  try {
    Device device(instance);
    std::vector<int> samples;
    {
      Capture capture(device.get(), polled);
      while (samples.size() < kWanted) {
        std::this_thread::sleep_for(std::chrono::milliseconds(polled ? 2 : 20));
        if (capture.Read(samples) < 0) throw std::runtime_error("overrun: samples were lost");
      }
      if (!capture.Finish(samples)) throw std::runtime_error("the device stopped responding");
    }
    const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
    double mean = 0;
    for (int s : samples) mean += s;
    mean /= static_cast<double>(samples.size());
    // Upward crossings of the mean give the period in samples.
    size_t crossings = 0, first = 0, last = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
      if (samples[i - 1] < mean && samples[i] >= mean) {
        if (crossings++ == 0) first = i;
        last = i;
      }
    }
    const double period = crossings > 1 ? double(last - first) / double(crossings - 1) : 0;
    std::printf("%s capture: %zu samples, min %d, max %d, mean %.0f, period %.1f samples\n",
                polled ? "polled" : "timer", samples.size(), *low, *high, mean, period);
    return 0;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "capture: %s\n", e.what());
    return 1;
  }
}
