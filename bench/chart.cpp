/*
 * Builds the text of one SVG document from a Chart in a single pass, with no drawing library.
 * svg_of first finds the largest value, which fixes the unit, the tick step and the top of the
 * vertical axis. It then lays out the legend, because the number of legend rows decides where the
 * plot starts and how tall the image is. Only then can x_of and y_of map clients and values to
 * coordinates, and the grid, lines and labels that follow go through them. The small helpers above
 * it format numbers and choose steps and units.
 */
#include "chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "web/Html.h"

namespace bench {
namespace {

// With one legend row the plot area is 720 - 84 - 24 = 612 wide and 420 - 72 - 64 = 284 high; the
// margins hold the title, legend and axis texts.
constexpr double kWidth = 720;
constexpr double kHeight = 420;
constexpr double kLeft = 84;
constexpr double kRight = 24;
constexpr double kTop = 72;
constexpr double kBottom = 64;
constexpr double kLegendRow = 20;

std::string number(double value, int decimals = 1) {
  // snprintf stops at the buffer's size, so a very long number is cut, not written past the end.
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// A readable step for an axis from 0 to `top`: 1, 2 or 5 times a power of ten, about five steps.
double step_for(double top) {
  // Needs a `top` above zero, since the logarithm of 0 has no finite value. For 13.2, rough is
  // 2.64 and power is 1; 1 and 2 are too small, so the step is 5.
  const double rough = top / 5;
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  for (const double m : {1.0, 2.0, 5.0}) {
    if (m * power >= rough) {
      return m * power;
    }
  }
  // Reached when rough lies above 5 * power: a top of 40 gives rough 8 and a step of 10.
  return 10 * power;
}

// "10^k" for a power of ten, else the count with thousands apart.
std::string clients_label(double clients) {
  const double k = std::log10(clients);
  // The tolerance absorbs rounding in log10. 100000 becomes "10^5", while 100 stays "100" because
  // k is below 3.
  if (std::fabs(k - std::round(k)) < 1e-9 && k >= 3) {
    return "10^" + number(std::round(k), 0);
  }
  return number(clients, 0);
}

// The unit that the vertical axis shows values in: its size in the values' own unit and its name.
struct Unit {
  double size;
  const char* name;
};

// Milliseconds, or microseconds when every time is under a millisecond; sizes in MiB.
Unit unit_for(Quantity quantity, double top) {
  if (quantity == Quantity::kBytes) {
    return {1024.0 * 1024.0, "MiB"};
  }
  return top < 1e6 ? Unit{1e3, "us"} : Unit{1e6, "ms"};
}

}  // namespace

std::string svg_of(const Chart& chart) {
  const ChartStyle& style = chart.style;
  double top = style.limit;
  bool other_floor = false;
  for (const ChartPoint& p : chart.points) {
    // Starting from the limit and including floor * bound keeps those lines inside the plot, even
    // where they lie above each measured value. A bound of 0 adds nothing.
    top = std::max({top, p.op, p.floor, p.floor * chart.bound, p.other_floor});
    other_floor = other_floor || p.other_floor > 0;
  }
  const auto [unit, unit_name] = unit_for(style.quantity, top);
  const double step = step_for(top / unit > 0 ? top / unit * 1.1 : 1);
  // Leaves a tenth of headroom, then rounds up to a whole step: a top of 12 ms gives 13.2, step 5
  // and an axis ending at 15.
  const double y_top = std::ceil(top / unit * 1.1 / step) * step;

  // The legend, one entry per line drawn, in as many rows as it needs; the plot starts below it.
  struct Line {
    std::string name;
    const char* colour;
    const char* dash;
  };
  // The drawing code below finds its styles by position: 0 is the operation, 1 the floor, 2 the
  // bound if there is one, and the limit comes last. Keep the order of these insertions in step
  // with it.
  std::vector<Line> lines = {{chart.op, "#1f5fa8", ""}, {chart.floor + " (floor)", "#555555", ""}};
  if (chart.bound > 0) {
    const std::string from =
        chart.bound_from > 0 ? " from " + clients_label(chart.bound_from) + " clients" : "";
    lines.push_back({"bound: " + number(chart.bound, 1) + " x floor" + from, "#c0392b", "6 4"});
  }
  // The index is 2 without a bound and 3 with one; it is valid only when other_floor is true.
  const std::size_t other_line = lines.size();
  if (other_floor) {
    lines.push_back({style.other_floor_name + " (floor)", "#2e8b57", "8 3 2 3"});
  }
  if (style.limit > 0) {
    lines.push_back(
        {"limit: " + number(style.limit / unit, 0) + " " + unit_name, "#7d3c98", "2 3"});
  }
  std::string legend;
  double legend_x = kLeft;
  double legend_y = 46;
  for (const Line& line : lines) {
    // An estimate, as no font is measured: 30 for the line sample and its gap, 14 of spacing, and
    // 7.5 per byte of the name.
    const double width = 44 + 7.5 * static_cast<double>(line.name.size());
    // The first test keeps an entry wider than a whole row from wrapping, which would leave an
    // empty row before it.
    if (legend_x > kLeft && legend_x + width > kWidth - kRight) {
      legend_x = kLeft;
      legend_y += kLegendRow;
    }
    legend += "<line x1=\"" + number(legend_x) + "\" y1=\"" + number(legend_y) + "\" x2=\"" +
              number(legend_x + 24) + "\" y2=\"" + number(legend_y) + "\" stroke=\"" + line.colour +
              "\" stroke-width=\"2.5\" stroke-dasharray=\"" + line.dash + "\"/>\n";
    legend += "<text x=\"" + number(legend_x + 30) + "\" y=\"" + number(legend_y + 4) + "\">" +
              web::escape_markup(line.name) + "</text>\n";
    legend_x += width;
  }
  const double plot_top = kTop + (legend_y - 46);

  double lo = 3;
  double hi = 6;
  if (!chart.points.empty()) {
    // Relies on the points being in ascending order and on counts above zero. The axis spans whole
    // decades: 300 to 50000 clients gives 2 to 5.
    lo = std::floor(std::log10(chart.points.front().clients));
    hi = std::ceil(std::log10(chart.points.back().clients));
    // A single size of 1000 gives lo = hi = 3; widening it avoids a division by zero in x_of.
    if (hi <= lo) {
      hi = lo + 1;
    }
  }
  const double plot_w = kWidth - kLeft - kRight;
  // The image grows by as much as the legend pushes the plot down, so plot_h stays 284 for any
  // number of rows.
  const double height = kHeight + (plot_top - kTop);
  const double plot_h = height - plot_top - kBottom;
  const auto x_of = [&](double clients) {
    return kLeft + (std::log10(clients) - lo) / (hi - lo) * plot_w;
  };
  // Takes the value in its own unit, while y_top is in the shown unit. SVG's y grows downwards,
  // hence the subtraction: 0 lands on the bottom edge and y_top on plot_top.
  const auto y_of = [&](double value) { return plot_top + plot_h - value / unit / y_top * plot_h; };

  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(kWidth, 0) +
                    "\" height=\"" + number(height, 0) + "\" viewBox=\"0 0 " + number(kWidth, 0) +
                    " " + number(height, 0) + "\" font-family=\"sans-serif\" font-size=\"13\">\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  svg += "<text x=\"" + number(kLeft, 0) + "\" y=\"24\" font-size=\"16\" font-weight=\"bold\">" +
         web::escape_markup(chart.title) + "</text>\n";
  svg += legend;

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
    svg += "<line x1=\"" + number(x) + "\" y1=\"" + number(plot_top) + "\" x2=\"" + number(x) +
           "\" y2=\"" + number(plot_top + plot_h) + "\" stroke=\"#e4e4e4\"/>\n";
    svg += "<text x=\"" + number(x) + "\" y=\"" + number(plot_top + plot_h + 20) +
           "\" text-anchor=\"middle\">" + clients_label(std::pow(10.0, k)) + "</text>\n";
  }
  svg += "<rect x=\"" + number(kLeft) + "\" y=\"" + number(plot_top) + "\" width=\"" +
         number(plot_w) + "\" height=\"" + number(plot_h) +
         "\" fill=\"none\" stroke=\"#888888\"/>\n";
  svg += "<text x=\"" + number(kLeft + plot_w / 2) + "\" y=\"" + number(height - 16) +
         "\" text-anchor=\"middle\">clients in the registry (logarithmic)</text>\n";
  svg += "<text transform=\"translate(20," + number(plot_top + plot_h / 2) +
         ") rotate(-90)\" text-anchor=\"middle\">" + web::escape_markup(style.measure) + " (" +
         unit_name + ")</text>\n";

