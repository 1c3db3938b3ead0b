#include "acquisition/timer_capture.h"

#include "acquisition/ring.h"
#include "acquisition/state.h"
#include "device/port_map.h"
#include "device/ports.h"

namespace vaxto {

void CALLBACK CaptureTick(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
  AcquisitionState &s = g_acquisition;
  s.tickActive = 1;
  s.callbackBusy = 1;
  if (s.acquiring == 1 && s.ringCount <= kRingOverflowMark && s.readerBusy == 0) {
    const int status = PortReadByte(s.timerDevice, kPortStatus);
    if ((status & kStatusNoData) == 0) {
      s.tickTotal = 0;
      TransferLoop(s.timerDevice, &s.tickTotal, [](const uint8_t *bytes, int32_t count) {
        RingAppend(bytes, count);
        g_acquisition.ringCount += count;
      });
    }
  }
  s.callbackBusy = 0;
  Sleep(1);
  s.tickActive = 0;
}

int StartTimerCapture(HANDLE device, int port0Low, int port1Low, int port0High, int port4Bit4,
                      int port4Bit0, int port4Bit2, int pacing) {
  AcquisitionState &s = g_acquisition;
  EndCapture();
  if (ProgramDevice(device, port0Low, port1Low, port0High, port4Bit4, port4Bit0, port4Bit2,
                    pacing) < 0) {
    return -1;
  }
  s.acquiring = 0;
  s.timerDevice = device;
  ClearCounters();
  if (StartCaptureTimer(kTimerPeriodMs, CaptureTick) != 0) return -1;
  PortReadByte(device, kPortControl);
  PortReadByte(device, kPortSetup1);
  s.acquiring = 1;
  s.readerBusy = 0;
  return 0;
}

int ReadTimerCapture(HANDLE device, int *samples) {
  AcquisitionState &s = g_acquisition;
  if (samples == nullptr) return -1;
  WaitUntilClear(s.callbackBusy);
  const int status = PortReadByte(device, kPortStatus);
  if ((status & kStatusHealthy) == 0) return -1;
  if (s.ringCount > kRingOverflowMark) return -1;
  s.readerBusy = 1;
  WaitUntilClear(s.callbackBusy);
  // A tick that ran between the first test and raising readerBusy may have pushed the count
  // past the mark, overwriting the oldest unread bytes: that stream must not be handed out.
  if (s.ringCount > kRingOverflowMark) {
    s.readerBusy = 0;
    return -1;
  }
  int32_t n = s.ringCount / 2;
  if (n > kReadMaxSamples) n = kReadMaxSamples;
  RingDrain(samples, n);
  s.ringCount -= 2 * n;
  s.readerBusy = 0;
  return n;
}

int StopTimerCapture(HANDLE device) {
  AcquisitionState &s = g_acquisition;
  // Clear acquiring, kill the timer, then wait for a callback still inside (its transfers or
  // its final pause), so that after this call the caller may close the handle or unload.
  s.acquiring = 0;
  StopCaptureTimer();
  WaitUntilClear(s.tickActive);
  PortReadByte(device, kPortControl);
  return 0;
}

}  // namespace vaxto
