// A plot of samples against time as a self-contained SVG document, written by hand.
#ifndef VAXTO_TOOLS_FORMATS_SVG_PLOT_H_
#define VAXTO_TOOLS_FORMATS_SVG_PLOT_H_

#include <stddef.h>

#include <string>

namespace vaxto::tool {

// How many samples a plot shows at most: the first ones of a capture.
inline constexpr size_t kPlotMaxSamples = 2000;

// The first min(n, kPlotMaxSamples) samples against time (sample i at i / rate_hz), the
// value axis spanning the full 0-65535 range, both axes labelled with their units.
std::string RenderSvgPlot(const int *samples, size_t n, double rate_hz, const std::string &title);

}  // namespace vaxto::tool

#endif  // VAXTO_TOOLS_FORMATS_SVG_PLOT_H_
