// What the pages are sent, byte for byte: every event is a JSON object with a "type" (hello,
// state, notice, resolved, frame, trigger, spectrum, measure, gap), sent as one server-sent
// event, and the panel's state, which /api/state answers and the "state" event carries. This is the
// one place that builds them, so that a page (and a test, and any other client) reads one format
// whoever produced the event.
#ifndef VAXTO_TOOLS_PANEL_WIRE_H_
#define VAXTO_TOOLS_PANEL_WIRE_H_

#include <stdint.h>

#include <chrono>
#include <optional>
#include <string>

#include "instrument/fft_view.h"
#include "instrument/measurements.h"
#include "instrument/triggered_view.h"
#include "panel/capture_session.h"
#include "panel/controls.h"
#include "panel/envelope.h"
#include "panel/recording_session.h"
#include "panel/reply.h"
#include "panel/views.h"
#include "pipeline/stage.h"

namespace vaxto::panel::wire {

using Clock = std::chrono::steady_clock;

// {"type":"hello","client":TOKEN,"id":N}: the page's own token and id.
std::string Hello(const std::string &token, uint64_t id);
// {"type":"notice","topic":..,"level":..,"text":..} and {"type":"resolved","topic":..}.
std::string Notice(const std::string &topic, const std::string &level, const std::string &text);
std::string Resolved(const std::string &topic);
// The panel's state, as /api/state answers it and the "state" event carries it: the device
// (identity, controls, health, facts), the capture, the recording and who controls.
Json PanelState(const DeviceControls &controls, int device, const CaptureSession &capture,
                const RecordingSession &recording, const std::string &error, uint64_t controller);
Json CaptureState(const CaptureSession &capture);
Json RecordState(const RecordingSession &recording);
// A state as a "state" event.
std::string State(const Json &state);

// One frame: {"arrived":N,"type":"frame","t0":S,"dt":S,"min":[..],"max":[..]} in that order,
// N the steady-clock nanoseconds of `arrived`, t0 the oldest column's start and dt the seconds
// per column; empty columns are null.
std::string Frame(const Envelope &envelope, Clock::time_point arrived);
// {"type":"trigger","state":..,"mode":..,"level":..,"hysteresis":..,"number":N} and, once a
// span came, "triggered", "start", "pre", "length", "marker" (the crossing's column), "t0" and
// "dt" (seconds from the crossing), "min", "max", "measure" and "arrived" when given.
std::string Trigger(const instrument::TriggeredView &view, double rate_hz,
                    std::optional<Clock::time_point> arrived, uint64_t number);
// {"type":"spectrum",...} with "db" per column, "df" Hz per column, "peak_hz", "peak_db".
std::string Spectrum(const instrument::SpectrumFrame &frame, const ViewChoice &choice,
                     uint64_t dropped);
// {"type":"measure",...}: the measurements and "start_s", the span's start.
std::string Measure(const instrument::Measurements &m, double rate_hz, double start_s);
Json Measurements(const instrument::Measurements &m, double rate_hz);
// {"type":"gap","t":S,"cause":..,"missing":N,"exact":B}.
std::string Gap(const tool::pipeline::Gap &gap, double rate_hz);

// One event as a server-sent event.
std::string EventText(const std::string &event_json);

}  // namespace vaxto::panel::wire

#endif  // VAXTO_TOOLS_PANEL_WIRE_H_
