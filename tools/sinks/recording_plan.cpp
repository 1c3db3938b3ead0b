/*
 * Copies a RecordingPlan into RecorderSettings field by field, except that the rate is computed
 * from the pacing, the signal's code becomes its name and the version comes from the build. A new
 * plan field takes effect only once copied here.
 */
#include "sinks/recording_plan.h"

#include "host/pacing.h"
#include "host/signal_names.h"

namespace vaxto::tool::pipeline {

RecorderSettings RecorderSettingsFor(const RecordingPlan &plan) {
  RecorderSettings rs;
  rs.path = plan.path;
  rs.format = plan.format;
  rs.rate_hz = SampleRateHz(plan.pacing);
  rs.pacing = plan.pacing;
  rs.polled = plan.polled;
  rs.signal = SignalName(plan.signal);
  rs.amplitude = plan.amplitude;
  rs.period = plan.period;
  rs.triggered = plan.triggered;
  rs.device = plan.device;
  rs.tool_version = VAXTO_TOOL_VERSION;
  rs.buffer_seconds = plan.buffer_seconds;
  rs.rotate_samples = plan.rotate_samples;
  rs.rotate_bytes = plan.rotate_bytes;
  rs.keep_last = plan.keep_last;
  return rs;
}

}  // namespace vaxto::tool::pipeline
