/*
 * Builds the JSON lines that describe a recording: one for the recording itself, one per file, one
 * per gap and one for its end. Each function fills a line from its arguments and returns it,
 * leaving the writing to the caller. The "type" field comes first and tells the kinds apart.
 */
#include "sinks/ledger_entries.h"

#include "host/clock.h"
#include "host/pacing.h"
#include "sinks/recording_names.h"

namespace vaxto::tool::pipeline {

JsonLine RecordingEntry(const RecorderSettings &settings, int64_t started_utc_ns) {
  std::string stem, extension;
  // Only the stem is used; the format is taken from the settings, not from the extension.
  SplitExtension(FileNameOf(settings.path), &stem, &extension);
  JsonLine line;
  line.Add("type", "recording")
      .Add("version", 1)
      .Add("name", stem)
      .Add("format", FormatName(settings.format))
      .Add("tool", settings.tool_version)
      .Add("device", settings.device)
      .Add("started_utc", UtcText(started_utc_ns));
  return line;
}

// Position, size and start time belong to the one file, while the rate, pacing, mode and signal
// fields come from the settings shared by the recording. The state is the caller's text, written
// as given.
JsonLine FileEntry(const RecorderSettings &settings, const FileFacts &file, const char *state) {
  JsonLine line;
  line.Add("type", "file")
      .Add("file", file.name)
      .Add("state", state)
      .Add("first", file.first)
      .Add("samples", file.samples)
      .Add("bytes", file.bytes)
      .Add("start_utc", UtcText(file.start_utc))
      .Add("rate_hz", settings.rate_hz)
      .Add("pacing", EffectivePacing(settings.pacing))
      .Add("mode", settings.polled ? "polled" : "timer")
      .Add("signal", settings.signal)
      .Add("amplitude", settings.amplitude)
      .Add("period", settings.period);
  // Segment 0 means the file belongs to no numbered segment. The key is still written, as null, so
  // every file line has the same fields.
  if (file.segment != 0) {
    line.Add("segment", file.segment);
  } else {
    line.AddNull("segment");
  }
  return line;
}

JsonLine GapEntry(const Gap &gap) {
  JsonLine line;
  line.Add("type", "gap")
      .Add("position", gap.position)
      .Add("cause", GapCauseName(gap.cause))
      .Add("began_utc", UtcText(gap.began_utc_ns))
      .Add("ended_utc", UtcText(gap.ended_utc_ns))
      .Add("missing", gap.missing)
      .Add("uncertainty", gap.uncertainty)
      .Add("exact", gap.exact);
  return line;
}

JsonLine EndEntry(const std::string &reason, const std::string &message, uint64_t samples,
                  uint64_t gaps, int64_t ended_utc_ns) {
  JsonLine line;
  line.Add("type", "end")
      .Add("reason", reason)
      .Add("message", message)
      .Add("samples", samples)
      .Add("gaps", gaps)
      .Add("ended_utc", UtcText(ended_utc_ns));
  return line;
}

}  // namespace vaxto::tool::pipeline
