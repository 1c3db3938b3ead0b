#include "device/channel.h"

#include <stdio.h>
#include <string.h>

#include "device/port_map.h"

namespace vaxto {

namespace {

// The reply size the driver reported, bounded by the capacity offered: the buffered transfer
// method never returns more, and a wrong count must not make the library read past its area.
DWORD Bounded(DWORD returned, int capacity) {
  return returned > static_cast<DWORD>(capacity) ? static_cast<DWORD>(capacity) : returned;
}

}  // namespace

HANDLE OpenDevice(int instance) {
  char base[kDevicePathChars] = {0};
  memcpy(base, kDevicePathBase, sizeof(kDevicePathBase));
  char path[kDevicePathChars] = {0};
  wsprintfA(path, "%s%d", base, instance);
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                     nullptr);
}

int CloseDevice(HANDLE device) {
  if (device == INVALID_HANDLE_VALUE) return 0;
  return CloseHandle(device) ? 0 : -1;
}

int SendVendorRequest(HANDLE device, int code, const uint8_t args[4], uint8_t *reply, int length) {
  uint8_t block[kVendorBlockBytes] = {0};
  block[kVendorCodeOffset] = static_cast<uint8_t>(code);
  block[kVendorLengthOffset] = static_cast<uint8_t>(length);
  memcpy(block + kVendorArgsOffset, args, kVendorArgBytes);
  uint8_t answer[kVendorReplyBytes];
  DWORD returned = 0;
  if (!DeviceIoControl(device, kIoctlVendorRequest, block, sizeof(block), answer, sizeof(answer),
                       &returned, nullptr)) {
    return -1;
  }
  memcpy(reply, answer, Bounded(returned, kVendorReplyBytes));
  return 0;
}

int ReadDeviceString(HANDLE device, char *text, int index) {
  uint8_t block[kStringBlockBytes] = {0};
  block[0] = static_cast<uint8_t>(index);
  uint8_t answer[kStringReplyBytes];
  DWORD returned = 0;
  if (!DeviceIoControl(device, kIoctlGetString, block, sizeof(block), answer, sizeof(answer),
                       &returned, nullptr)) {
    return -1;
  }
  const DWORD units = Bounded(returned, kStringReplyBytes) / 2;
  text[0] = '\0';  // a reply without a whole unit still leaves a terminated (empty) text
  for (DWORD i = 0; i < units; ++i) {
    // Low 8 bits of the little-endian unit; "%c" also writes the terminator after it.
    wsprintfA(text + i, "%c", answer[2 * i]);
  }
  return 0;
}

int ReadBulk(HANDLE device, uint8_t *destination, int length) {
  if (destination == nullptr) return -1;
  uint8_t block[kBulkBlockBytes] = {0};
  const uint32_t count = static_cast<uint32_t>(length) & 0xFFFFu;
  block[0] = static_cast<uint8_t>(count);
  block[1] = static_cast<uint8_t>(count >> 8);
  uint8_t scratch[kBulkReplyBytes];
  DWORD returned = 0;
  if (!DeviceIoControl(device, kIoctlBulkRead, block, sizeof(block), scratch, sizeof(scratch),
                       &returned, nullptr)) {
    return -1;
  }
  const DWORD size = Bounded(returned, kBulkReplyBytes);
  printf("BULK read Length:%d\n", static_cast<int>(size));
  memcpy(destination, scratch, size);
  return static_cast<int>(size);
}

}  // namespace vaxto
