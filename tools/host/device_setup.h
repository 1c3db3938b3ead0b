// Reads whose rules every host of the device shares (the tool's commands, the panel): how the
// identity text is taken from its fixed-size field, and how a failed digital-input read is
// told from inputs that are all high.
#ifndef VAXTO_TOOLS_HOST_DEVICE_SETUP_H_
#define VAXTO_TOOLS_HOST_DEVICE_SETUP_H_

#include <string>

#include "vaxto.h"

namespace vaxto::tool {

// The identity text: up to VAXTO_INFO_TEXT_BYTES, to the first terminator if there is one,
// without trailing spaces. False when the request fails.
bool ReadIdentity(HANDLE device, std::string *text);

// The identity text, or `otherwise` when the request fails: the one read every command makes
// of it (the capture's files and the recording's ledger name the device by it).
std::string IdentityOr(HANDLE device, const std::string &otherwise);

// The 16 digital inputs. False when the request fails: VAXTO_DI answers 0xFFFF both for inputs
// that are all high and for a failed request, so that value is confirmed by a byte read.
bool ReadDigitalInputs(HANDLE device, int *value);

}  // namespace vaxto::tool

#endif  // VAXTO_TOOLS_HOST_DEVICE_SETUP_H_
