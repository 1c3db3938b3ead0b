// The pipeline's statistics: how many samples passed, their least, greatest and mean value.
#ifndef VAXTO_TOOLS_PIPELINE_STATISTICS_H_
#define VAXTO_TOOLS_PIPELINE_STATISTICS_H_

#include <stdint.h>

#include "pipeline/stage.h"

namespace vaxto::tool::pipeline {

class Statistics : public Stage {
 public:
  bool Take(const Block &block) override;

  uint64_t count() const { return count_; }
  int min() const { return min_; }  // 65535 while count() is 0
  int max() const { return max_; }  // 0 while count() is 0
  double mean() const { return count_ ? static_cast<double>(sum_) / count_ : 0; }

 private:
  uint64_t count_ = 0;
  uint64_t sum_ = 0;
  int min_ = 65535;
  int max_ = 0;
};

}  // namespace vaxto::tool::pipeline

#endif  // VAXTO_TOOLS_PIPELINE_STATISTICS_H_
