// The spectrum: a transform of N contiguous samples (N a power of two, 1,024 to 1,048,576)
// through a window, averaged over transforms, in dB against the 16-bit full scale (dBFS: a
// sine from 0 to 65535 reads 0 dBFS at its frequency), and reduced to the page's columns by
// the greatest level per column, as the envelope is. The transform is the FFT of Eigen's FFT
// module: the same code on every platform, never one of our own.
//
// Levels are sine amplitudes: a sine centred on a bin reads its amplitude whatever the window
// (each window is scaled by its coherent gain); between bins it reads lower by the window's
// scalloping (flat top: under 0.1 dB). Averaging adds powers: off, the mean of the last 4 or
// 16 transforms, or exponential (each new transform weighs 1/8).
//
// The Spectrum stage collects N contiguous samples at most `per_second` times a second of
// stream and hands them to a worker thread; a transform that finds the worker still busy is
// dropped, so the device's reader never waits for one. A gap in the stream throws away the
// samples being collected: no transform spans a gap.
#ifndef VAXTO_TOOLS_INSTRUMENT_FFT_VIEW_H_
#define VAXTO_TOOLS_INSTRUMENT_FFT_VIEW_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/stage.h"

namespace vaxto::instrument {

enum class Window { kRectangular, kHann, kBlackmanHarris, kFlatTop };
enum class Averaging { kOff, k4, k16, kExponential };
// Names as the page and the requests carry them: "rectangular", "hann", "blackman-harris",
// "flat-top"; "off", "4", "16", "exponential".
const char *WindowName(Window window);
const char *AveragingName(Averaging averaging);
bool ParseWindow(const std::string &name, Window *window);
bool ParseAveraging(const std::string &name, Averaging *averaging);

struct SpectrumSettings {
  size_t n = 65536;
  Window window = Window::kHann;
  Averaging averaging = Averaging::kOff;
  double rate_hz = 1;
  double per_second = 10;  // transforms per second of stream, at most kMaxPerSecond
  int columns = 1000;
};

// One spectrum as the page draws it.
struct SpectrumFrame {
  uint64_t number = 0;  // transforms so far
  size_t n = 0;
  double rate_hz = 0;
  double bin_hz = 0;      // rate / n
  double column_hz = 0;   // the frequency span of one column; column c starts at c * column_hz
  std::vector<float> db;  // per column: its greatest level, dBFS
  double peak_hz = 0;     // the highest bin away from DC, and its level
  double peak_db = 0;
  int averaged = 0;  // transforms in the average
};

// The transform and its average, on whatever thread calls it.
class SpectrumAnalyzer {
 public:
  static constexpr size_t kMinPoints = 1024;
  static constexpr size_t kMaxPoints = size_t{1} << 20;
  static constexpr double kMaxPerSecond = 10;
  static constexpr double kFloorDb = -200;  // a bin with no power reads this

  // Why these settings cannot work, or empty.
  static std::string Problem(const SpectrumSettings &settings);

  explicit SpectrumAnalyzer(const SpectrumSettings &settings);
  ~SpectrumAnalyzer();

  // Transforms n samples (0-65535 each) and adds the result to the average.
  void Transform(const int *samples);
  // The averaged power of each of the n/2 + 1 bins, as a share of the full-scale sine's.
  const std::vector<double> &power() const { return average_; }
  int averaged() const { return averaged_; }
  uint64_t transforms() const { return transforms_; }
  SpectrumFrame Frame() const;
  static double Db(double power);

 private:
  struct Fft;
  SpectrumSettings s_;
  std::unique_ptr<Fft> fft_;
  std::vector<double> window_;
  double gain_ = 1;  // the window's sum
  std::vector<double> input_;
  std::vector<std::complex<double>> output_;
  std::vector<double> power_;
  std::vector<double> average_;
  std::vector<std::vector<float>> history_;  // the last 4 or 16 powers, for their mean
  size_t history_next_ = 0;
  int averaged_ = 0;
  uint64_t transforms_ = 0;
  size_t dc_bins_ = 1;  // bins next to DC that the window's main lobe covers
};

class Spectrum : public tool::pipeline::Stage {
 public:
  // `settings` must pass SpectrumAnalyzer::Problem. Collects from stream position `position`.
  Spectrum(const SpectrumSettings &settings, uint64_t position);
  ~Spectrum() override;  // waits for a transform under way

  bool Take(const tool::pipeline::Block &block) override;
  bool TakeGap(const tool::pipeline::Gap &gap) override;

  // The newest spectrum, when one finished since the last call; false otherwise.
  bool TakeFrame(SpectrumFrame *frame);
  bool busy() const { return busy_.load(std::memory_order_acquire); }
  uint64_t dropped() const { return dropped_; }  // transforms dropped: the worker was busy
  const SpectrumSettings &settings() const { return s_; }

 private:
  struct Worker;
  void Hand();

  const SpectrumSettings s_;
  uint64_t interval_;  // samples from one transform's start to the next
  uint64_t next_start_;
  std::vector<int> collecting_;
  bool collecting_now_ = false;
  uint64_t dropped_ = 0;
  // What the worker owns while busy_ is set: the analyzer, the job and the frame.
  std::unique_ptr<SpectrumAnalyzer> analyzer_;
  std::vector<int> job_;
  SpectrumFrame frame_;
  bool fresh_ = false;
  std::atomic<bool> busy_{false};
  std::unique_ptr<Worker> worker_;
};

}  // namespace vaxto::instrument

#endif  // VAXTO_TOOLS_INSTRUMENT_FFT_VIEW_H_
