/*
 * Presents a list of stages to the source as a single stage. Calls go through the list in order,
 * and the first refusal is returned with that stage's message copied into error_. Gap causes are
 * also turned into fixed text here.
 */
#include "pipeline/stage.h"

#include <algorithm>

namespace vaxto::tool::pipeline {

const char *GapCauseName(GapCause cause) {
  switch (cause) {
    case GapCause::kOverrun:
      return "overrun";
    case GapCause::kSilent:
      return "device-silent";
    case GapCause::kReopened:
      return "device-reopened";
    case GapCause::kWriterBehind:
      return "writer-behind";
    case GapCause::kStopped:
      return "stopped";
  }
  return "unknown";
}

void Fanout::Detach(Stage *stage) {
  // remove only moves the kept pointers forward; erase then cuts the leftover end. A stage that is
  // not attached changes nothing.
  stages_.erase(std::remove(stages_.begin(), stages_.end(), stage), stages_.end());
}

bool Fanout::Failed(const Stage *stage) {
  error_ = stage->error();
  return false;
}

bool Fanout::Begin(const Segment &segment) {
  for (Stage *stage : stages_) {
    if (!stage->Begin(segment)) return Failed(stage);
  }
  return true;
}

bool Fanout::Take(const Block &block) {
  for (Stage *stage : stages_) {
    if (!stage->Take(block)) return Failed(stage);
  }
  return true;
}

bool Fanout::End(const Segment &segment) {
  // If stage 1 of 0, 1 and 2 fails, 0 has already ended the segment and only 2 gets Abandon.
  for (size_t i = 0; i < stages_.size(); ++i) {
    if (stages_[i]->End(segment)) continue;
    // The stages after the one that failed do not finish this segment.
    for (size_t j = i + 1; j < stages_.size(); ++j) stages_[j]->Abandon(segment);
    return Failed(stages_[i]);
  }
  return true;
}

void Fanout::Abandon(const Segment &segment) {
  for (Stage *stage : stages_) stage->Abandon(segment);
}

bool Fanout::TakeGap(const Gap &gap) {
  for (Stage *stage : stages_) {
    if (!stage->TakeGap(gap)) return Failed(stage);
  }
  return true;
}

}  // namespace vaxto::tool::pipeline
