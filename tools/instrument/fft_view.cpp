/*
 * Turns a stream of samples into averaged spectra without holding up the thread that delivers
 * them. Spectrum gathers a contiguous run of samples in Take, Hand swaps it into the job buffer
 * and posts it to a one-thread pool, and there SpectrumAnalyzer transforms it, updates the average
 * and reduces it to a frame. TakeFrame later picks that frame up. The busy flag decides who owns
 * the job, the analyzer and the frame: the worker while it is set, the stream's side otherwise, so
 * Take, TakeGap and TakeFrame must not run at the same time as one another.
 */
#include "instrument/fft_view.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cmath>
#include <unsupported/Eigen/FFT>

namespace vaxto::instrument {

using tool::pipeline::Block;
using tool::pipeline::Gap;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kFullScale = 32767.5;  // the amplitude of a sine from 0 to 65535
constexpr double kMidScale = 32767.5;

// Cosine-sum windows, periodic (the DFT's own period N): w(i) = sum_k (-1)^k a_k cos(2 pi k i / N).
std::vector<double> MakeWindow(Window window, size_t n) {
  std::vector<double> a;
  switch (window) {
    case Window::kRectangular:
      a = {1};
      break;
    case Window::kHann:
      a = {0.5, 0.5};
      break;
    case Window::kBlackmanHarris:
      a = {0.35875, 0.48829, 0.14128, 0.01168};
      break;
    case Window::kFlatTop:
      a = {0.21557895, 0.41663158, 0.277263158, 0.083578947, 0.006947368};
      break;
  }
  std::vector<double> w(n);
  for (size_t i = 0; i < n; ++i) {
    double sum = 0;
    for (size_t k = 0; k < a.size(); ++k) {
      const double term = a[k] * std::cos(2 * kPi * static_cast<double>(k * i) / n);
      // The signs alternate, so for Hann the sum is 0.5 - 0.5 = 0 at i = 0 and 0.5 + 0.5 = 1 at i
      // = n / 2.
      sum += k % 2 == 0 ? term : -term;
    }
    w[i] = sum;
  }
  return w;
}

// Half the main lobe's width in bins: the bins by DC that a window spreads DC into.
size_t LobeBins(Window window) {
  switch (window) {
    case Window::kRectangular:
      return 1;
    case Window::kHann:
      return 2;
    case Window::kBlackmanHarris:
      return 4;
    case Window::kFlatTop:
      return 5;
  }
  return 1;
}

bool PowerOfTwo(size_t n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace

const char *WindowName(Window window) {
  switch (window) {
    case Window::kRectangular:
      return "rectangular";
    case Window::kHann:
      return "hann";
    case Window::kBlackmanHarris:
      return "blackman-harris";
    case Window::kFlatTop:
      return "flat-top";
  }
  return "hann";
}

const char *AveragingName(Averaging averaging) {
  switch (averaging) {
    case Averaging::kOff:
      return "off";
    case Averaging::k4:
      return "4";
    case Averaging::k16:
      return "16";
    case Averaging::kExponential:
      return "exponential";
  }
  return "off";
}

// Matches against WindowName, so the spellings live in one place; an unknown name leaves *window
// untouched.
bool ParseWindow(const std::string &name, Window *window) {
  for (Window w :
       {Window::kRectangular, Window::kHann, Window::kBlackmanHarris, Window::kFlatTop}) {
    if (name == WindowName(w)) {
      *window = w;
      return true;
    }
  }
  return false;
}

bool ParseAveraging(const std::string &name, Averaging *averaging) {
  for (Averaging a : {Averaging::kOff, Averaging::k4, Averaging::k16, Averaging::kExponential}) {
    if (name == AveragingName(a)) {
      *averaging = a;
      return true;
    }
  }
  return false;
}

// ---- the transform ------------------------------------------------------------------------

struct SpectrumAnalyzer::Fft {
  Eigen::FFT<double> fft;
};

std::string SpectrumAnalyzer::Problem(const SpectrumSettings &s) {
  if (!PowerOfTwo(s.n) || s.n < kMinPoints || s.n > kMaxPoints) {
    return "the transform's points must be a power of two from " + std::to_string(kMinPoints) +
           " to " + std::to_string(kMaxPoints);
  }
  // The negated form also refuses NaN.
  if (!(s.rate_hz > 0)) return "the sample rate must be above 0";
  if (!(s.per_second > 0 && s.per_second <= kMaxPerSecond)) {
    return "at most 10 transforms a second";
  }
  if (s.columns < 1) return "at least one column";
  return std::string();
}

SpectrumAnalyzer::SpectrumAnalyzer(const SpectrumSettings &settings)
    : s_(settings),
      fft_(std::make_unique<Fft>()),
      window_(MakeWindow(settings.window, settings.n)) {
  // Real input gives mirrored bins, so only the first n / 2 + 1 are produced.
  fft_->fft.SetFlag(Eigen::FFT<double>::HalfSpectrum);
  gain_ = 0;
  for (double w : window_) gain_ += w;
  input_.resize(s_.n);
  power_.resize(s_.n / 2 + 1);
  average_.assign(s_.n / 2 + 1, 0);
  const size_t depth = s_.averaging == Averaging::k4 ? 4 : s_.averaging == Averaging::k16 ? 16 : 0;
  history_.resize(depth);
  dc_bins_ = LobeBins(s_.window);
}

SpectrumAnalyzer::~SpectrumAnalyzer() = default;

double SpectrumAnalyzer::Db(double power) {
  // The input is a power, hence 10 and not 20: half the full-scale amplitude is 0.25, about -6 dB.
  return power > 0 ? std::max(kFloorDb, 10 * std::log10(power)) : kFloorDb;
}

void SpectrumAnalyzer::Transform(const int *samples) {
  const size_t n = s_.n;
  for (size_t i = 0; i < n; ++i) input_[i] = (samples[i] - kMidScale) * window_[i];
  fft_->fft.fwd(output_, input_);
  // A bin's sine amplitude is 2 |X| / sum(w); DC and the Nyquist bin have no mirror.
  const double scale = 2 / (gain_ * kFullScale);
  const size_t bins = n / 2 + 1;
  for (size_t k = 0; k < bins; ++k) {
    // A full-scale sine centred on a bin has |X| = kFullScale * gain_ / 2, which scales to 1, or 0
    // dB.
    const double a = std::abs(output_[k]) * (k == 0 || k == n / 2 ? scale / 2 : scale);
    power_[k] = a * a;
  }
  ++transforms_;
  switch (s_.averaging) {
    case Averaging::kOff:
      average_ = power_;
      averaged_ = 1;
      break;
    case Averaging::kExponential:
      // The first transform seeds the average, which would otherwise climb slowly from zero.
      if (averaged_ == 0) {
        average_ = power_;
      } else {
        for (size_t k = 0; k < bins; ++k) average_[k] += (power_[k] - average_[k]) / 8;
      }
      averaged_ = std::min(averaged_ + 1, 8);
      break;
    case Averaging::k4:
    case Averaging::k16: {
      std::vector<float> &slot = history_[history_next_];
      slot.assign(power_.begin(), power_.end());
      history_next_ = (history_next_ + 1) % history_.size();
      averaged_ = std::min<int>(averaged_ + 1, static_cast<int>(history_.size()));
      std::fill(average_.begin(), average_.end(), 0.0);
      for (const std::vector<float> &h : history_) {
        // Slots not yet filled are skipped, and averaged_ counts the filled ones: after two
        // transforms the mean is over two even when the depth is 4.
        if (h.empty()) continue;
        for (size_t k = 0; k < bins; ++k) average_[k] += h[k];
      }
      for (double &p : average_) p /= averaged_;
      break;
    }
  }
}

SpectrumFrame SpectrumAnalyzer::Frame() const {
  SpectrumFrame f;
  f.number = transforms_;
  f.n = s_.n;
  f.rate_hz = s_.rate_hz;
  f.bin_hz = s_.rate_hz / static_cast<double>(s_.n);
  f.averaged = averaged_;
  const size_t bins = average_.size();
  const size_t columns = std::min<size_t>(static_cast<size_t>(s_.columns), bins);
  f.column_hz = f.bin_hz * static_cast<double>(bins) / static_cast<double>(columns);
  f.db.resize(columns);
  for (size_t c = 0; c < columns; ++c) {
    // Rounding both edges up gives each bin to exactly one column: 513 bins in 100 columns put
    // bins 0-5 in the first and 6-10 in the second. No column is empty, as columns never exceed
    // bins.
    const size_t from = (c * bins + columns - 1) / columns;
    const size_t to = ((c + 1) * bins + columns - 1) / columns;
    double most = 0;
    for (size_t k = from; k < to; ++k) most = std::max(most, average_[k]);
    f.db[c] = static_cast<float>(Db(most));
  }
  // Starts beyond the bins that DC leaks into, at bin 2 for Hann, so that an offset is not
  // reported as the peak.
  size_t peak = std::min(dc_bins_, bins - 1);
  for (size_t k = peak; k < bins; ++k) {
    if (average_[k] > average_[peak]) peak = k;
  }
  f.peak_hz = static_cast<double>(peak) * f.bin_hz;
  f.peak_db = Db(average_[peak]);
  return f;
}

// ---- the stage ----------------------------------------------------------------------------

struct Spectrum::Worker {
  boost::asio::thread_pool pool{1};
};

Spectrum::Spectrum(const SpectrumSettings &settings, uint64_t position)
    : s_(settings),
      next_start_(position),
      analyzer_(std::make_unique<SpectrumAnalyzer>(settings)),
      worker_(std::make_unique<Worker>()) {
  // At 100 kHz and 10 a second this is 10000 samples; the lower limits prevent a division by zero
  // and an interval of 0.
  interval_ = std::max<uint64_t>(
      static_cast<uint64_t>(std::llround(s_.rate_hz / std::max(s_.per_second, 1e-3))), 1);
  collecting_.reserve(s_.n);
  job_.resize(s_.n);
}

// The posted task uses this object's members, so it has to finish before they are destroyed.
Spectrum::~Spectrum() { worker_->pool.join(); }

bool Spectrum::Take(const Block &block) {
  size_t i = 0;
  while (i < block.count) {
    const uint64_t at = block.position + i;
    if (!collecting_now_) {
      if (at + (block.count - i) <= next_start_) return true;
      if (at < next_start_) i += static_cast<size_t>(next_start_ - at);
      collecting_now_ = true;
      collecting_.clear();
      // Counted from the actual start, not from the planned one, so a late start does not bring
      // the next one closer.
      next_start_ = block.position + i + interval_;
      continue;
    }
    const size_t k = std::min(block.count - i, s_.n - collecting_.size());
    collecting_.insert(collecting_.end(), block.samples + i, block.samples + i + k);
    i += k;
    if (collecting_.size() == s_.n) {
      collecting_now_ = false;
      Hand();
      // A transform longer than the interval: the next starts where this one ended.
      next_start_ = std::max(next_start_, block.position + i);
    }
  }
  return true;
}

void Spectrum::Hand() {
  if (busy_.load(std::memory_order_acquire)) {
    // A dropped run stays in collecting_ until the next start clears it.
    ++dropped_;
    return;
  }
  job_.swap(collecting_);
  // Set before posting: set afterwards, it could overwrite the worker's clearing and stay set for
  // good.
  busy_.store(true, std::memory_order_release);
  boost::asio::post(worker_->pool, [this] {
    analyzer_->Transform(job_.data());
    frame_ = analyzer_->Frame();
    fresh_ = true;
    // Comes last: the release store makes the frame and fresh_ visible to a thread that reads
    // busy_ as clear with acquire.
    busy_.store(false, std::memory_order_release);
  });
}

bool Spectrum::TakeGap(const Gap &gap) {
  // The samples so far and those after the gap are not one stretch: start again after it.
  collecting_now_ = false;
  collecting_.clear();
  next_start_ = gap.position;
  return true;
}

bool Spectrum::TakeFrame(SpectrumFrame *frame) {
  // The worker writes fresh_, so it is read only once busy_ is clear. A frame not fetched before
  // the next hand-over is replaced by that one's result.
  if (busy_.load(std::memory_order_acquire) || !fresh_) return false;
  fresh_ = false;
  *frame = frame_;
  return true;
}

}  // namespace vaxto::instrument
