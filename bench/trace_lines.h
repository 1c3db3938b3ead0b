// The library prints one trace line per bulk read on standard output. Benchmarks and the
// harness keep those lines off the terminal so that its speed is not what they measure.
#ifndef VAXTO_BENCH_TRACE_LINES_H_
#define VAXTO_BENCH_TRACE_LINES_H_

#include <stdio.h>

namespace vaxto::bench {

// Points descriptor 1 at the null device, so that each trace line costs what printf into a
// full buffer costs, and returns a stream on the original standard output for results. Call
// it before anything is printed; exits with status 2 if the descriptors cannot be set up.
FILE *SilenceTraceLines();

}  // namespace vaxto::bench

#endif  // VAXTO_BENCH_TRACE_LINES_H_
