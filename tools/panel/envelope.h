// The live chart's reduction: every sample of the stream lands in one pixel column of a
// scrolling window, and each column keeps the least and greatest value that fell into it. A
// single-sample glitch therefore shows at any rate and any span, and a frame costs the page
// two numbers per column however many samples arrived.
#ifndef VAXTO_TOOLS_PANEL_ENVELOPE_H_
#define VAXTO_TOOLS_PANEL_ENVELOPE_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace vaxto::panel {

class Envelope {
 public:
  static constexpr int kEmpty = -1;  // a column no sample fell into

  // `columns` pixel columns show `span_s` seconds of a stream sampled at `rate_hz`; columns
  // start at stream position `origin`. Everything held before is dropped.
  void Configure(double rate_hz, double span_s, int columns, uint64_t origin);

  // Samples from stream position `position` on. Positions only grow; a block that starts
  // before the origin has its early samples ignored.
  void Feed(const int *samples, size_t n, uint64_t position);

  int columns() const { return static_cast<int>(min_.size()); }
  double samples_per_column() const { return per_column_; }
  double rate_hz() const { return rate_hz_; }
  // The newest column any sample reached, or -1 before the first.
  int64_t newest() const { return newest_; }
  // True when a sample arrived since the last call to TakeChanged().
  bool TakeChanged() {
    const bool was = changed_;
    changed_ = false;
    return was;
  }

  // The window's columns, oldest first: the `columns()` columns ending at the newest (those
  // before the first column read as empty). `first` is the column number of the oldest.
  void Window(std::vector<int> *min, std::vector<int> *max, int64_t *first) const;
  // Seconds from stream position 0 to the start of column `column`.
  double ColumnStartSeconds(int64_t column) const;

 private:
  uint64_t Boundary(int64_t column) const;  // first stream position of `column`
  void Advance(int64_t column);             // makes `column` the newest, clearing the skipped

  double rate_hz_ = 1;
  double per_column_ = 1;
  uint64_t origin_ = 0;
  std::vector<int> min_, max_;  // a ring indexed by column modulo columns()
  int64_t newest_ = -1;
  bool changed_ = false;
};

}  // namespace vaxto::panel

#endif  // VAXTO_TOOLS_PANEL_ENVELOPE_H_
