// The driver request channel: the library's only road to the device and the only caller of
// DeviceIoControl. Keeps no state between calls, so requests may come from the application's
// threads and the timer thread at once.
#ifndef VAXTO_DEVICE_CHANNEL_H_
#define VAXTO_DEVICE_CHANNEL_H_

#include <stdint.h>

#include "platform/services.h"

namespace vaxto {

// Opens "\\.\VAXTODevice<instance>"; the handle, or INVALID_HANDLE_VALUE.
HANDLE OpenDevice(int instance);
// INVALID_HANDLE_VALUE gives 0 without a platform call; otherwise 0 or -1 from CloseHandle.
int CloseDevice(HANDLE device);

// Control request `code` with four argument bytes and the length byte `length`. On success
// copies exactly the reply bytes the driver reported (at most 64) into `reply` (80 bytes) and
// returns 0; on failure returns -1 and leaves `reply` untouched.
int SendVendorRequest(HANDLE device, int code, const uint8_t args[4], uint8_t *reply, int length);
// String query for `index`. On success writes the low 8 bits of each 16-bit reply unit as one
// character followed by a terminator into `text` (80 characters), so a zero unit ends the
// text; a reply shorter than one unit gives an empty text. Returns 0, or -1 leaving `text`
// untouched.
int ReadDeviceString(HANDLE device, char *text, int index);
// Bulk read of `length` (low 16 bits) bytes. On success writes the trace line, copies the
// reply (at most 32768 bytes) into `destination` and returns its size (0 is valid); on failure
// returns -1 and writes nothing. A null destination gives -1 without a request.
int ReadBulk(HANDLE device, uint8_t *destination, int length);

}  // namespace vaxto

#endif  // VAXTO_DEVICE_CHANNEL_H_
