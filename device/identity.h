// The device's one-line identity: strings 1 and 2 joined by three spaces.
#ifndef VAXTO_DEVICE_IDENTITY_H_
#define VAXTO_DEVICE_IDENTITY_H_

#include "platform/services.h"

namespace vaxto {

// Writes exactly 70 bytes into `text`. -1 without writing when string 1 cannot be read (or
// `text` is null); -1 after writing (string 2 taken as empty) when string 2 cannot be read;
// otherwise 0.
int ReadIdentity(HANDLE device, char *text);

}  // namespace vaxto

#endif  // VAXTO_DEVICE_IDENTITY_H_
