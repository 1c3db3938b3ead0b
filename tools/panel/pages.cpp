#include "pages.h"

#include <stdio.h>

#include <algorithm>
#include <random>

namespace vaxto::panel {

std::string Page::TakeOutgoing() {
  std::string out;
  for (const std::string &e : events_) out += Pages::EventText(e);
  events_.clear();
  if (!frame_.empty()) out += Pages::EventText(frame_);
  frame_.clear();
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

Reply Pages::SetView(const std::shared_ptr<Page> &page, double span_s, int width, double rate_hz,
                     uint64_t origin) {
  page->span_s_ = span_s;
  page->width_ = width;
  page->has_view_ = true;
  Configure(page.get(), rate_hz, origin);
  return Reply{};
}

void Pages::Restart(double rate_hz, uint64_t origin) {
  for (const auto &p : pages_) Configure(p.get(), rate_hz, origin);
}

bool Pages::Take(const tool::pipeline::Block &block) {
  const Clock::time_point arrived = Clock::now();
  for (const auto &p : pages_) {
    if (!p->has_view_) continue;
    p->envelope_.Feed(block.samples, block.count, block.position);
    if (!p->pending_since_) p->pending_since_ = arrived;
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
    if (!p->has_view_ || !p->envelope_.TakeChanged()) continue;
    p->frame_ = FrameJson(p->envelope_, p->pending_since_.value_or(Clock::now()));
    p->pending_since_.reset();
  }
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
