// The pages watching the panel: each one's token, view settings, chart reduction and queue of
// events, and which page controls the device. The first page to open its stream controls;
// when the controlling page leaves, the page that has watched longest takes over; a page may
// take control at any time. A client without a page (a script) may control only while no page
// does.
//
// This is also the one place that builds what a page is sent: events are JSON objects with a
// "type" (hello, state, notice, resolved, frame, and from the page's views: trigger, spectrum,
// measure, gap), each sent as one server-sent event.
#ifndef VAXTO_TOOLS_PANEL_PAGES_H_
#define VAXTO_TOOLS_PANEL_PAGES_H_

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "panel/envelope.h"
#include "pipeline/stage.h"
#include "panel/reply.h"
#include "panel/views.h"

namespace vaxto::panel {

using Clock = std::chrono::steady_clock;

class Page {
 public:
  // Events a page that reads its stream never leaves behind; past it the stream is closed.
  static constexpr size_t kMaxQueuedEvents = 256;

  uint64_t id() const { return id_; }
  const std::string &token() const { return token_; }
  // The server-sent-event text waiting for this page: queued events, then the newest frame.
  // Empty when there is nothing new.
  std::string TakeOutgoing();
  // More events queued than kMaxQueuedEvents: the stream should close.
  bool overflowed() const { return overflowed_; }
  size_t queued() const { return events_.size(); }
  // The view it asked for; until then it gets no frames.
  bool has_view() const { return has_view_; }
  double span_s() const { return span_s_; }
  int width() const { return width_; }
  const PageViews &views() const { return views_; }
  // It shows the scrolling view: the only one that is sent chart frames.
  bool scrolls() const { return has_view_ && views_.choice().kind == ViewKind::kScroll; }

 private:
  friend class Pages;
  void Queue(const std::string &event_json);

  uint64_t id_ = 0;
  std::string token_;
  Envelope envelope_;
  bool has_view_ = false;
  double span_s_ = 0;
  int width_ = 0;
  std::deque<std::string> events_;
  std::string frame_;  // the newest frame: a frame not yet sent is replaced, never queued
  PageViews views_;
  // The newest of each of the views' pictures not yet sent (trigger, spectrum, measure): like
  // frames, a newer one replaces it. Gaps are queued as events.
  std::vector<std::pair<std::string, std::string>> view_events_;
  // When the oldest block not yet in a frame reached the process; the frame carries it as
  // "arrived" (steady-clock nanoseconds), so that a client on this machine can tell how long
  // samples take from the device to its socket. A page on the triggered view gets it with
  // each new span instead, for the blocks that came since its last span or publish.
  std::optional<Clock::time_point> pending_since_;
  bool overflowed_ = false;
};

// The pages, as the stage of the capture's fan-out that feeds their charts.
class Pages : public tool::pipeline::Stage {
 public:
  // Pages watching at once; another is refused while they all stay.
  static constexpr size_t kMaxPages = 64;

  // A new page, sent its "hello" (its token and id). It controls if no page does. Null when
  // kMaxPages already watch.
  std::shared_ptr<Page> Open();
  // The page's stream ended. True when control moved (to the page watching longest, or to
  // nobody when it was the last).
  bool Close(const std::shared_ptr<Page> &page);
  std::shared_ptr<Page> Find(const std::string &token) const;
  const std::vector<std::shared_ptr<Page>> &all() const { return pages_; }

  // The controlling page's id; 0 when none does.
  uint64_t controller() const { return controller_; }
  // May the client holding `token` change the device? Empty: a client without a page.
  Reply MayControl(const std::string &token) const;
  // The page now controls; the page that did is told it no longer does.
  Reply TakeControl(const std::shared_ptr<Page> &page);

  // The page's chart shows `choice.span_s` seconds in `choice.width` columns of the stream
  // sampled at `rate_hz`, starting at stream position `origin`, and the view it chose
  // (refused with 400 when the choice cannot work at this rate).
  Reply SetView(const std::shared_ptr<Page> &page, const ViewChoice &choice, double rate_hz,
                uint64_t origin);
  // A new stream (or rate): every chart starts again at `origin`.
  void Restart(double rate_hz, uint64_t origin);

  // Feeds every page's chart and views.
  bool Take(const tool::pipeline::Block &block) override;
  bool TakeGap(const tool::pipeline::Gap &gap) override;

  // To every page: a notice of `level` ("info" or "error") about `topic` (the part of the
  // panel it concerns: "capture", "record", "device", "control" (lost), "role" (gained));
  // "resolved" tells the pages a topic's notices no longer apply.
  void Notice(const std::string &topic, const std::string &level, const std::string &text);
  void NoticeTo(Page *page, const std::string &topic, const std::string &level,
                const std::string &text);
  void Resolved(const std::string &topic);
  // The panel's state to every page, as a "state" event.
  void State(const Json &state);
  // A frame for every page that shows the scrolling view and whose chart changed since its
  // last frame, and the events of every page's views.
  void PublishFrames();

  // One frame as it goes on the wire: {"arrived":N,"type":"frame","t0":S,"dt":S,"min":[..],
  // "max":[..]} in that order, N the steady-clock nanoseconds of `arrived`, t0 the oldest
  // column's start and dt the seconds per column; empty columns are null.
  static std::string FrameJson(const Envelope &envelope, Clock::time_point arrived);
  // The views' events: {"type":"trigger","state":..,"mode":..,"level":..,"hysteresis":..,
  // "number":N} and, once a span came, "triggered", "start", "pre", "length", "marker" (the
  // crossing's column), "t0" and "dt" (seconds from the crossing), "min", "max", "measure";
  // {"type":"spectrum",...} with "db" per column, "df" Hz per column, "peak_hz", "peak_db";
  // {"type":"measure",...} (MeasurementsJson and "start_s"); {"type":"gap","t":S,...}.
  static std::string TriggerJson(const instrument::TriggeredView &view, double rate_hz,
                                 std::optional<Clock::time_point> arrived, uint64_t number);
  static std::string SpectrumJson(const instrument::SpectrumFrame &frame, const ViewChoice &choice,
                                  uint64_t dropped);
  static Json MeasurementsJson(const instrument::Measurements &m, double rate_hz);
  static std::string GapJson(const tool::pipeline::Gap &gap, double rate_hz);
  // One event as a server-sent event.
  static std::string EventText(const std::string &event_json);

 private:
  void Broadcast(const Json &event);
  void Configure(Page *page, double rate_hz, uint64_t origin);
  void PublishViews(Page *page);
  std::string NewToken();

  std::vector<std::shared_ptr<Page>> pages_;  // in the order they opened
  uint64_t next_id_ = 1;
  uint64_t controller_ = 0;
  uint64_t token_counter_ = 0;
};

}  // namespace vaxto::panel

#endif  // VAXTO_TOOLS_PANEL_PAGES_H_
