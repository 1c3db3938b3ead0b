#include "panel/pages.h"

#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace vaxto::panel {

std::string Page::TakeOutgoing() {
  std::string out;
  for (const std::string &e : events_) out += Pages::EventText(e);
  events_.clear();
  if (!frame_.empty()) out += Pages::EventText(frame_);
  frame_.clear();
  for (const auto &[type, json] : view_events_) out += Pages::EventText(json);
  view_events_.clear();
  return out;
}

void Page::Queue(const std::string &event_json) {
  if (events_.size() >= kMaxQueuedEvents) {
    overflowed_ = true;
    return;
  }
  events_.push_back(event_json);
}

std::string Pages::NewToken() {
  static std::random_device entropy;
  char text[40];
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
  if (controller_ == 0) controller_ = page->id_;
  page->Queue(Json{{"type", "hello"}, {"client", page->token_}, {"id", page->id_}}.dump());
  return page;
}

bool Pages::Close(const std::shared_ptr<Page> &page) {
  pages_.erase(std::remove(pages_.begin(), pages_.end(), page), pages_.end());
  if (controller_ != page->id_) return false;
  controller_ = pages_.empty() ? 0 : pages_.front()->id_;
  if (controller_ != 0) {
    // Its own topic: gaining control clears the notices of having lost it, not this one.
    NoticeTo(pages_.front().get(), "role", "info",
             "the page that controlled the device closed: this page controls it now");
  }
  return true;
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
    if (controller_ == 0) return Reply{};
    return Refuse(409, "a page controls the panel; this client may only watch");
  }
  const std::shared_ptr<Page> page = Find(token);
  if (page == nullptr) return Refuse(403, "unknown client: reload the page");
  if (page->id_ != controller_) {
    return Refuse(409, "another page controls the panel; take control to change the device");
  }
  return Reply{};
}

Reply Pages::TakeControl(const std::shared_ptr<Page> &page) {
  if (controller_ != page->id_) {
    for (const auto &p : pages_) {
      if (p->id_ == controller_) {
        NoticeTo(p.get(), "control", "info",
                 "another page took control: this page now watches (Take control to change "
                 "the device again)");
      }
    }
    controller_ = page->id_;
  }
  return Reply{};
}

void Pages::Configure(Page *page, double rate_hz, uint64_t origin) {
  if (!page->has_view_) return;
  page->envelope_.Configure(rate_hz, page->span_s_, page->width_, origin);
  page->pending_since_.reset();
}

Reply Pages::SetView(const std::shared_ptr<Page> &page, const ViewChoice &choice, double rate_hz,
                     uint64_t origin) {
  const std::string problem = page->views_.Configure(choice, rate_hz, origin);
  if (!problem.empty()) return Refuse(400, problem);
  page->span_s_ = choice.span_s;
  page->width_ = choice.width;
  page->has_view_ = true;
  Configure(page.get(), rate_hz, origin);
  return Reply{};
}

void Pages::Restart(double rate_hz, uint64_t origin) {
  for (const auto &p : pages_) {
    Configure(p.get(), rate_hz, origin);
    p->views_.Restart(rate_hz, origin);
  }
}

bool Pages::Take(const tool::pipeline::Block &block) {
  const Clock::time_point arrived = Clock::now();
  for (const auto &p : pages_) {
    if (!p->has_view_) continue;
    p->views_.Take(block);
    if (!p->pending_since_) p->pending_since_ = arrived;
    if (!p->scrolls()) continue;  // the envelope is the scrolling view's alone
    p->envelope_.Feed(block.samples, block.count, block.position);
  }
  return true;
}

bool Pages::TakeGap(const tool::pipeline::Gap &gap) {
  for (const auto &p : pages_) {
    if (p->has_view_) p->views_.TakeGap(gap);
  }
  return true;
}

void Pages::Broadcast(const Json &event) {
  const std::string text = event.dump();
  for (const auto &p : pages_) p->Queue(text);
}

void Pages::Notice(const std::string &topic, const std::string &level, const std::string &text) {
  Broadcast(Json{{"type", "notice"}, {"topic", topic}, {"level", level}, {"text", text}});
}

void Pages::NoticeTo(Page *page, const std::string &topic, const std::string &level,
                     const std::string &text) {
  page->Queue(Json{{"type", "notice"}, {"topic", topic}, {"level", level}, {"text", text}}.dump());
}

void Pages::Resolved(const std::string &topic) {
  Broadcast(Json{{"type", "resolved"}, {"topic", topic}});
}

void Pages::State(const Json &state) {
  if (pages_.empty()) return;
  Json event = state;
  event["type"] = "state";
  Broadcast(event);
}

void Pages::PublishFrames() {
  for (const auto &p : pages_) {
    if (!p->has_view_ || !p->scrolls() || !p->envelope_.TakeChanged()) continue;
    p->frame_ = FrameJson(p->envelope_, p->pending_since_.value_or(Clock::now()));
    p->pending_since_.reset();
  }
  for (const auto &p : pages_) {
    if (p->has_view_) PublishViews(p.get());
  }
}

