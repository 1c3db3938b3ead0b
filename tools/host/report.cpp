/*
 * Builds the tool's message texts and writes them to standard error, flushing after each line.
 */
#include "host/report.h"

#include <stdarg.h>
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

std::string Printf(const char *format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  const int needed = vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  if (needed < 0) return "";
  const size_t length = static_cast<size_t>(needed);
  // The count from vsnprintf leaves out the terminator, so 255 characters fit here and 256 take
  // the longer path.
  if (length < sizeof(text)) return std::string(text, length);
  std::string longer(length + 1, '\0');
  // The first pass used up the argument list, so it is started afresh.
  va_start(args, format);
  vsnprintf(&longer[0], longer.size(), format, args);
  va_end(args);
  longer.resize(length);
  return longer;
}

}  // namespace vaxto::tool
