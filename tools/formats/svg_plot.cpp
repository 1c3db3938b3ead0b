/*
 * Turns the leading samples of a capture into one SVG string, built front to back by appending
 * text. The sample count and rate fix the time span, the span picks the unit and the tick step,
 * and two small mappings then place grid, labels and trace on the same fixed canvas. Later
 * elements paint over earlier ones, so the white background comes first and the trace last.
 */
#include "formats/svg_plot.h"

#include "pipeline/block.h"

#include <stdio.h>

#include <algorithm>
#include <cmath>

namespace vaxto::tool {

namespace {

constexpr double kWidth = 900;
constexpr double kHeight = 420;
constexpr double kLeft = 80;  // room for the value labels
constexpr double kRight = 20;
constexpr double kTop = 40;
constexpr double kBottom = 60;  // room for the time labels
constexpr double kPlotW = kWidth - kLeft - kRight;
constexpr double kPlotH = kHeight - kTop - kBottom;
constexpr double kFullScale = pipeline::kFullScale;

// A 1, 2 or 5 times a power of ten step giving about `wanted` intervals over `span`.
double NiceStep(double span, int wanted) {
  // A span of 1999 over 8 intervals gives raw 249.875 and power 100; 1 and 2 times 100 fall short,
  // so the step is 500. The span must be above 0 for the logarithm.
  const double raw = span / wanted;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * power >= raw) return m * power;
  }
  // In exact arithmetic raw is below 10 * power and the loop returns; this covers rounding in
  // log10 and pow.
  return 10 * power;
}

std::string Escaped(const std::string &text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Format(const char *format, double a, double b = 0, double c = 0, double d = 0) {
  // Text past 159 characters is cut off, so the title, whose length is the caller's, is appended
  // outside this function. Arguments the format does not use are ignored.
  char text[160];
  snprintf(text, sizeof(text), format, a, b, c, d);
  return text;
}

// Tick label with only the digits the step needs.
std::string TickLabel(double value, double step) {
  // A step of 0.5 gives ceil(0.301) = 1 decimal. The 1e-9 keeps a step such as 0.01 at 2 decimals
  // when its logarithm rounds to just above 2.
  const int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
  char text[40];
  snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

}  // namespace

std::string RenderSvgPlot(const int *samples, size_t n, double rate_hz, const std::string &title) {
  const size_t shown = std::min(n, kPlotMaxSamples);
  // Time axis unit chosen so the labels stay short.
  const double span_s = shown > 1 ? (shown - 1) / rate_hz : 1 / rate_hz;
  double unit_s = 1;
  const char *unit = "s";
  if (span_s < 2e-3) {
    unit_s = 1e-6;
    unit = "\xC2\xB5s";  // µs
  } else if (span_s < 2) {
    unit_s = 1e-3;
    unit = "ms";
  }
  const double span = span_s / unit_s;
  // The span is one sample period even for one sample or none, so a positive, finite rate keeps
  // this division away from zero.
  auto x_of = [&](double t) { return kLeft + kPlotW * t / span; };
  // SVG's y axis points down: value 0 lands on the plot's bottom edge at 360, full scale on its
  // top edge at 40.
  auto y_of = [&](double v) { return kTop + kPlotH * (1 - v / kFullScale); };

  std::string svg;
  // A point takes at most 14 characters here, so 2000 of them and the grid fit without growing the
  // string.
  svg.reserve(64 * 1024);
  svg += Format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
      "viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" font-size=\"12\">\n",
      kWidth, kHeight, kWidth, kHeight);
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  svg += Format("<text x=\"%.1f\" y=\"24\" text-anchor=\"middle\" font-size=\"15\">",
                kLeft + kPlotW / 2) +
         Escaped(title) + "</text>\n";

  // Grid, ticks and labels.
  svg += "<g stroke=\"#ddd\" stroke-width=\"1\">\n";
  const double t_step = NiceStep(span, 8);
  // Repeated addition collects rounding error; the small slack keeps a tick that falls exactly on
  // the end of the span.
  for (double t = 0; t <= span + t_step * 1e-9; t += t_step) {
    svg += Format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", x_of(t), kTop,
                  x_of(t), kTop + kPlotH);
  }
  constexpr double kValueStep = 10000;
  for (double v = 0; v <= kFullScale; v += kValueStep) {
    svg += Format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", kLeft, y_of(v),
                  kLeft + kPlotW, y_of(v));
  }
  svg += "</g>\n<g fill=\"#333\">\n";
  // Must step exactly as the grid loop above does, or labels and lines part.
  for (double t = 0; t <= span + t_step * 1e-9; t += t_step) {
    svg +=
        Format("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">", x_of(t), kTop + kPlotH + 18) +
        TickLabel(t, t_step) + "</text>\n";
  }
  for (double v = 0; v <= kFullScale; v += kValueStep) {
    svg += Format("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%.0f</text>\n", kLeft - 8,
                  y_of(v) + 4, v);
  }
  svg += "</g>\n";
  svg += Format("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">time (", kLeft + kPlotW / 2,
                kHeight - 16) +
         unit + ")</text>\n";
  svg += Format(
      "<text x=\"18\" y=\"%.1f\" text-anchor=\"middle\" transform=\"rotate(-90 18 %.1f)\">"
      "value (ADC counts, 0-65535)</text>\n",
      kTop + kPlotH / 2, kTop + kPlotH / 2);
  svg += Format(
      "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" "
      "stroke=\"#333\"/>\n",
      kLeft, kTop, kPlotW, kPlotH);

  // The trace.
  svg += "<polyline fill=\"none\" stroke=\"#1f5fbf\" stroke-width=\"1.2\" points=\"";
  char point[48];
  for (size_t i = 0; i < shown; ++i) {
    const double t = (i / rate_hz) / unit_s;
    // An out-of-range sample is drawn on the frame's edge, not outside the plot.
    const double v = std::clamp(static_cast<double>(samples[i]), 0.0, kFullScale);
    snprintf(point, sizeof(point), i == 0 ? "%.2f,%.2f" : " %.2f,%.2f", x_of(t), y_of(v));
    svg += point;
  }
  svg += "\"/>\n</svg>\n";
  return svg;
}

}  // namespace vaxto::tool
