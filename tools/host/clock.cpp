/*
 * Reads the system clock as a nanosecond count and turns such a count into UTC text.
 */
#include "host/clock.h"

#include <stdio.h>
#include <time.h>

#include <chrono>

namespace vaxto::tool {

int64_t UtcNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string UtcText(int64_t ns) {
  int64_t seconds = ns / 1000000000;
  int64_t micros = (ns % 1000000000) / 1000;
  // Division truncates toward zero, so times before 1970 can leave negative micros: -1500 ns gives
  // 0 s and -1, corrected here to -1 s and 999999.
  if (micros < 0) {
    micros += 1000000;
    --seconds;
  }
  const time_t t = static_cast<time_t>(seconds);
  tm parts{};
#if defined(_WIN32)
  gmtime_s(&parts, &t);
#else
  gmtime_r(&t, &parts);
#endif
  char text[96];
  snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", parts.tm_year + 1900,
           parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
           static_cast<int>(micros));
  return text;
}

}  // namespace vaxto::tool
