// The panel's model: one open device, its live capture, the pages watching it and the one that
// controls it. Everything runs on one thread (the server's event loop); nothing here touches
// the network, so the request handlers and their tests drive it directly.
//
// The capture is the tool's block pipeline: the device source, stepped by the event loop's
// timer, hands each block to a fan-out of stages: the counter check (counter signal only), the
// pages' chart reductions and, while recording, a file writer tapped into the live stream.
#ifndef VAXTO_TOOLS_PANEL_PANEL_H_
#define VAXTO_TOOLS_PANEL_PANEL_H_

#include <stdint.h>

#include <chrono>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "envelope.h"
#include "views.h"
#include "pipeline/counter_check_stage.h"
#include "pipeline/device_source.h"
#include "formats/file_writer.h"
#include "pipeline/stage.h"
#include "vaxto.h"
#include "formats/writers.h"

namespace vaxto::panel {

using Json = nlohmann::json;
using SourceSettings = tool::pipeline::SourceSettings;
using Clock = std::chrono::steady_clock;

// What a control request gives back: an HTTP status and a JSON body ({"error": ...} when
// refused).
struct Outcome {
  int status = 200;
  Json body = Json::object();
  bool ok() const { return status == 200; }
};
Outcome Refuse(int status, const std::string &why);

// One page watching the stream: its own chart reduction and the events waiting to be sent.
class Viewer {
 public:
  static constexpr size_t kMaxQueuedEvents = 256;

  uint64_t id() const { return id_; }
  const std::string &token() const { return token_; }
  // The server-sent-event text waiting for this page: queued events, then the newest frame.
  // Empty when there is nothing new.
  std::string TakeOutgoing();
  // More events queued than a page that reads could leave behind: the stream should close.
  bool overflowed() const { return overflowed_; }

 private:
  friend class Panel;
  void Queue(const std::string &json);

  uint64_t id_ = 0;
  std::string token_;
  Envelope envelope_;
  bool configured_ = false;
  double span_s_ = 0;
  int width_ = 0;
  std::deque<std::string> events_;
  std::string frame_;
  PageViews views_;
  // The newest event of each of the views' kinds not yet sent ("trigger", "spectrum",
  // "measure"): like frames, a newer one replaces it.
  std::vector<std::pair<std::string, std::string>> view_events_;
  // When the oldest block not yet in a frame reached the process; the frame carries it as
  // "arrived" (steady-clock nanoseconds) so that a client on this machine can tell how long
  // samples take from the device to its socket.
  std::optional<Clock::time_point> pending_since_;
  bool overflowed_ = false;
};

struct PanelOptions {
  int instance = 0;
  std::string record_dir = ".";
};

class Panel : private tool::pipeline::Stage {
 public:
  explicit Panel(const PanelOptions &options);
  ~Panel() override;
  Panel(const Panel &) = delete;
  Panel &operator=(const Panel &) = delete;

  // Opens the device and reads its identity. False with a reason.
  bool Open(std::string *error);
  // Capture stopped (sampling off), the recording finished, the device closed. Idempotent.
  void Shutdown();

  // Pages. The first page to open its stream controls the panel; when it leaves, the longest
  // watching one takes over. A page may take control explicitly.
  std::shared_ptr<Viewer> OpenViewer();
  void CloseViewer(const std::shared_ptr<Viewer> &viewer);
  std::shared_ptr<Viewer> FindViewer(const std::string &token) const;
  // May the client holding `token` (empty: a client without a page, such as a script) change
  // the device? Pages that watch may not; a script may while no page controls.
  Outcome MayControl(const std::string &token) const;
  Outcome TakeControl(const std::shared_ptr<Viewer> &viewer);
  Outcome SetView(const std::shared_ptr<Viewer> &viewer, const ViewChoice &choice);

  // Controls, validated by the caller for type and range; these refuse what the device's
  // state does not allow. A capture that stops (or restarts) finishes a running recording.
  Outcome Start(const SourceSettings &settings);  // restarts a running capture
  Outcome Stop();
  Outcome WriteDigital(int value);
  Outcome ReadPort(int port);
  Outcome WritePort(int port, int value);
  Outcome Reset();
  // `seconds` 0 records until stopped.
  Outcome StartRecording(tool::Format format, double seconds);
  Outcome StopRecording();

  // One step of the event loop: a step of the capture, the digital inputs now and then.
  // Returns the milliseconds until the next step is due.
  int Tick();
  // Puts a frame in the queue of every page whose chart changed, and the state every
  // kStatePeriodMs. Called at the frame rate.
  void Publish();

  Json State() const;
  bool running() const { return running_; }
  const std::string &record_dir() const { return options_.record_dir; }
  const std::vector<std::shared_ptr<Viewer>> &viewers() const { return viewers_; }

  static constexpr int kDigitalPeriodMs = 100;
  static constexpr int kStatePeriodMs = 200;

 private:
  // A recording: the stream from where it was started, as one segment of a file writer, cut
  // at its length. A file that cannot be written ends the recording, not the live view.
  struct Recording {
    std::unique_ptr<tool::pipeline::FileWriter> writer;
    tool::pipeline::Segment segment;
    tool::Format format = tool::Format::kRaw;
    std::string name;
    uint64_t target = 0;  // samples; 0 = until stopped
    bool failed = false;
  };

  // The pipeline stage that feeds the pages' charts and the recording.
  bool Take(const tool::pipeline::Block &block) override;
  bool TakeGap(const tool::pipeline::Gap &gap) override;
  // Steps the source until it has finished (the tail collected, the transfers stopped).
  void StopCapture();
  // After the source finished: the stages get End (as asked) or Abandon (failed).
  void CaptureEnded();
  void FinishRecording(const std::string &discard_reason);
  void ReadDigitalInputs();
  void Notice(const std::string &level, const std::string &text);
  void Broadcast(const Json &event);
  void SendState();
  void ConfigureEnvelope(Viewer *viewer);
  std::string NewToken();
  std::string RecordName(tool::Format format) const;
  std::string DeviceName() const { return "device " + std::to_string(options_.instance); }

  PanelOptions options_;
  HANDLE device_ = INVALID_HANDLE_VALUE;
  std::string identity_;
  std::unique_ptr<tool::pipeline::DeviceSource> source_;
  tool::pipeline::Fanout stages_;
  tool::pipeline::CounterCheckStage counter_;
  tool::pipeline::Segment whole_;  // the capture: one open-ended segment

  std::vector<std::shared_ptr<Viewer>> viewers_;
  uint64_t next_viewer_id_ = 1;
  uint64_t controller_ = 0;  // viewer id; 0 = no page controls
  uint64_t token_counter_ = 0;

  bool running_ = false;
  SourceSettings settings_;
  double rate_hz_ = 0;
  uint64_t delivered_ = 0;
  uint64_t overruns_ = 0;
  Clock::time_point started_at_;
  std::deque<std::pair<Clock::time_point, uint64_t>> rate_window_;
  std::unique_ptr<Recording> recording_;
  uint64_t recorded_ = 0;  // samples in the current (or last) recording
  std::string last_record_;
  std::string last_error_;

  std::optional<int> outputs_;  // last value the panel wrote; unknown until then
  std::optional<int> inputs_;
  bool device_ok_ = true;
  Clock::time_point last_digital_at_, last_state_at_;
};

}  // namespace vaxto::panel

#endif  // VAXTO_TOOLS_PANEL_PANEL_H_
