/*
 * Moves standard output to the null device while a duplicate descriptor keeps the original for
 * results.
 */
#include "bench/trace_lines.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace vaxto::bench {

FILE *SilenceTraceLines() {
  // Text still buffered must leave before the swap, or it would reach the null device.
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int null_fd = open("/dev/null", O_WRONLY);
  if (saved < 0 || null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) {
    perror("cannot point standard output at /dev/null");
    exit(2);
  }
  close(null_fd);
  FILE *results = fdopen(saved, "w");
  if (results == nullptr) {
    perror("fdopen");
    exit(2);
  }
  setvbuf(results, nullptr, _IOLBF, 0);
  return results;
}

}  // namespace vaxto::bench
