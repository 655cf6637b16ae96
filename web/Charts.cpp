#include "web/Charts.h"

#include <termtext/Escape.h>
#include <utf8proc.h>

#include <algorithm>

#include "web/Html.h"

namespace web {

namespace {

// Layout in SVG user units (pixels at scale 1).
constexpr std::size_t column_width = 8;  // one display column at font size 14, generously
constexpr std::size_t bar_height = 20;
constexpr std::size_t row_height = 26;
constexpr std::size_t title_height = 34;
constexpr std::size_t margin = 10;
constexpr std::size_t bar_area = 360;  // the longest bar
constexpr std::size_t count_width = 10 * column_width;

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
    const std::size_t step = n > 0 ? static_cast<std::size_t>(n) : 1;
    const int width = n > 0 ? utf8proc_charwidth(code) : 1;
    sum += static_cast<std::size_t>(std::max(width, 0));
    at += step;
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

}  // namespace

std::string bar_chart_svg(std::string_view title, const std::vector<Bar>& bars) {
  std::vector<std::string> labels;
  labels.reserve(bars.size());
  std::size_t label_columns = 4;
  std::size_t largest = 0;
  for (const Bar& bar : bars) {
    std::size_t width = 0;
    labels.push_back(shown_label(bar.first, width));
    label_columns = std::max(label_columns, width);
    largest = std::max(largest, bar.second);
  }
  const std::string shown_title = html_text(title);
  std::size_t unused = 0;
  const std::size_t title_columns = columns(termtext::escape(title), 0, unused);

  const std::size_t label_width = label_columns * column_width;
  const std::size_t bar_x = margin + label_width + margin;
  const std::size_t width =
      std::max(bar_x + bar_area + count_width, 2 * margin + title_columns * 10);
  const std::size_t rows = std::max<std::size_t>(bars.size(), 1);
  const std::size_t height = title_height + rows * row_height + margin;

  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\" width=\"" +
                    number(width) + "\" height=\"" + number(height) + "\" viewBox=\"0 0 " +
                    number(width) + " " + number(height) +
                    "\" role=\"img\" font-family=\"sans-serif\" font-size=\"14\">\n";
  out += "<title>" + shown_title + "</title>\n";
  out += "<text class=\"chart-title\" x=\"" + number(margin) + "\" y=\"22\" font-size=\"16\" " +
         "font-weight=\"bold\">" + shown_title + "</text>\n";
  if (bars.empty()) {
    out += "<text class=\"chart-empty\" x=\"" + number(margin) + "\" y=\"" +
           number(title_height + 17) + "\">No clients to count</text>\n";
  }
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const std::size_t y = title_height + i * row_height;
    const std::size_t count = bars[i].second;
    // A count of zero still shows as a sliver, so that its row is seen as a bar.
    const std::size_t length =
        largest == 0 ? 1
                     : std::max<std::size_t>(
                           1, static_cast<std::size_t>(static_cast<double>(count) /
                                                       static_cast<double>(largest) * bar_area));
    const std::string label = escape_markup(labels[i]);
    out += "<g class=\"chart-row\">\n<title>" + html_text(bars[i].first) + ": " + number(count) +
           "</title>\n";
    out += "<text class=\"chart-label\" x=\"" + number(margin + label_width) + "\" y=\"" +
           number(y + 15) + "\" text-anchor=\"end\">" + label + "</text>\n";
    out += "<rect class=\"chart-bar\" x=\"" + number(bar_x) + "\" y=\"" + number(y) +
           "\" width=\"" + number(length) + "\" height=\"" + number(bar_height) +
           "\" fill=\"#3a6ea5\"/>\n";
    out += "<text class=\"chart-count\" x=\"" + number(bar_x + length + 6) + "\" y=\"" +
           number(y + 15) + "\">" + number(count) + "</text>\n</g>\n";
  }
  out += "</svg>\n";
  return out;
}

}  // namespace web
