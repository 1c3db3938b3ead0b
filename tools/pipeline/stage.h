// The capture's block pipeline: a source hands blocks of samples (pipeline/block.h) to a chain
// of stages (optional trigger, counter check, statistics, writers, a live view).
#ifndef VAXTO_TOOLS_PIPELINE_STAGE_H_
#define VAXTO_TOOLS_PIPELINE_STAGE_H_

#include <string>
#include <vector>

#include "pipeline/block.h"

namespace vaxto::tool::pipeline {

// What a stage is handed, in this order per segment: Begin, the segment's blocks, End. A
// segment that never ends (the capture failed or was cut short inside it) gets Abandon
// instead of End. TakeGap comes between blocks, wherever the stream has a hole; each stage
// decides what a gap means for it (the default: nothing). Every call returns false when this
// stage cannot go on (a file cannot be written); error() then says why, and the capture ends.
class Stage {
 public:
  virtual ~Stage() = default;
  virtual bool Begin(const Segment &segment) {
    (void)segment;
    return true;
  }
  virtual bool Take(const Block &block) = 0;
  virtual bool End(const Segment &segment) {
    (void)segment;
    return true;
  }
  virtual void Abandon(const Segment &segment) { (void)segment; }
  virtual bool TakeGap(const Gap &gap) {
    (void)gap;
    return true;
  }
  virtual std::string error() const { return std::string(); }
};

// Hands everything to each attached stage in the order they were attached; stops at the first
// that fails (its error is this one's; when a segment's End fails, the stages after it get
// Abandon). Attached stages are not owned; attach and detach between calls, not inside one.
class Fanout : public Stage {
 public:
  void Attach(Stage *stage) { stages_.push_back(stage); }
  void Detach(Stage *stage);

  bool Begin(const Segment &segment) override;
  bool Take(const Block &block) override;
  bool End(const Segment &segment) override;
  void Abandon(const Segment &segment) override;
  bool TakeGap(const Gap &gap) override;
  std::string error() const override { return error_; }

 private:
  bool Failed(const Stage *stage);
  std::vector<Stage *> stages_;
  std::string error_;
};

}  // namespace vaxto::tool::pipeline

#endif  // VAXTO_TOOLS_PIPELINE_STAGE_H_
