// The pipeline's plot: the first samples of the first segment as an SVG file, written as
// NAME.part and renamed when that segment ends (see RenderSvgPlot).
#ifndef VAXTO_TOOLS_SINKS_PLOT_WRITER_H_
#define VAXTO_TOOLS_SINKS_PLOT_WRITER_H_

#include <string>
#include <vector>

#include "host/output_file.h"
#include "pipeline/stage.h"

namespace vaxto::tool::pipeline {

class PlotWriter : public Stage {
 public:
  // `title` gets ": the first N samples" appended.
  PlotWriter(std::string path, double rate_hz, std::string title);

  // Creates the .part now, so that a name that cannot be written is refused before any
  // device is touched. False with a one-line reason.
  bool Prepare(std::string *error);

  bool Take(const Block &block) override;
  bool End(const Segment &segment) override;
  void Abandon(const Segment &segment) override;
  std::string error() const override { return error_; }

  bool written() const { return written_; }
  const std::string &path() const { return path_; }

 private:
  const std::string path_;
  const double rate_hz_;
  const std::string title_;
  OutputFile file_;
  std::vector<int> shown_;
  bool first_done_ = false;  // the first segment ended, or was abandoned
  bool written_ = false;
  std::string error_;
};

}  // namespace vaxto::tool::pipeline

#endif  // VAXTO_TOOLS_SINKS_PLOT_WRITER_H_
