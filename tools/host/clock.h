// The host's wall clock, as every recording, ledger and gap tells time.
#ifndef VAXTO_TOOLS_HOST_CLOCK_H_
#define VAXTO_TOOLS_HOST_CLOCK_H_

#include <stdint.h>

#include <string>

namespace vaxto::tool {

// The host's UTC time, nanoseconds since 1970-01-01.
int64_t UtcNowNs();

// UTC as ISO 8601 with microseconds: 2026-12-16T13:40:00.123456Z.
std::string UtcText(int64_t ns_since_epoch);

}  // namespace vaxto::tool

#endif  // VAXTO_TOOLS_HOST_CLOCK_H_
