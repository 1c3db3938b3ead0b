// The pipeline's counter check: every sample of each segment against the device's counter
// test pattern (see CounterCheck). Each segment is checked on its own, since the stream
// between triggered segments is not kept.
#ifndef VAXTO_TOOLS_PIPELINE_COUNTER_CHECK_STAGE_H_
#define VAXTO_TOOLS_PIPELINE_COUNTER_CHECK_STAGE_H_

#include "host/counter_check.h"
#include "pipeline/stage.h"

namespace vaxto::tool::pipeline {

class CounterCheckStage : public Stage {
 public:
  bool Begin(const Segment &segment) override {
    (void)segment;
    check_.Restart();
    return true;
  }
  bool Take(const Block &block) override {
    check_.Feed(block.samples, block.count);
    return true;
  }
  // A gap is not a break: the stream after it is a fresh stretch (a restarted device counts
  // from 0 again).
  bool TakeGap(const Gap &gap) override {
    (void)gap;
    check_.Restart();
    return true;
  }
  const CounterCheck &check() const { return check_; }

 private:
  CounterCheck check_;
};

}  // namespace vaxto::tool::pipeline

#endif  // VAXTO_TOOLS_PIPELINE_COUNTER_CHECK_STAGE_H_
