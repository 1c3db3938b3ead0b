// Everything the library sends to or expects from the device, named once: driver control
// codes, request-block layouts, control-request codes, ports and status bits. The device's
// inner working is its own matter; only these numbers are relied on.
#ifndef VAXTO_DEVICE_PORT_MAP_H_
#define VAXTO_DEVICE_PORT_MAP_H_

#include <stdint.h>

namespace vaxto {

// Device file of instance N: kDevicePathBase followed by N in signed decimal.
inline constexpr char kDevicePathBase[] = "\\\\.\\VAXTODevice";
inline constexpr int kDevicePathChars = 80;

// Driver control codes: device type 0x22, buffered transfer method, any access.
inline constexpr uint32_t kDeviceType = 0x22;
constexpr uint32_t ControlCode(uint32_t function) {
  return (kDeviceType << 16) | (0u << 14) | (function << 2) | 0u;
}
inline constexpr uint32_t kIoctlBulkRead = ControlCode(0x800);       // 0x222000
inline constexpr uint32_t kIoctlGetString = ControlCode(0x802);      // 0x222008
inline constexpr uint32_t kIoctlVendorRequest = ControlCode(0x803);  // 0x22200C
static_assert(kIoctlBulkRead == 0x222000 && kIoctlGetString == 0x222008 &&
              kIoctlVendorRequest == 0x22200C);

// Request blocks and the reply capacity offered with each.
inline constexpr int kBulkBlockBytes = 8;  // bytes 0-3: requested count, little-endian
inline constexpr int kBulkReplyBytes = 32768;
inline constexpr int kStringBlockBytes = 64;  // byte 0: string index
inline constexpr int kStringReplyBytes = 64;  // 16-bit little-endian units, one per character
inline constexpr int kVendorBlockBytes = 16;  // code, length, four argument bytes
inline constexpr int kVendorReplyBytes = 64;
inline constexpr int kVendorCodeOffset = 0;
inline constexpr int kVendorLengthOffset = 1;
inline constexpr int kVendorArgsOffset = 2;
inline constexpr int kVendorArgBytes = 4;
inline constexpr int kVendorLength = 8;     // the length byte every port command sends
inline constexpr int kReplyAreaBytes = 80;  // callers' reply and text areas

// Control-request codes.
inline constexpr uint8_t kReqReadByte = 0x80;
inline constexpr uint8_t kReqReadWord = 0x81;
inline constexpr uint8_t kReqReset = 0x8E;
inline constexpr uint8_t kReqWriteByte = 0x90;
inline constexpr uint8_t kReqWriteWord = 0x91;

// Ports.
inline constexpr int kPortStatus = 0;    // byte; read: status, write: set-up byte
inline constexpr int kPortSetup1 = 1;    // byte; set-up byte
inline constexpr int kPortControl = 4;   // byte; set-up bits 0, 2 and 4
inline constexpr int kPortPacing = 6;    // word; pacing value 12-65535
inline constexpr int kPortDigital = 14;  // word; digital inputs (read), outputs (write)

// Set-up byte layout.
inline constexpr int kPort0LowMask = 0x0F;   // port 0 bits 0-3
inline constexpr int kPort0HighMask = 0x03;  // port 0 bits 6-7
inline constexpr int kPort0HighShift = 6;
inline constexpr int kPort1LowMask = 0x0F;  // port 1 bits 0-3
inline constexpr int kPort4Bit0Shift = 0;
inline constexpr int kPort4Bit2Shift = 2;
inline constexpr int kPort4Bit4Shift = 4;
inline constexpr int kPacingMin = 12;

// Status byte bits. A failed status read (-1) counts as all bits set.
inline constexpr int kStatusDataReady = 0x01;  // clear: polled reads return 0
inline constexpr int kStatusNoData = 0x02;     // set: the timer tick transfers nothing
inline constexpr int kStatusHealthy = 0x04;    // clear: reads report -1 (overrun)

// Digital I/O and identity strings.
inline constexpr int kDigitalMask = 0xFFFF;
inline constexpr int kIdentityString1 = 1;
inline constexpr int kIdentityString2 = 2;
inline constexpr int kInfoTextBytes = 70;

}  // namespace vaxto

#endif  // VAXTO_DEVICE_PORT_MAP_H_
