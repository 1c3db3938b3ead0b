// Exit statuses and the tool's messages. Every message goes to standard error, one line each,
// prefixed "vaxto: "; standard output carries only the results of read commands.
#ifndef VAXTO_TOOLS_HOST_REPORT_H_
#define VAXTO_TOOLS_HOST_REPORT_H_

#include <string>

namespace vaxto::tool {

inline constexpr int kExitOk = 0;
// The device failed, stopped responding or lost data, or a file failed while being written.
inline constexpr int kExitFailure = 1;
// Bad input, refused before capturing: the command line, a device that does not open, an
// output that cannot be written.
inline constexpr int kExitUsage = 2;
// Interrupted (Ctrl-C) before the length or segment count asked for was reached; what was
// captured is kept. The shells' status for a process ended by SIGINT.
inline constexpr int kExitInterrupted = 130;

void Say(const std::string &line);

// "cannot open device N", with where the devices are when they are the simulated ones.
std::string CannotOpenDevice(int instance);

// printf-style formatting into a string, for messages and summaries.
std::string Printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vaxto::tool

#endif  // VAXTO_TOOLS_HOST_REPORT_H_