  // The lines, their points and the op's values.
  // A line through the points from `from` clients on.
  const auto polyline = [&](auto value, const Line& line, double from = 0) {
    std::string points;
    for (const ChartPoint& p : chart.points) {
      if (p.clients >= from) {
        points += number(x_of(p.clients)) + "," + number(y_of(value(p))) + " ";
      }
    }
    svg += "<polyline points=\"" + points + "\" fill=\"none\" stroke=\"" + line.colour +
           "\" stroke-width=\"2.5\" stroke-dasharray=\"" + line.dash + "\"/>\n";
    for (const ChartPoint& p : chart.points) {
      if (p.clients >= from) {
        svg += "<circle cx=\"" + number(x_of(p.clients)) + "\" cy=\"" + number(y_of(value(p))) +
               "\" r=\"3.5\" fill=\"" + line.colour + "\"/>\n";
      }
    }
  };
  // SVG paints later elements over earlier ones, so the bound and the limit go first and the
  // operation's line ends up on top.
  if (chart.bound > 0) {
    polyline([&](const ChartPoint& p) { return p.floor * chart.bound; }, lines[2],
             chart.bound_from);
  }
  if (style.limit > 0) {
    const Line& line = lines.back();
    svg += "<line x1=\"" + number(kLeft) + "\" y1=\"" + number(y_of(style.limit)) + "\" x2=\"" +
           number(kLeft + plot_w) + "\" y2=\"" + number(y_of(style.limit)) + "\" stroke=\"" +
           line.colour + "\" stroke-width=\"2\" stroke-dasharray=\"" + line.dash + "\"/>\n";
  }
  if (other_floor) {
    polyline([](const ChartPoint& p) { return p.other_floor; }, lines[other_line]);
  }
  polyline([](const ChartPoint& p) { return p.floor; }, lines[1]);
  polyline([](const ChartPoint& p) { return p.op; }, lines[0]);
  for (const ChartPoint& p : chart.points) {
    const std::string label = number(p.op / unit, style.quantity == Quantity::kBytes ? 0 : 2) +
                              " " + unit_name + " (" + number(p.op / p.floor, 2) + "x)";
    // The last label ends at its point instead of starting there, as that point may sit on the
    // plot's right edge with only the margin beyond it.
    svg += "<text x=\"" + number(x_of(p.clients) + 6) + "\" y=\"" + number(y_of(p.op) - 8) +
           "\" fill=\"#1f5fa8\"" +
           (p.clients == chart.points.back().clients ? " text-anchor=\"end\"" : "") + ">" +
           web::escape_markup(label) + "</text>\n";
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace bench
