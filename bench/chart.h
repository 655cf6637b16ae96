// A benchmark's times against the number of clients, drawn as an SVG line chart: the operation,
// its floor and the bound over the floor, on a logarithmic axis of clients.
#ifndef BENCH_CHART_H
#define BENCH_CHART_H

#include <string>
#include <vector>

namespace bench {

// One size of a chart: the number of clients and the two times per call, in nanoseconds.
struct ChartPoint {
  double clients = 0;
  double op_ns = 0;
  double floor_ns = 0;
};

// What a chart shows: its title, the two benchmarks' names, the bound (the largest acceptable
// op / floor ratio; 0 for none) and the sizes, in ascending order of clients.
struct Chart {
  std::string title;
  std::string op;
  std::string floor;
  double bound = 0;
  std::vector<ChartPoint> points;
};

// The chart as a standalone SVG document; every text is escaped, every label at least 12 px.
std::string svg_of(const Chart& chart);

}  // namespace bench

#endif  // BENCH_CHART_H
