// The library's boundary: each exported function hands its arguments to one operation and
// returns that operation's result. No checks live here; the operations own their behaviour.
#include "api/vaxto.h"

#include <stddef.h>

#include "acquisition/polled_capture.h"
#include "acquisition/state.h"
#include "acquisition/timer_capture.h"
#include "device/channel.h"
#include "device/identity.h"
#include "device/port_map.h"
#include "device/ports.h"

// What the header promises hosts is what the library does: the sizes and device names it
// publishes are the internal ones.
static_assert(VAXTO_READ_MAX_SAMPLES == vaxto::kReadMaxSamples);
static_assert(VAXTO_INFO_TEXT_BYTES == vaxto::kInfoTextBytes);
static_assert(VAXTO_BULK_MAX_BYTES == vaxto::kBulkReplyBytes);
static_assert(VAXTO_READ_PRO_MAX_SAMPLES ==
              2 * vaxto::kMaxTransferSize + vaxto::kBulkReplyBytes / 2);
static_assert(VAXTO_TRANSFER_SIZE(12) == vaxto::kMaxTransferSize &&
              VAXTO_TRANSFER_SIZE(65535) == vaxto::kMinTransferSize);
static_assert(VAXTO_PORT_STATUS == vaxto::kPortStatus &&
              VAXTO_PORT_CONTROL == vaxto::kPortControl &&
              VAXTO_PORT_DIGITAL == vaxto::kPortDigital);
static_assert(VAXTO_PORT_SETUP1 == vaxto::kPortSetup1 && VAXTO_PORT_PACING == vaxto::kPortPacing);
static_assert(VAXTO_PORT_PROGRAMS_CAPTURE(vaxto::kPortStatus) &&
              VAXTO_PORT_PROGRAMS_CAPTURE(vaxto::kPortSetup1) &&
              VAXTO_PORT_PROGRAMS_CAPTURE(vaxto::kPortControl) &&
              VAXTO_PORT_PROGRAMS_CAPTURE(vaxto::kPortPacing) &&
              VAXTO_PORT_PROGRAMS_CAPTURE(vaxto::kPortPacing + 1) &&
              !VAXTO_PORT_PROGRAMS_CAPTURE(vaxto::kPortDigital));
static_assert(VAXTO_PACING_MIN == vaxto::kPacingMin && VAXTO_PACING_MAX == 0xFFFF &&
              VAXTO_PACING_APPLIED(1) == vaxto::kPacingMin);
// The set-up values reach the device through these fields, whole.
static_assert(VAXTO_SIGNAL_COUNT - 1 <= vaxto::kPort0LowMask &&
              VAXTO_AMPLITUDE_MAX == vaxto::kPort0HighMask &&
              VAXTO_PERIOD_MAX == vaxto::kPort1LowMask);
static_assert(VAXTO_AMPLITUDE_SHIFT == vaxto::kPort0HighShift &&
              VAXTO_AMPLITUDE_MASK == vaxto::kPort0HighMask << vaxto::kPort0HighShift);
// Timer mode's ceiling: a tick's transfers stop at kTransfersPerCall of the largest transfer
// size, two bytes a sample, every timer period.
static_assert(VAXTO_TIMER_PERIOD_MS == vaxto::kTimerPeriodMs);
static_assert(VAXTO_TIMER_MAX_RATE_HZ == vaxto::kTransfersPerCall * vaxto::kMaxTransferSize / 2 *
                                             (1000 / vaxto::kTimerPeriodMs));
static_assert(VAXTO_CONTROL_SAMPLING == 1 << vaxto::kPort4Bit0Shift);
static_assert(VAXTO_STATUS_DATA == vaxto::kStatusDataReady &&
              VAXTO_STATUS_EMPTY == vaxto::kStatusNoData &&
              VAXTO_STATUS_HEALTHY == vaxto::kStatusHealthy);
// The polled read takes the record's two fields in their published order.
static_assert(offsetof(PollCarry, pending) == 0 && offsetof(PollCarry, value) == sizeof(int32_t));

extern "C" {

VAXTO_API HANDLE VAXTO_CALL VAXTO_OpenDevice(int instance) { return vaxto::OpenDevice(instance); }

VAXTO_API int VAXTO_CALL VAXTO_CloseDevice(HANDLE device) { return vaxto::CloseDevice(device); }

VAXTO_API int VAXTO_CALL VAXTO_Info(HANDLE device, char *text) {
  return vaxto::ReadIdentity(device, text);
}

VAXTO_API int VAXTO_CALL VAXTO_AD(HANDLE device, int port0Low, int port1Low, int port0High,
                                  int port4Bit4, int port4Bit0, int port4Bit2, int pacing) {
  return vaxto::StartTimerCapture(device, port0Low, port1Low, port0High, port4Bit4, port4Bit0,
                                  port4Bit2, pacing);
}

VAXTO_API int VAXTO_CALL VAXTO_Read(HANDLE device, int *samples) {
  return vaxto::ReadTimerCapture(device, samples);
}

VAXTO_API int VAXTO_CALL VAXTO_StopAD(HANDLE device) { return vaxto::StopTimerCapture(device); }

VAXTO_API int VAXTO_CALL VAXTO_DI(HANDLE device) {
  return vaxto::PortReadWord(device, vaxto::kPortDigital) & vaxto::kDigitalMask;
}

VAXTO_API int VAXTO_CALL VAXTO_DO(HANDLE device, int value) {
  return vaxto::PortWriteWord(device, vaxto::kPortDigital, value);
}

VAXTO_API int VAXTO_CALL VAXTO_AD_Pro(HANDLE device, int port0Low, int port1Low, int port0High,
                                      int port4Bit4, int port4Bit0, int port4Bit2, int pacing) {
  return vaxto::StartPolledCapture(device, port0Low, port1Low, port0High, port4Bit4, port4Bit0,
                                   port4Bit2, pacing);
}

VAXTO_API int VAXTO_CALL VAXTO_Read_Pro(HANDLE device, int *samples) {
  return vaxto::ReadPolledCapture(device, samples);
}

VAXTO_API int VAXTO_CALL VAXTO_StopAD_Pro(HANDLE device) {
  return vaxto::StopPolledCapture(device);
}

VAXTO_API int VAXTO_CALL VAXTO_PollAD_Pro(HANDLE device, PollCarry *carry, int *samples) {
  return vaxto::PollPolledCapture(device, carry ? &carry->pending : nullptr,
                                  carry ? &carry->value : nullptr, samples);
}

VAXTO_API int VAXTO_CALL VAXTO_inb(HANDLE device, int port) {
  return vaxto::PortReadByte(device, port);
}

VAXTO_API int VAXTO_CALL VAXTO_outb(HANDLE device, int port, int value) {
  return vaxto::PortWriteByte(device, port, value);
}

VAXTO_API int VAXTO_CALL VAXTO_BulkRead(HANDLE device, unsigned char *buffer, int length) {
  return vaxto::ReadBulk(device, buffer, length);
}

VAXTO_API int VAXTO_CALL VAXTO_ResetUSB(HANDLE device) { return vaxto::DeviceReset(device); }

}  // extern "C"

#if defined(_WIN32)
// Attach and detach: nothing is set up at load beyond static storage and nothing is torn
// down at unload (the application stops capture first), so every reason reports success.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
