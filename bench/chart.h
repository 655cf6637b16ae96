// A benchmark's results against the number of clients, drawn as an SVG line chart: the
// operation, its floor, the bound over the floor and a fixed limit, on a logarithmic axis of
// clients.
#ifndef BENCH_CHART_H
#define BENCH_CHART_H

#include <string>
#include <vector>

namespace bench {

// What a chart's values are: times in nanoseconds, or sizes in bytes.
enum class Quantity { kTime, kBytes };

// How a chart reads beyond its benchmarks: what its values are, what the vertical axis says of
// them (its unit is added), a fixed limit on the operation (in the values' unit; 0 for none),
// and a second floor that the operation reports as its counter `other_floor` (none if empty),
// named `other_floor_name` in the legend.
struct ChartStyle {
  Quantity quantity = Quantity::kTime;
  std::string measure = "time per call";
  double limit = 0;
  std::string other_floor;
  std::string other_floor_name;
};

// One size of a chart: the number of clients, and the operation's and the floors' values (0 for
// a second floor not reported).
struct ChartPoint {
  double clients = 0;
  double op = 0;
  double floor = 0;
  double other_floor = 0;
};

// What a chart shows: its title, the two benchmarks' names, the bound (the largest acceptable
// op / floor ratio; 0 for none) and the least number of clients that it holds at, the sizes in
// ascending order of clients, and its style.
struct Chart {
  std::string title;
  std::string op;
  std::string floor;
  double bound = 0;
  double bound_from = 0;
  std::vector<ChartPoint> points;
  ChartStyle style;
};

// The chart as a standalone SVG document; every text is escaped, every label at least 12 px.
std::string svg_of(const Chart& chart);

}  // namespace bench

#endif  // BENCH_CHART_H
