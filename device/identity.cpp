#include "device/identity.h"

#include <string.h>

#include "device/channel.h"
#include "device/port_map.h"

namespace vaxto {

int ReadIdentity(HANDLE device, char *text) {
  if (text == nullptr) return -1;
  char first[kReplyAreaBytes] = {0};
  char second[kReplyAreaBytes] = {0};
  char combined[kReplyAreaBytes] = {0};
  if (ReadDeviceString(device, first, kIdentityString1) < 0) return -1;
  const int second_result = ReadDeviceString(device, second, kIdentityString2);
  if (second_result < 0) second[0] = '\0';  // a failed second query reads as an empty string

  // "%s   %s": each string holds at most 32 characters (64 reply bytes), so 68 bytes fit.
  const size_t first_len = strlen(first);
  const size_t second_len = strlen(second);
  memcpy(combined, first, first_len);
  memcpy(combined + first_len, "   ", 3);
  memcpy(combined + first_len + 3, second, second_len + 1);
  memcpy(text, combined, kInfoTextBytes);
  return second_result < 0 ? -1 : 0;
}

}  // namespace vaxto
