#ifndef WEB_CHARTS_H
#define WEB_CHARTS_H

// Charts of the desk's totals (clients per sport, coach, start year) as standalone SVG.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

// One bar: its label (any client text) and its count.
using Bar = std::pair<std::string, std::size_t>;

// Labels longer than this many display columns are cut and end with "…"; the whole label is
// still the bar's tooltip (an SVG <title>).
inline constexpr std::size_t chart_label_columns = 32;

// Returns a horizontal bar chart as an SVG document (an <svg> element with the SVG namespace,
// which also goes as it is into an HTML page): `title` on top, then one row per entry in the
// given order, each its label above its bar with its count after it, bar lengths in proportion
// to the largest count. The chart takes the whole width of its box (no viewBox): its text keeps
// its size at any width, and the bars are lengths in per cent of the width. Labels are shown as
// termtext::escape shows them and escaped as XML text. No script, no style element: colours and
// fonts are attributes, and each part has a class (chart-title, chart-label, chart-bar,
// chart-count) for the desk's CSS. No bars gives the title and a line saying so.
std::string bar_chart_svg(std::string_view title, const std::vector<Bar>& bars);

}  // namespace web

#endif  // WEB_CHARTS_H
