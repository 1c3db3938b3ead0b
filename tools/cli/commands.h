// The tool's commands, each on the public library interface only. Each returns the process's
// exit status; results go to `results` (the original standard output), messages to stderr.
#ifndef VAXTO_TOOLS_CLI_COMMANDS_H_
#define VAXTO_TOOLS_CLI_COMMANDS_H_

#include <stdio.h>

#include "vaxto.h"

namespace vaxto::tool {

// Opens device `instance`; reports "cannot open device N" and gives INVALID_HANDLE_VALUE when
// it cannot.
HANDLE OpenDeviceOrSay(int instance);

int RunInfo(int instance, FILE *results);
int RunPortRead(int instance, int port, FILE *results);
// With `read_back`, reads the port after writing and prints what it reads.
int RunPortWrite(int instance, int port, int value, bool read_back, FILE *results);
int RunDioRead(int instance, FILE *results);
// With `read_back`, reads the digital inputs after writing and prints them.
int RunDioWrite(int instance, int value, bool read_back, FILE *results);
int RunReset(int instance);
// Starts sampling `signal` at `pacing`, waits for `bytes` of stream, makes one raw bulk read
// of that length, stops, and prints the reply's size and first samples.
int RunBulkRead(int instance, int bytes, int pacing, int signal, FILE *results);

}  // namespace vaxto::tool

#endif  // VAXTO_TOOLS_CLI_COMMANDS_H_