void Pages::PublishViews(Page *page) {
  PageViews &views = page->views_;
  const double rate = views.rate_hz();
  for (const tool::pipeline::Gap &gap : views.TakeGaps()) page->Queue(GapJson(gap, rate));
  const auto replace = [page](const char *type, std::string json) {
    for (auto &[t, text] : page->view_events_) {
      if (t == type) {
        text = std::move(json);
        return;
      }
    }
    page->view_events_.emplace_back(type, std::move(json));
  };
  if (const instrument::TriggeredView *view = views.TakeTriggerChange()) {
    const bool span = view->latest().number > 0;
    replace("trigger", TriggerJson(*view, rate, span ? page->pending_since_ : std::nullopt,
                                   span ? views.spans() : 0));
  }
  // Only the scrolling view's frame holds blocks back until it is sent; the other views show
  // what has come by each publish.
  if (!page->scrolls()) page->pending_since_.reset();
  instrument::SpectrumFrame spectrum;
  if (views.TakeSpectrum(&spectrum)) {
    replace("spectrum", SpectrumJson(spectrum, views.choice(), views.dropped()));
  }
  if (const instrument::SpanMeasurements *m = views.TakeMeasurements()) {
    Json event = MeasurementsJson(m->latest(), rate);
    event["type"] = "measure";
    event["start_s"] = static_cast<double>(m->latest_start()) / rate;
    replace("measure", event.dump());
  }
}

namespace {

// Levels and shares as the page reads them: enough digits, no more.
double Round(double value, double scale) { return std::round(value * scale) / scale; }

}  // namespace

Json Pages::MeasurementsJson(const instrument::Measurements &m, double rate_hz) {
  Json j{{"count", m.count}};
  if (m.count == 0) return j;
  j["min"] = m.min;
  j["max"] = m.max;
  j["pp"] = m.peak_to_peak();
  j["mean"] = Round(m.mean, 1e3);
  j["rms"] = Round(m.rms, 1e3);
  j["ac_rms"] = Round(m.ac_rms, 1e3);
  j["cycles"] = m.cycles;
  if (m.cycles > 0) {
    j["frequency_hz"] = m.frequency_hz(rate_hz);
    j["period_s"] = m.period_samples / rate_hz;
    j["duty"] = Round(m.duty, 1e5);
  } else {
    j["frequency_hz"] = nullptr;
    j["period_s"] = nullptr;
    j["duty"] = nullptr;
  }
  return j;
}

std::string Pages::TriggerJson(const instrument::TriggeredView &view, double rate_hz,
                               std::optional<Clock::time_point> arrived, uint64_t number) {
  const instrument::Span &s = view.latest();
  const instrument::TriggeredViewSettings &set = view.settings();
  Json j{{"type", "trigger"},
         {"state", instrument::TriggerStateName(view.state())},
         {"mode", instrument::TriggerModeName(set.mode)},
         {"level", set.level},
         {"hysteresis", set.hysteresis},
         {"number", number}};
  if (s.number > 0) {
    const double columns = static_cast<double>(s.min.size());
    j["triggered"] = s.triggered;
    j["start"] = s.start;
    j["pre"] = s.pre;
    j["length"] = s.length;
    j["marker"] = s.marker();
    // Column c starts at sample ceil(c * length / columns); times are from the crossing.
    j["t0"] = -static_cast<double>(s.pre) / rate_hz;
    j["dt"] = static_cast<double>(s.length) / columns / rate_hz;
    j["min"] = s.min;
    j["max"] = s.max;
    j["measure"] = MeasurementsJson(s.measurements, rate_hz);
    if (arrived) {
      j["arrived"] =
          std::chrono::duration_cast<std::chrono::nanoseconds>(arrived->time_since_epoch()).count();
    }
  }
  return j.dump();
}

std::string Pages::SpectrumJson(const instrument::SpectrumFrame &f, const ViewChoice &choice,
                                uint64_t dropped) {
  Json db = Json::array();
  for (float v : f.db) db.push_back(Round(v, 100));
  return Json{{"type", "spectrum"},
              {"number", f.number},
              {"points", f.n},
              {"window", instrument::WindowName(choice.window)},
              {"averaging", instrument::AveragingName(choice.averaging)},
              {"averaged", f.averaged},
              {"rate_hz", f.rate_hz},
              {"bin_hz", f.bin_hz},
              {"df", f.column_hz},
              {"db", db},
              {"peak_hz", f.peak_hz},
              {"peak_db", Round(f.peak_db, 100)},
              {"dropped", dropped}}
      .dump();
}

std::string Pages::GapJson(const tool::pipeline::Gap &gap, double rate_hz) {
  return Json{{"type", "gap"},
              {"t", static_cast<double>(gap.position) / rate_hz},
              {"cause", tool::pipeline::GapCauseName(gap.cause)},
              {"missing", gap.missing},
              {"exact", gap.exact}}
      .dump();
}

std::string Pages::FrameJson(const Envelope &envelope, Clock::time_point arrived) {
  std::vector<int> lo, hi;
  int64_t first = 0;
  envelope.Window(&lo, &hi, &first);
  const auto column = [](int v) {
    return v == Envelope::kEmpty ? nlohmann::ordered_json() : nlohmann::ordered_json(v);
  };
  nlohmann::ordered_json min = nlohmann::ordered_json::array(), max = min;
  for (size_t i = 0; i < lo.size(); ++i) {
    min.push_back(column(lo[i]));
    max.push_back(column(hi[i]));
  }
  const nlohmann::ordered_json frame{
      {"arrived",
       std::chrono::duration_cast<std::chrono::nanoseconds>(arrived.time_since_epoch()).count()},
      {"type", "frame"},
      {"t0", envelope.ColumnStartSeconds(first)},
      {"dt", envelope.samples_per_column() / envelope.rate_hz()},
      {"min", std::move(min)},
      {"max", std::move(max)}};
  return frame.dump();
}

std::string Pages::EventText(const std::string &event_json) {
  return "data: " + event_json + "\n\n";
}

}  // namespace vaxto::panel
