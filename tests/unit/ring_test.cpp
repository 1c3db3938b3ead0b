// The byte-pair conversion behind every drain: identical to the plain definition (low byte
// first) at every length and alignment, so the fast path never changes a sample.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "acquisition/ring.h"

namespace vaxto::testing {
namespace {

TEST(BytesToSamples, MatchesLowByteFirstPairsAtEveryLengthAndAlignment) {
  std::mt19937 random(7);
  std::vector<uint8_t> bytes(2 * 80 + 3);
  for (auto &b : bytes) b = static_cast<uint8_t>(random());
  for (int offset = 0; offset < 3; ++offset) {
    for (int count = 0; count <= 80; ++count) {
      std::vector<int> samples(static_cast<size_t>(count) + 1, -1);
      BytesToSamples(bytes.data() + offset, samples.data(), count);
      for (int i = 0; i < count; ++i) {
        ASSERT_EQ(samples[i], bytes[offset + 2 * i] | (bytes[offset + 2 * i + 1] << 8))
            << "count " << count << " offset " << offset << " sample " << i;
      }
      ASSERT_EQ(samples[count], -1) << "wrote past the count " << count;
    }
  }
}

}  // namespace
}  // namespace vaxto::testing
