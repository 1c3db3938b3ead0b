/*
 * Decodes one device-control request and turns it into calls on the model. SimDeviceControl first
 * lets the fault modes refuse the request, then brings the FIFO up to `now_ns`, and only then
 * dispatches by code to the bulk, string or control handler. The handlers check block sizes before
 * reading them and rely on `*returned` already being 0.
 */
#include "sim/sim_driver.h"

#include "device/port_map.h"

namespace vaxto::sim {

namespace {

// Fields of the request blocks the device reads.
constexpr uint32_t kBulkCountBytes = 4;  // requested count, 32-bit little-endian
constexpr uint32_t kControlHeaderBytes = kVendorArgsOffset + kVendorArgBytes;

// Each step can only lower the size: with `short_reply` at 100, a request for 512 bytes moves at
// most 100. A stall makes it 0, which still succeeds and leaves the FIFO's bytes for a later read.
bool BulkRead(DeviceModel *device, uint64_t now_ns, const uint8_t *in, uint32_t in_size,
              uint8_t *out, uint32_t out_size, uint32_t *returned) {
  if (in_size < kBulkCountBytes) return false;
  uint32_t size = static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
                  (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
  if (size > kBulkReplyBytes) size = kBulkReplyBytes;  // the most one reply carries
  if (size > out_size) size = out_size;
  const uint32_t cap = device->faults.short_reply;
  if (cap != 0 && size > cap) size = cap;
  if (ModelStalled(device, now_ns)) size = 0;
  *returned = ModelTakeFifo(device, out, size);
  return true;
}

bool Control(DeviceModel *device, uint64_t now_ns, const uint8_t *in, uint32_t in_size,
             uint8_t *out, uint32_t out_size, uint32_t *returned) {
  // A block must hold the whole argument area, even for requests that use none of it.
  if (in_size < kControlHeaderBytes) return false;
  const uint8_t code = in[kVendorCodeOffset];
  const uint8_t *args = in + kVendorArgsOffset;  // the length byte is not used by the device
  switch (code) {
    case kReqReadByte:
      if (out_size < 1) return false;
      out[0] = ModelReadByte(device, args[0]);
      *returned = 1;
      return true;
    case kReqReadWord: {
      if (out_size < 2) return false;
      // Words travel low byte first in both directions: 0x1234 is sent as 0x34, 0x12.
      const uint16_t value = ModelReadWord(device, args[0]);
      out[0] = static_cast<uint8_t>(value);
      out[1] = static_cast<uint8_t>(value >> 8);
      *returned = 2;
      return true;
    }
    // Reset and the writes have no reply, so `*returned` stays 0.
    case kReqReset:
      ModelReset(device);
      return true;
    case kReqWriteByte:
      ModelWriteByte(device, args[0], args[1], now_ns);
      return true;
    case kReqWriteWord:
      ModelWriteWord(device, args[0], static_cast<uint16_t>(args[1] | (args[2] << 8)), now_ns);
      return true;
    default:
      return false;  // the device stalls a control request it does not know
  }
}

}  // namespace

bool SimDeviceControl(DeviceModel *device, uint64_t now_ns, uint32_t code, const uint8_t *in,
                      uint32_t in_size, uint8_t *out, uint32_t out_size, uint32_t *returned) {
  if (device == nullptr || returned == nullptr) return false;
  *returned = 0;
  // A null area counts as empty, so the handlers' size checks stop it from being dereferenced.
  if (in == nullptr) in_size = 0;
  if (out == nullptr) out_size = 0;
  // Must precede ModelAdvance, since a failed request may only be counted. The code has not been
  // examined yet, so unknown and malformed requests count as well.
  if (ModelRequestFails(device, now_ns)) return false;
  // Everything due up to now is in the FIFO before the request is served.
  ModelAdvance(device, now_ns);
  switch (code) {
    case kIoctlBulkRead:
      return BulkRead(device, now_ns, in, in_size, out, out_size, returned);
    case kIoctlGetString:
      // An index without a string is not a failure: the request succeeds with an empty reply.
      if (in_size < 1) return false;
      *returned = ModelString(device, in[0], out, out_size);
      return true;
    case kIoctlVendorRequest:
      return Control(device, now_ns, in, in_size, out, out_size, returned);
    default:
      return false;
  }
}

}  // namespace vaxto::sim
