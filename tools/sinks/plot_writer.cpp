/*
 * Gathers samples up to a cap during the first segment, then renders and commits them once as that
 * segment ends; first_done_ makes later blocks and segments no-ops.
 */
#include "sinks/plot_writer.h"

#include <stdio.h>

#include <algorithm>
#include <utility>

#include "formats/svg_plot.h"

namespace vaxto::tool::pipeline {

PlotWriter::PlotWriter(std::string path, double rate_hz, std::string title)
    : path_(std::move(path)), rate_hz_(rate_hz), title_(std::move(title)) {}

bool PlotWriter::Prepare(std::string *error) {
  if (file_.file() != nullptr) return true;
  return file_.Open(path_, true, error);
}

bool PlotWriter::Take(const Block &block) {
  if (first_done_ || shown_.size() >= kPlotMaxSamples) return true;
  // The check above keeps this subtraction from wrapping; with room for 100 and a block of 250,
  // the first 100 are taken.
  const size_t take = std::min(block.count, kPlotMaxSamples - shown_.size());
  shown_.insert(shown_.end(), block.samples, block.samples + take);
  return true;
}

bool PlotWriter::End(const Segment &segment) {
  (void)segment;
  if (first_done_) return true;
  first_done_ = true;
  // Opens the file here when Prepare was not called first.
  if (file_.file() == nullptr && !file_.Open(path_, true, &error_)) return false;
  const std::string title = title_ + ": the first " + std::to_string(shown_.size()) + " samples";
  const std::string svg = RenderSvgPlot(shown_.data(), shown_.size(), rate_hz_, title);
  std::string error;
  if (fwrite(svg.data(), 1, svg.size(), file_.file()) != svg.size()) {
    error_ = "cannot write " + path_;
    file_.Discard();
    return false;
  }
  if (!file_.Commit(&error)) {
    error_ = error;
    return false;
  }
  written_ = true;
  return true;
}

void PlotWriter::Abandon(const Segment &segment) {
  (void)segment;
  if (first_done_) return;
  // An abandoned first segment uses up the only plot: the next segment is not drawn instead.
  first_done_ = true;
  file_.Discard();
}

}  // namespace vaxto::tool::pipeline
