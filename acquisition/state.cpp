/*
 * Holds the process's single acquisition record with its buffers, and the steps timer-driven and
 * polled capture share. A start ends any running capture, programs the device, which also fixes
 * the bulk transfer size, then clears the counters. Ticks and polled reads then fetch data through
 * one loop that fills the staging area and lets a callback place the bytes.
 */
#include "acquisition/state.h"

#include <string.h>

#include "device/channel.h"
#include "device/port_map.h"
#include "device/ports.h"

namespace vaxto {

constinit AcquisitionState g_acquisition{};
constinit AcquisitionBuffers g_buffers{};

int ProgramDevice(HANDLE device, int port0Low, int port1Low, int port0High, int port4Bit4,
                  int port4Bit0, int port4Bit2, int pacing) {
  if (PortReadByte(device, kPortControl) < 0) return -1;
  if (DeviceReset(device) < 0) return -1;
  // Set-up bytes for ports 0 and 1: their write results are not tested.
  PortWriteByte(device, kPortStatus,
                (port0Low & kPort0LowMask) | ((port0High & kPort0HighMask) << kPort0HighShift));
  PortWriteByte(device, kPortSetup1, port1Low & kPort1LowMask);
  const int control = ((port4Bit0 & 1) << kPort4Bit0Shift) | ((port4Bit2 & 1) << kPort4Bit2Shift) |
                      ((port4Bit4 & 1) << kPort4Bit4Shift);
  if (PortWriteByte(device, kPortControl, control) < 0) return -1;
  // The cut to 16 bits comes before the floor, so 65540 becomes 4 and is then raised to
  // kPacingMin.
  int32_t v = pacing & 0xFFFF;
  if (v < kPacingMin) v = kPacingMin;
  if (PortWriteWord(device, kPortPacing, v) < 0) return -1;
  g_acquisition.transferSize = TransferSizeFor(v);
  return 0;
}

int32_t TransferSizeFor(int32_t pacing) {
  const int32_t v = pacing < 1 ? 1 : pacing;
  int32_t q = static_cast<int32_t>(200000.0 / (v * 0.25));
  int n = 0;
  // Counts the bits of q, so 1 << n lies above it: pacing 200 gives q = 4000, n = 12 and size
  // 4096.
  do {
    q >>= 1;
    ++n;
  } while (q != 0);
  const int64_t size = int64_t{1} << n;
  if (size > kMaxTransferSize) return kMaxTransferSize;
  if (size < kMinTransferSize) return kMinTransferSize;
  return static_cast<int32_t>(size);
}

// Takes no part in the handshake, so no tick may be running; both starts call EndCapture first.
void ClearCounters() {
  g_acquisition.lastTransfer = 0;
  g_acquisition.tickTotal = 0;
  g_acquisition.readerBusy = 0;
  g_acquisition.ringReadPos = 0;
  g_acquisition.ringWritePos = 0;
  g_acquisition.ringCount = 0;
}

namespace {

void SetErrorText(const char *text) {
  // strncpy leaves a text that fills the limit unterminated, hence the explicit terminator below.
  strncpy(g_acquisition.lastErrorText, text, kErrorTextChars - 1);
  g_acquisition.lastErrorText[kErrorTextChars - 1] = '\0';
}

}  // namespace

int StartCaptureTimer(unsigned period_ms, LPTIMECALLBACK tick) {
  TIMECAPS caps = {};
  if (timeGetDevCaps(&caps, sizeof(caps)) != TIMERR_NOERROR) {
    SetErrorText("Can not Get The Timer's Resolution Data");
    return -1;
  }
  if (caps.wPeriodMin > kTimerResolutionMs) {
    SetErrorText("The Timer Resolution Data is Great than 2");
    return -1;
  }
  // TIME_KILL_SYNCHRONOUS: once timeKillEvent returns, no callback of this timer runs.
  g_acquisition.timerId =
      timeSetEvent(period_ms, kTimerResolutionMs, tick, 0, TIME_PERIODIC | TIME_KILL_SYNCHRONOUS);
  if (g_acquisition.timerId == 0) {
    SetErrorText("error open timer event");
    return -1;
  }
  return 0;
}

void StopCaptureTimer() { timeKillEvent(g_acquisition.timerId); }

void EndCapture() {
  AcquisitionState &s = g_acquisition;
  s.polledRunning = 0;
  // acquiring is set only once a timer has started, so timerId is valid past this point.
  if (s.acquiring == 0) return;
  s.acquiring = 0;
  StopCaptureTimer();
  WaitUntilClear(s.tickActive);
}

void TransferLoop(HANDLE device, int32_t *total, TakeReply take) {
  AcquisitionState &s = g_acquisition;
  do {
    const int got = ReadBulk(device, g_buffers.staging, s.transferSize);
    s.lastTransfer = got < 0 ? 0 : got;
    // The callback must run before the total grows: polled reads use the old total as their write
    // offset.
    take(g_buffers.staging, s.lastTransfer);
    *total += s.lastTransfer;
  } while (*total < kTransfersPerCall * s.transferSize && s.lastTransfer > kShortReplyBytes);
}

}  // namespace vaxto
