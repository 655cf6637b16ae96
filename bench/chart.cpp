#include "chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "web/Html.h"

namespace bench {
namespace {

constexpr double kWidth = 720;
constexpr double kHeight = 420;
constexpr double kLeft = 84;
constexpr double kRight = 24;
constexpr double kTop = 72;
constexpr double kBottom = 64;

std::string number(double value, int decimals = 1) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// A readable step for an axis from 0 to `top`: 1, 2 or 5 times a power of ten, about five steps.
double step_for(double top) {
  const double rough = top / 5;
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  for (const double m : {1.0, 2.0, 5.0}) {
    if (m * power >= rough) {
      return m * power;
    }
  }
  return 10 * power;
}

// "10^k" for a power of ten, else the count with thousands apart.
std::string clients_label(double clients) {
  const double k = std::log10(clients);
  if (std::fabs(k - std::round(k)) < 1e-9 && k >= 3) {
    return "10^" + number(std::round(k), 0);
  }
  return number(clients, 0);
}

}  // namespace

std::string svg_of(const Chart& chart) {
  // Times in milliseconds, or microseconds when every one is under a millisecond.
  double top = 0;
  for (const ChartPoint& p : chart.points) {
    top = std::max({top, p.op_ns, p.floor_ns, p.floor_ns * chart.bound});
  }
  const bool micro = top < 1e6;
  const double unit = micro ? 1e3 : 1e6;
  const char* unit_name = micro ? "us" : "ms";
  const double step = step_for(top / unit > 0 ? top / unit * 1.1 : 1);
  const double y_top = std::ceil(top / unit * 1.1 / step) * step;

  double lo = 3;
  double hi = 6;
  if (!chart.points.empty()) {
    lo = std::floor(std::log10(chart.points.front().clients));
    hi = std::ceil(std::log10(chart.points.back().clients));
    if (hi <= lo) {
      hi = lo + 1;
    }
  }
  const double plot_w = kWidth - kLeft - kRight;
  const double plot_h = kHeight - kTop - kBottom;
  const auto x_of = [&](double clients) {
    return kLeft + (std::log10(clients) - lo) / (hi - lo) * plot_w;
  };
  const auto y_of = [&](double ns) { return kTop + plot_h - ns / unit / y_top * plot_h; };

  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(kWidth, 0) +
                    "\" height=\"" + number(kHeight, 0) + "\" viewBox=\"0 0 " + number(kWidth, 0) +
                    " " + number(kHeight, 0) + "\" font-family=\"sans-serif\" font-size=\"13\">\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  svg += "<text x=\"" + number(kLeft, 0) + "\" y=\"24\" font-size=\"16\" font-weight=\"bold\">" +
         web::escape_markup(chart.title) + "</text>\n";

  // The legend, one entry per line drawn.
  struct Line {
    std::string name;
    const char* colour;
    const char* dash;
  };
  std::vector<Line> lines = {{chart.op, "#1f5fa8", ""}, {chart.floor + " (floor)", "#555555", ""}};
  if (chart.bound > 0) {
    lines.push_back({"bound: " + number(chart.bound, 1) + " x floor", "#c0392b", "6 4"});
  }
  double legend_x = kLeft;
  for (const Line& line : lines) {
    svg += "<line x1=\"" + number(legend_x) + "\" y1=\"46\" x2=\"" + number(legend_x + 24) +
           "\" y2=\"46\" stroke=\"" + line.colour + "\" stroke-width=\"2.5\" stroke-dasharray=\"" +
           line.dash + "\"/>\n";
    svg += "<text x=\"" + number(legend_x + 30) + "\" y=\"50\">" + web::escape_markup(line.name) +
           "</text>\n";
    legend_x += 44 + 7.5 * static_cast<double>(line.name.size());
  }

  // Axes, grid and ticks.
  for (double v = 0; v <= y_top + step / 2; v += step) {
    const double y = y_of(v * unit);
    svg += "<line x1=\"" + number(kLeft) + "\" y1=\"" + number(y) + "\" x2=\"" +
           number(kLeft + plot_w) + "\" y2=\"" + number(y) + "\" stroke=\"#e4e4e4\"/>\n";
    svg += "<text x=\"" + number(kLeft - 8) + "\" y=\"" + number(y + 4) +
           "\" text-anchor=\"end\">" + number(v, step < 1 ? 2 : (step < 10 ? 1 : 0)) + "</text>\n";
  }
  for (double k = lo; k <= hi + 1e-9; k += 1) {
    const double x = x_of(std::pow(10.0, k));
    svg += "<line x1=\"" + number(x) + "\" y1=\"" + number(kTop) + "\" x2=\"" + number(x) +
           "\" y2=\"" + number(kTop + plot_h) + "\" stroke=\"#e4e4e4\"/>\n";
    svg += "<text x=\"" + number(x) + "\" y=\"" + number(kTop + plot_h + 20) +
           "\" text-anchor=\"middle\">" + clients_label(std::pow(10.0, k)) + "</text>\n";
  }
  svg += "<rect x=\"" + number(kLeft) + "\" y=\"" + number(kTop) + "\" width=\"" + number(plot_w) +
         "\" height=\"" + number(plot_h) + "\" fill=\"none\" stroke=\"#888888\"/>\n";
  svg += "<text x=\"" + number(kLeft + plot_w / 2) + "\" y=\"" + number(kHeight - 16) +
         "\" text-anchor=\"middle\">clients in the registry (logarithmic)</text>\n";
  svg += "<text transform=\"translate(20," + number(kTop + plot_h / 2) +
         ") rotate(-90)\" text-anchor=\"middle\">time per call (" + unit_name + ")</text>\n";

  // The lines, their points and the op's values.
  const auto polyline = [&](auto value, const Line& line) {
    std::string points;
    for (const ChartPoint& p : chart.points) {
      points += number(x_of(p.clients)) + "," + number(y_of(value(p))) + " ";
    }
    svg += "<polyline points=\"" + points + "\" fill=\"none\" stroke=\"" + line.colour +
           "\" stroke-width=\"2.5\" stroke-dasharray=\"" + line.dash + "\"/>\n";
    for (const ChartPoint& p : chart.points) {
      svg += "<circle cx=\"" + number(x_of(p.clients)) + "\" cy=\"" + number(y_of(value(p))) +
             "\" r=\"3.5\" fill=\"" + line.colour + "\"/>\n";
    }
  };
  if (chart.bound > 0) {
    polyline([&](const ChartPoint& p) { return p.floor_ns * chart.bound; }, lines[2]);
  }
  polyline([](const ChartPoint& p) { return p.floor_ns; }, lines[1]);
  polyline([](const ChartPoint& p) { return p.op_ns; }, lines[0]);
  for (const ChartPoint& p : chart.points) {
    const std::string label =
        number(p.op_ns / unit, 2) + " " + unit_name + " (" + number(p.op_ns / p.floor_ns, 2) + "x)";
    svg += "<text x=\"" + number(x_of(p.clients) + 6) + "\" y=\"" + number(y_of(p.op_ns) - 8) +
           "\" fill=\"#1f5fa8\"" +
           (p.clients == chart.points.back().clients ? " text-anchor=\"end\"" : "") + ">" +
           web::escape_markup(label) + "</text>\n";
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace bench
