/*
 * Connects the capture stream to the watching pages: blocks and gaps are fed to the reductions,
 * and PublishFrames turns what they made into events and leaves these with each page until
 * TakeOutgoing drains them. Pages hold their reduction by shared pointer, and Prune retires one as
 * soon as only the list here still holds it, so whatever drops a page's reference must prune
 * afterwards. Control of the device is decided by control_, while the code here translates tokens
 * into page ids and tells the pages concerned.
 */
#include "panel/pages.h"

#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "panel/wire.h"

namespace vaxto::panel {

namespace {

void Replace(std::vector<std::pair<std::string, std::string>> *pictures, const std::string &type,
             const std::string &json) {
  // A known type keeps its place in the list, so pictures go out in the order their types first
  // appeared.
  for (auto &[t, text] : *pictures) {
    if (t == type) {
      text = json;
      return;
    }
  }
  pictures->emplace_back(type, json);
}

}  // namespace

ViewChoice Reduction::Key(const ViewChoice &c) {
  // Starts from the defaults and copies only what the view reads: two scrolling pages that differ
  // only in spectrum points get equal keys.
  ViewChoice k;
  k.kind = c.kind;
  k.span_s = c.span_s;
  k.width = c.width;
  // The crossing rule: the triggered view's trigger, the other views' measurements.
  k.edge = c.edge;
  k.level = c.level;
  k.hysteresis = c.hysteresis;
  if (c.kind == ViewKind::kTriggered) {
    k.mode = c.mode;
    k.pre_share = c.pre_share;
  }
  if (c.kind == ViewKind::kSpectrum) {
    k.points = c.points;
    k.window = c.window;
    k.averaging = c.averaging;
    k.per_second = c.per_second;
  }
  return k;
}

// Both sides are reduced first, so a stored key can be compared directly with a page's raw choice.
bool Reduction::SameKey(const ViewChoice &a, const ViewChoice &b) {
  const ViewChoice x = Key(a), y = Key(b);
  return x.kind == y.kind && x.span_s == y.span_s && x.width == y.width && x.edge == y.edge &&
         x.level == y.level && x.hysteresis == y.hysteresis && x.mode == y.mode &&
         x.pre_share == y.pre_share && x.points == y.points && x.window == y.window &&
         x.averaging == y.averaging && x.per_second == y.per_second;
}

std::string Page::TakeOutgoing() {
  std::string out;
  // Queued events, gaps among them, go out ahead of the frame and the pictures.
  for (const std::string &e : events_) out += wire::EventText(e);
  events_.clear();
  if (!frame_.empty()) out += wire::EventText(frame_);
  frame_.clear();
  for (const auto &[type, json] : view_events_) out += wire::EventText(json);
  view_events_.clear();
  return out;
}

void Page::Queue(const std::string &event_json) {
  // The event that does not fit is dropped and the flag stays set, so the page has lost something
  // even if its queue drains later.
  if (events_.size() >= kMaxQueuedEvents) {
    overflowed_ = true;
    return;
  }
  events_.push_back(event_json);
}

void Page::Picture(const std::string &type, const std::string &json) {
  Replace(&view_events_, type, json);
}

Pages::~Pages() {
  // The reductions (and the spectra they hold) go to the retiring thread like any other.
  for (auto &p : pages_) p->reduction_.reset();
  // No page holds a reduction any more, so this hands over all of them while retirer_ is still
  // alive.
  Prune();
}

std::string Pages::NewToken() {
  static std::random_device entropy;
  char text[40];
  // Three random words and a counter make 32 hex digits; the counter keeps tokens distinct even if
  // the random draws repeat, until it wraps at 32 bits.
  snprintf(text, sizeof(text), "%08x%08x%08x%08x", entropy(), entropy(), entropy(),
           static_cast<unsigned>(++token_counter_));
  return text;
}

std::shared_ptr<Page> Pages::Open() {
  if (pages_.size() >= kMaxPages) return nullptr;
  auto page = std::make_shared<Page>();
  page->id_ = next_id_++;
  page->token_ = NewToken();
  pages_.push_back(page);
  control_.Join(page->id_);
  page->Queue(wire::Hello(page->token_, page->id_));
  return page;
}

bool Pages::Close(const std::shared_ptr<Page> &page) {
  pages_.erase(std::remove(pages_.begin(), pages_.end(), page), pages_.end());
  // The caller still holds the page, so erasing it from the list does not release its reduction;
  // without this reset Prune would keep it.
  page->reduction_.reset();
  Prune();
  bool moved = false;
  const uint64_t now = control_.Leave(page->id_, &moved);
  if (now != 0) {
    // Its own topic: gaining control clears the notices of having lost it, not this one.
    for (const auto &p : pages_) {
      if (p->id_ == now) {
        NoticeTo(p.get(), "role", "info",
                 "the page that controlled the device closed: this page controls it now");
      }
    }
  }
  return moved;
}

std::shared_ptr<Page> Pages::Find(const std::string &token) const {
  if (token.empty()) return nullptr;
  for (const auto &p : pages_) {
    if (p->token_ == token) return p;
  }
  return nullptr;
}

Reply Pages::MayControl(const std::string &token) const {
  if (token.empty()) {
    // Id 0 stands for a client without a page; page ids start at 1, so the two cannot be confused.
    if (control_.May(0)) return Reply{};
    return Refuse(409, "a page controls the panel; this client may only watch");
  }
  const std::shared_ptr<Page> page = Find(token);
  if (page == nullptr) return Refuse(403, "unknown client: reload the page");
  if (!control_.May(page->id_)) {
    return Refuse(409, "another page controls the panel; take control to change the device");
  }
  return Reply{};
}

Reply Pages::TakeControl(const std::shared_ptr<Page> &page) {
  const uint64_t before = control_.Take(page->id_);
  for (const auto &p : pages_) {
    if (before != 0 && p->id_ == before) {
      NoticeTo(p.get(), "control", "info",
               "another page took control: this page now watches (Take control to change "
               "the device again)");
    }
  }
  return Reply{};
}

Reply Pages::SetView(const std::shared_ptr<Page> &page, const ViewChoice &choice, double rate_hz,
                     uint64_t origin) {
  // A reference, not a copy: it follows page->reduction_, so the comparison with target further
  // down has to come before that pointer is assigned.
  const std::shared_ptr<Reduction> &own = page->reduction_;
  std::shared_ptr<Reduction> target;
  if (own != nullptr && Reduction::SameKey(own->key_, choice)) {
    target = own;  // the same settings again: that reduction starts again
  } else {
    for (const auto &r : reductions_) {
      // The rate must match too, because the key does not contain it.
      if (Reduction::SameKey(r->key_, choice) && r->views_.rate_hz() == rate_hz) target = r;
    }
    if (target != nullptr) {
      page->reduction_ = target;
      // The joining page gets the newest pictures at once, and unsent ones from its former view
      // are discarded.
      page->view_events_ = target->latest_;
      Prune();
      return Reply{};
    }
    target = std::make_shared<Reduction>();
    target->views_.set_retirer(&retirer_);
  }
  const ViewChoice key = Reduction::Key(choice);
  // Runs before the page is touched: when a new reduction is refused, the page stays on the one it
  // had and the new one is never listed.
  const std::string problem = target->views_.Configure(key, rate_hz, origin);
  if (!problem.empty()) return Refuse(400, problem);
  target->key_ = key;
  target->envelope_.Configure(rate_hz, key.span_s, key.width, origin);
  target->pending_since_.reset();
  // Pictures from before the restart must not reach pages that join later.
  target->latest_.clear();
  if (target != own) {
    reductions_.push_back(target);
    page->reduction_ = target;
    page->view_events_.clear();
    Prune();
  }
  return Reply{};
}

void Pages::Prune() {
  for (auto it = reductions_.begin(); it != reductions_.end();) {
    // A count of 1 means only this list holds it. The test relies on no other thread copying these
    // pointers meanwhile.
    if (it->use_count() > 1) {
      ++it;
      continue;
    }
    // Its spectrum may still be transforming: destroyed on the retiring thread.
    retirer_.Take(std::move(*it));
    it = reductions_.erase(it);
  }
}

void Pages::Restart(double rate_hz, uint64_t origin) {
  for (const auto &r : reductions_) {
    r->envelope_.Configure(rate_hz, r->key_.span_s, r->key_.width, origin);
    r->pending_since_.reset();
    r->views_.Restart(rate_hz, origin);
  }
}

bool Pages::Take(const tool::pipeline::Block &block) {
  // Taken once, so every reduction dates this block alike, however long the feeding takes.
  const Clock::time_point arrived = Clock::now();
  for (const auto &r : reductions_) {
    r->views_.Take(block);
    // Only the first block since the last reset sets the time, so it stays that of the oldest one
    // waiting.
    if (!r->pending_since_) r->pending_since_ = arrived;
    if (!r->scrolls()) continue;  // the envelope is the scrolling view's alone
    r->envelope_.Feed(block.samples, block.count, block.position);
  }
  return true;
}

bool Pages::TakeGap(const tool::pipeline::Gap &gap) {
  // The envelope needs no word of a gap: the next block's position jumps ahead, and the columns
  // passed over are cleared as empty.
  for (const auto &r : reductions_) r->views_.TakeGap(gap);
  return true;
}

void Pages::Broadcast(const std::string &event) {
  for (const auto &p : pages_) p->Queue(event);
}

void Pages::Notice(const std::string &topic, const std::string &level, const std::string &text) {
  Broadcast(wire::Notice(topic, level, text));
}

void Pages::NoticeTo(Page *page, const std::string &topic, const std::string &level,
                     const std::string &text) {
  page->Queue(wire::Notice(topic, level, text));
}

void Pages::Resolved(const std::string &topic) { Broadcast(wire::Resolved(topic)); }

void Pages::State(const Json &state) {
  if (pages_.empty()) return;
  Broadcast(wire::State(state));
}

void Pages::PublishFrames() {
  // All reductions are built before any page is served, since pages sharing one copy the same
  // results, which last until the next publish clears them.
  for (const auto &r : reductions_) Publish(r.get());
  for (const auto &p : pages_) {
    const Reduction *r = p->reduction_.get();
    if (r == nullptr) continue;
    for (const std::string &gap : r->gaps_) p->Queue(gap);
    if (!r->frame_.empty()) p->frame_ = r->frame_;
    for (const auto &[type, json] : r->pictures_) p->Picture(type, json);
  }
}

void Pages::Publish(Reduction *r) {
  r->frame_.clear();
  r->gaps_.clear();
  r->pictures_.clear();
  // The flag is taken only for a scrolling view. It is also set by Configure, so a freshly started
  // chart is sent before any sample arrives, with the current time as its arrival.
  if (r->scrolls() && r->envelope_.TakeChanged()) {
    r->frame_ = wire::Frame(r->envelope_, r->pending_since_.value_or(Clock::now()));
    r->pending_since_.reset();
  }
  PageViews &views = r->views_;
  const double rate = views.rate_hz();
  for (const tool::pipeline::Gap &gap : views.TakeGaps()) r->gaps_.push_back(wire::Gap(gap, rate));
  const auto picture = [r](const char *type, std::string json) {
    // Copies the text for later joiners first; the next line moves it away.
    Replace(&r->latest_, type, json);
    r->pictures_.emplace_back(type, std::move(json));
  };
  if (const instrument::TriggeredView *view = views.TakeTriggerChange()) {
    // While the number is 0 there is no span to date, so the trigger picture goes out without an
    // arrival time and with a span count of 0.
    const bool span = view->latest().number > 0;
    picture("trigger", wire::Trigger(*view, rate, span ? r->pending_since_ : std::nullopt,
                                     span ? views.spans() : 0));
  }
  // Only the scrolling view's frame holds blocks back until it is sent; the other views show
  // what has come by each publish.
  if (!r->scrolls()) r->pending_since_.reset();
  instrument::SpectrumFrame spectrum;
  if (views.TakeSpectrum(&spectrum)) {
    picture("spectrum", wire::Spectrum(spectrum, views.choice(), views.dropped()));
  }
  if (const instrument::SpanMeasurements *m = views.TakeMeasurements()) {
    // The start is a sample position turned into seconds: 5000 at 1000 Hz is sent as 5.
    picture("measure",
            wire::Measure(m->latest(), rate, static_cast<double>(m->latest_start()) / rate));
  }
}

}  // namespace vaxto::panel
