#include "web/Charts.h"

#include <termtext/Escape.h>
#include <utf8proc.h>

#include <algorithm>
#include <cmath>

#include "web/Html.h"

namespace web {

namespace {

// Layout in pixels. The chart has no viewBox: it takes the width of its box and its text keeps
// its size at any width. Each row is a label above its bar, so that a narrow window shows the
// label whole beside no bar; bar lengths are in per cent of the width.
constexpr std::size_t title_height = 34;
constexpr std::size_t row_height = 44;
constexpr std::size_t label_baseline = 15;  // from the row's top
constexpr std::size_t bar_top = 21;
constexpr std::size_t bar_height = 16;
constexpr std::size_t count_baseline = 34;
constexpr std::size_t margin = 8;
constexpr double bar_area_percent = 80;  // the longest bar; the rest leaves room for its count

// Returns the display columns of valid UTF-8 `text`, and in `fits` the length of its longest
// prefix that takes at most `limit` columns.
std::size_t columns(std::string_view text, std::size_t limit, std::size_t& fits) {
  std::size_t sum = 0;
  fits = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    utf8proc_int32_t code = 0;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at);
    const utf8proc_ssize_t n =
        utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size() - at), &code);
    // A byte that does not decode counts as one column and is stepped over alone, so the loop
    // always moves forward.
    const std::size_t step = n > 0 ? static_cast<std::size_t>(n) : 1;
    const int width = n > 0 ? utf8proc_charwidth(code) : 1;
    sum += static_cast<std::size_t>(std::max(width, 0));
    at += step;
    // The sum never falls, so `fits` stops for good at the last character boundary within `limit`;
    // zero-width marks after that character stay with it.
    if (sum <= limit) {
      fits = at;
    }
  }
  return sum;
}

// Returns `label` as shown: its display form, cut to chart_label_columns with "…", and in
// `width` its display columns.
std::string shown_label(const std::string& label, std::size_t& width) {
  const std::string text = termtext::escape(label);
  std::size_t fits = 0;
  width = columns(text, chart_label_columns - 1, fits);
  if (width <= chart_label_columns) {
    return text;
  }
  std::string cut = text.substr(0, fits) + "\u2026";
  width = columns(cut, chart_label_columns, fits);
  return cut;
}

std::string number(std::size_t n) { return std::to_string(n); }

// `percent` as an SVG length: "12.5%".
std::string percent(double value) {
  const long hundredths = std::lround(value * 100);
  std::string out = std::to_string(hundredths / 100);
  if (hundredths % 100 != 0) {
    out += "." + std::to_string(hundredths % 100 / 10);
    if (hundredths % 10 != 0) {
      out += std::to_string(hundredths % 10);
    }
  }
  return out + "%";
}

}  // namespace

std::string bar_chart_svg(std::string_view title, const std::vector<Bar>& bars) {
  std::size_t largest = 0;
  for (const Bar& bar : bars) {
    largest = std::max(largest, bar.second);
  }
  const std::string shown_title = html_text(title);
  const std::size_t rows = std::max<std::size_t>(bars.size(), 1);
  const std::size_t height = title_height + rows * row_height + margin;

  std::string out =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\" width=\"100%\" height=\"" +
      number(height) + "\" role=\"img\" font-family=\"sans-serif\" font-size=\"14\">\n";
  out += "<title>" + shown_title + "</title>\n";
  out += "<text class=\"chart-title\" x=\"0\" y=\"20\" font-size=\"16\" " +
         std::string("font-weight=\"bold\">") + shown_title + "</text>\n";
  if (bars.empty()) {
    out += "<text class=\"chart-empty\" x=\"0\" y=\"" + number(title_height + label_baseline) +
           "\">No clients to count</text>\n";
  }
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const std::size_t y = title_height + i * row_height;
    const std::size_t count = bars[i].second;
    std::size_t unused = 0;
    const std::string label = escape_markup(shown_label(bars[i].first, unused));
    // A count of zero still shows as a sliver, so that its row is seen as a bar.
    const double length = largest == 0
                              ? 0.25
                              : std::max(0.25, static_cast<double>(count) /
                                                   static_cast<double>(largest) * bar_area_percent);
    out += "<g class=\"chart-row\">\n<title>" + html_text(bars[i].first) + ": " + number(count) +
           "</title>\n";
    out += "<text class=\"chart-label\" x=\"0\" y=\"" + number(y + label_baseline) + "\">" + label +
           "</text>\n";
    out += "<rect class=\"chart-bar\" x=\"0\" y=\"" + number(y + bar_top) + "\" width=\"" +
           percent(length) + "\" height=\"" + number(bar_height) + "\" fill=\"#245590\"/>\n";
    out += "<text class=\"chart-count\" x=\"" + percent(length) + "\" dx=\"6\" y=\"" +
           number(y + count_baseline) + "\">" + number(count) + "</text>\n</g>\n";
  }
  out += "</svg>\n";
  return out;
}

}  // namespace web
