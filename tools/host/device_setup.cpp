/*
 * Reads the identity text and the digital inputs, telling a failed request from a valid answer.
 */
#include "host/device_setup.h"

namespace vaxto::tool {

bool ReadIdentity(HANDLE device, std::string *text) {
  // One byte beyond the library's field leaves room for the terminator.
  char field[VAXTO_INFO_TEXT_BYTES + 1] = {0};
  if (VAXTO_Info(device, field) != 0) return false;
  field[VAXTO_INFO_TEXT_BYTES] = '\0';  // the library copies 70 bytes, terminator or not
  *text = field;
  while (!text->empty() && text->back() == ' ') text->pop_back();
  return true;
}

std::string IdentityOr(HANDLE device, const std::string &otherwise) {
  std::string text;
  return ReadIdentity(device, &text) ? text : otherwise;
}

bool ReadDigitalInputs(HANDLE device, int *value) {
  *value = VAXTO_DI(device);
  // Only the ambiguous 0xFFFF costs a second request.
  return *value != 0xFFFF || VAXTO_inb(device, VAXTO_PORT_DIGITAL) >= 0;
}

}  // namespace vaxto::tool
