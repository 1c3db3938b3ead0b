#include "device/ports.h"

#include <stdint.h>

#include "device/channel.h"
#include "device/port_map.h"

namespace vaxto {

namespace {

// One control request with argument bytes a0..a2 (the rest zero) and a reply area cleared
// before the request, so a reply shorter than the command expects reads as zeros rather than
// as bytes the device never sent.
int Command(HANDLE device, uint8_t code, int a0, int a1, int a2, uint8_t *reply) {
  const uint8_t args[kVendorArgBytes] = {static_cast<uint8_t>(a0), static_cast<uint8_t>(a1),
                                         static_cast<uint8_t>(a2), 0};
  for (int i = 0; i < kReplyAreaBytes; ++i) reply[i] = 0;
  return SendVendorRequest(device, code, args, reply, kVendorLength);
}

}  // namespace

int PortReadByte(HANDLE device, int port) {
  uint8_t reply[kReplyAreaBytes];
  if (Command(device, kReqReadByte, port, 0, 0, reply) < 0) return -1;
  return reply[0];
}

int PortReadWord(HANDLE device, int port) {
  uint8_t reply[kReplyAreaBytes];
  if (Command(device, kReqReadWord, port, 0, 0, reply) < 0) return -1;
  return reply[0] + 256 * reply[1];
}

int PortWriteByte(HANDLE device, int port, int value) {
  uint8_t reply[kReplyAreaBytes];
  return Command(device, kReqWriteByte, port, value, 0, reply) < 0 ? -1 : 0;
}

int PortWriteWord(HANDLE device, int port, int value) {
  uint8_t reply[kReplyAreaBytes];
  return Command(device, kReqWriteWord, port, value & 0xFF, (value >> 8) & 0xFF, reply) < 0 ? -1
                                                                                            : 0;
}

int DeviceReset(HANDLE device) {
  uint8_t reply[kReplyAreaBytes];
  const int result = Command(device, kReqReset, 0, 0, 0, reply);
  Sleep(1);
  return result < 0 ? -1 : 0;
}

}  // namespace vaxto
