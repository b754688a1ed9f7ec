// Throughput of report analysis: reading a report as it arrives in pipe-sized pieces, plus the
// statistics, for reports in iperf3's own shape.
#include <benchmark/benchmark.h>

#include <string_view>

#include "bench/report_generator.hpp"
#include "iperf/report_reader.hpp"
#include "iperf/statistics.hpp"

namespace {

constexpr std::size_t kPiece = 64 * 1024;  // what one read of the pipe gives at most

void BM_AnalyseReport(benchmark::State& state) {
  const auto megabytes = static_cast<std::size_t>(state.range(0));
  const auto streams = static_cast<int>(state.range(1));
  const std::string report = orvo::bench::make_report(megabytes << 20, streams);
  for (auto _ : state) {
    orvo::iperf::ReportReader reader;
    const std::string_view text = report;
    for (std::size_t at = 0; at < text.size(); at += kPiece) reader.feed(text.substr(at, kPiece));
    auto parsed = reader.finish();
    if (!parsed) {
      state.SkipWithError(parsed.error().message().c_str());
      return;
    }
    orvo::iperf::NetworkResult result = orvo::iperf::analyze_report(*parsed);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(report.size()));
}

BENCHMARK(BM_AnalyseReport)
    ->ArgsProduct({{1, 256}, {1, 8}})
    ->ArgNames({"MB", "streams"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
