// The pages watching the panel: each one's token, its view, its queue of events, and which
// page controls the device (session/control.h: the first page to open its stream controls;
// when the controlling page leaves, the page that has watched longest takes over; a page may
// take control at any time; a client without a page, a script, may control only while no page
// does).
//
// Pages whose view settings are the same share one reduction: the envelope and the views are
// fed each block once per distinct setting, and what they make is built into events once (see
// wire.h) and handed to every page that shows it. Sixteen pages on four settings cost four
// reductions, not sixteen.
#ifndef VAXTO_TOOLS_PANEL_PAGES_H_
#define VAXTO_TOOLS_PANEL_PAGES_H_

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "panel/envelope.h"
#include "panel/reply.h"
#include "panel/retire.h"
#include "panel/views.h"
#include "pipeline/stage.h"
#include "session/control.h"

namespace vaxto::panel {

using Clock = std::chrono::steady_clock;

// The chart and views of one distinct view setting, and the events they made at the last
// publish, for every page that shows it.
class Reduction {
 public:
  // The settings that make a reduction what it is: the page's choice with the fields its view
  // does not read set to their defaults, so that pages differing only in those share.
  static ViewChoice Key(const ViewChoice &choice);
  static bool SameKey(const ViewChoice &a, const ViewChoice &b);

  const ViewChoice &key() const { return key_; }
  const PageViews &views() const { return views_; }
  bool scrolls() const { return key_.kind == ViewKind::kScroll; }

 private:
  friend class Pages;
  ViewChoice key_;
  Envelope envelope_;
  PageViews views_;
  // When the oldest block not yet in a frame reached the process; the frame carries it as
  // "arrived" (steady-clock nanoseconds), so that a client on this machine can tell how long
  // samples take from the device to its socket. The triggered view gets it with each new span
  // instead, for the blocks that came since its last span or publish.
  std::optional<Clock::time_point> pending_since_;
  // Made at the last publish: the frame (empty when none), the gaps, and the newest picture of
  // each view (type, event).
  std::string frame_;
  std::vector<std::string> gaps_;
  std::vector<std::pair<std::string, std::string>> pictures_;
  // The newest picture of each view ever made: a page that joins gets them at once.
  std::vector<std::pair<std::string, std::string>> latest_;
};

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
  bool has_view() const { return reduction_ != nullptr; }
  double span_s() const { return reduction_ ? reduction_->key().span_s : 0; }
  int width() const { return reduction_ ? reduction_->key().width : 0; }
  const PageViews &views() const { return reduction_->views(); }
  // The reduction it shares with the pages of the same settings (null before its view).
  const Reduction *reduction() const { return reduction_.get(); }
  // It shows the scrolling view: the only one that is sent chart frames.
  bool scrolls() const { return reduction_ != nullptr && reduction_->scrolls(); }

 private:
  friend class Pages;
  void Queue(const std::string &event_json);
  // A newer picture of a view replaces one not yet sent.
  void Picture(const std::string &type, const std::string &json);

  uint64_t id_ = 0;
  std::string token_;
  std::shared_ptr<Reduction> reduction_;
  std::deque<std::string> events_;
  std::string frame_;  // the newest frame: a frame not yet sent is replaced, never queued
  // The newest of each of the views' pictures not yet sent (trigger, spectrum, measure): like
  // frames, a newer one replaces it. Gaps are queued as events.
  std::vector<std::pair<std::string, std::string>> view_events_;
  bool overflowed_ = false;
};

// The pages, as the stage of the capture's fan-out that feeds their charts.
class Pages : public tool::pipeline::Stage {
 public:
  // Pages watching at once; another is refused while they all stay.
  static constexpr size_t kMaxPages = 64;

  Pages() = default;
  ~Pages() override;
  Pages(const Pages &) = delete;
  Pages &operator=(const Pages &) = delete;

  // A new page, sent its "hello" (its token and id). It controls if no page does. Null when
  // kMaxPages already watch.
  std::shared_ptr<Page> Open();
  // The page's stream ended. True when control moved (to the page watching longest, or to
  // nobody when it was the last).
  bool Close(const std::shared_ptr<Page> &page);
  std::shared_ptr<Page> Find(const std::string &token) const;
  const std::vector<std::shared_ptr<Page>> &all() const { return pages_; }
  // The distinct reductions the pages' views need, each fed once.
  const std::vector<std::shared_ptr<Reduction>> &reductions() const { return reductions_; }
  // Where replaced views go to be destroyed off the event loop.
  const Retirer &retirer() const { return retirer_; }

  // The controlling page's id; 0 when none does.
  uint64_t controller() const { return control_.controller(); }
  // May the client holding `token` change the device? Empty: a client without a page.
  Reply MayControl(const std::string &token) const;
  // The page now controls; the page that did is told it no longer does.
  Reply TakeControl(const std::shared_ptr<Page> &page);

  // The page's chart shows `choice.span_s` seconds in `choice.width` columns of the stream
  // sampled at `rate_hz`, starting at stream position `origin`, and the view it chose
  // (refused with 400 when the choice cannot work at this rate). A page choosing the settings
  // of another page's reduction joins it; choosing its own reduction's settings again starts
  // that reduction again (a single-shot trigger re-armed) for every page that shows it.
  Reply SetView(const std::shared_ptr<Page> &page, const ViewChoice &choice, double rate_hz,
                uint64_t origin);
  // A new stream (or rate): every chart starts again at `origin`.
  void Restart(double rate_hz, uint64_t origin);

  // Feeds every reduction once.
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
  // last frame, and the events of every page's views: each built once per reduction.
  void PublishFrames();

 private:
  void Broadcast(const std::string &event);
  void Publish(Reduction *reduction);
  void Prune();
  std::string NewToken();

  // Declared first: destroyed last, after what it may still be handed.
  Retirer retirer_;
  std::vector<std::shared_ptr<Page>> pages_;  // in the order they opened
  std::vector<std::shared_ptr<Reduction>> reductions_;
  session::ControlRule control_;
  uint64_t next_id_ = 1;
  uint64_t token_counter_ = 0;
};

}  // namespace vaxto::panel

#endif  // VAXTO_TOOLS_PANEL_PAGES_H_
