/*
 * Writes prefixed lines to stderr, flushed at once, and words the failure to open a device, with a
 * hint on Linux.
 */
#include "report.h"

#include <stdio.h>

namespace vaxto::tool {

void Say(const std::string &line) {
  fputs(("vaxto: " + line + "\n").c_str(), stderr);
  fflush(stderr);
}

std::string CannotOpenDevice(int instance) {
  std::string text = "cannot open device " + std::to_string(instance);
#if defined(__linux__)
  text += ": on Linux the simulated devices are instances 0-3";
#endif
  return text;
}

}  // namespace vaxto::tool
