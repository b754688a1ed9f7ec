// Whole-process figures for the server, driven through the fake iperf3 server:
//   server_stream_bench latency [REPORTS] [--json]
//     how long after the fake writes a report's last byte the result's last byte reaches our
//     standard output: median, 99th percentile and extremes over REPORTS (1000) paced reports;
//   server_stream_bench stream [REPORTS]
//     REPORTS (10000) reports back to back through one server run: whether every result came, in
//     order, and the server's resident memory as the count grows.
// Build the default preset first; the program runs build/default/src/orvo-benchmark.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/report_generator.hpp"
#include "support/proc.hpp"
#include "support/process.hpp"
#include "support/source_tree.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

using orvo::testing::ProcessOptions;
using orvo::testing::Session;
using orvo::testing::slurp;
using orvo::testing::status_kb;
using orvo::testing::TempDir;
using orvo::testing::write_file;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "server_stream_bench: %s\n", what.c_str());
  std::exit(2);
}

// CLOCK_MONOTONIC, the clock behind the fake's time.monotonic_ns(), so the two can be subtracted.
long long now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

// orvo-benchmark network server, with the fake iperf3 first on PATH running `script`.
Session start_server(const fs::path& script, bool json) {
  std::vector<std::string> argv = {orvo::testing::tool_path(), "network", "server", "-n"};
  if (json) argv.emplace_back("-j");
  return Session(
      std::move(argv),
      ProcessOptions{
          .env = {"PATH=" + orvo::testing::source_path("tests/fixtures/fake-iperf3-server") +
                      ":/usr/bin:/bin",
                  "FAKE_IPERF3_SCRIPT=" + script.string()}});
}

// Reaps the server; what it wrote on standard error, which nothing here expects, is passed on.
int end_server(Session& server) {
  const int status = server.wait();
  if (!server.err().empty()) std::fputs(server.err().c_str(), stderr);
  return status;
}

std::size_t count_of(std::string_view text, std::string_view what, std::size_t& from) {
  std::size_t count = 0;
  for (std::size_t at; (at = text.find(what, from)) != std::string_view::npos; ++count) {
    from = at + what.size();
  }
  return count;
}

int latency(std::size_t reports, bool json) {
  TempDir dir;
  const fs::path fifo = dir.path() / "go";
  const fs::path stamps = dir.path() / "stamps";
  const std::string report = orvo::testing::fixture("reports/with-rtt.json");
  if (mkfifo(fifo.c_str(), 0600) != 0) die("mkfifo failed");
  std::string script;
  for (std::size_t i = 0; i < reports; ++i) {
    script += "read " + fifo.string() + "\nstamp " + stamps.string() + "\nwrite " + report + "\n";
  }
  write_file(dir.path() / "script", script);
  // Read-write, so that opening does not wait for the fake to open its end.
  const int go = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  if (go < 0) die("cannot open the fifo");

  Session server = start_server(dir.path() / "script", json);
  // A result is complete with its closing brace, or with its jitter line (the fixture has rtt).
  const auto complete = [json](std::string_view result) {
    return json ? result.ends_with("\n}\n")
                : result.find("   Jitter: ") != std::string_view::npos && result.ends_with("\n");
  };
  std::vector<long long> arrived;
  long peak_kb = 0;
  for (std::size_t i = 0; i < reports; ++i) {
    const std::size_t begin = server.out().size();
    if (write(go, "\n", 1) != 1) die("cannot write the fifo");
    // The session asks after every read whether the result is whole: the clock is read as the
    // read that brought its last byte returns.
    long long last_read = 0;
    const bool whole = server.read_until(
        [&](const std::string& out) {
          if (!complete(std::string_view(out).substr(begin))) return false;
          last_read = now_ns();
          return true;
        },
        10);
    if (!whole) die("no result for report " + std::to_string(i));
    arrived.push_back(last_read);
    // Read here, off the measured path; the server may be gone by the time the fake has ended.
    peak_kb = std::max(peak_kb, status_kb(server.pid(), "VmHWM:"));
  }
  close(go);
  const int status = end_server(server);

  std::vector<long long> written;
  std::istringstream lines(slurp(stamps));
  for (long long stamp = 0; lines >> stamp;) written.push_back(stamp);
  if (written.size() != reports || arrived.size() != reports) die("stamps are missing");
  std::vector<double> micros;
  for (std::size_t i = 0; i < reports; ++i) {
    micros.push_back(static_cast<double>(arrived[i] - written[i]) / 1000.0);
  }
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros[std::min(micros.size() - 1,
                           static_cast<std::size_t>(q * static_cast<double>(micros.size())))];
  };
  std::printf("delivery latency, %zu reports of %zu bytes, %s results (microseconds)\n", reports,
              static_cast<std::size_t>(fs::file_size(report)), json ? "JSON" : "text");
  std::printf("  min %.1f   median %.1f   p99 %.1f   max %.1f\n", micros.front(), at(0.5), at(0.99),
              micros.back());
  std::printf("  server exit status %d, peak resident memory %ld kB\n", status, peak_kb);
  return status == 0 ? 0 : 1;
}

// Report `index` in iperf3's shape, one interval of one stream, and the text printed for it:
// (index + 1) / 100 Mbps, so every result differs from the one before.
std::string numbered_report(const std::string& shape, std::size_t index) {
  std::string report = shape;
  const std::size_t bps = report.find("\"bits_per_second\":\t") + 19;
  report.replace(bps, report.find(',', bps) - bps, std::to_string((index + 1) * 10000));
  const std::size_t rtt = report.find("\"rtt\":\t") + 7;
  report.replace(rtt, report.find(',', rtt) - rtt, std::to_string(1 + index % 500));
  return report;
}

std::string numbered_text(std::size_t index) {
  char mbps[32];
  std::snprintf(mbps, sizeof mbps, "%zu.%02zu", (index + 1) / 100, (index + 1) % 100);
  const std::string m = mbps;
  const std::string ms = std::to_string(1 + index % 500) + ".00";
  return "Bandwidth:\n   Min/Avg/Max: " + m + "/" + m + "/" + m + " Mbps\n   Stdev: 0.00" +
         " Mbps\nLatency (approx.):\n   Min/Avg/Max: " + ms + "/" + ms + "/" + ms +
         " ms\n   Jitter: 0.00 ms\n";
}

int stream(std::size_t reports) {
  TempDir dir;
  const std::string shape = orvo::bench::make_report(0, 1);
  std::string all_reports;
  std::string expected;
  for (std::size_t i = 0; i < reports; ++i) {
    all_reports += numbered_report(shape, i);
    expected += numbered_text(i);
  }
  write_file(dir.path() / "reports", all_reports);
  write_file(dir.path() / "script", "write " + (dir.path() / "reports").string() + "\n");

  Session server = start_server(dir.path() / "script", false);
  struct Sample {
    std::size_t results;
    long kb;
  };
  std::vector<Sample> samples;
  std::size_t scanned = 0;
  std::size_t results = 0;
  const long long start = now_ns();
  long peak_kb = 0;
  // Sampled after every read, until the server's standard output ends.
  (void)server.read_until(
      [&](const std::string& out) {
        results += count_of(out, "   Jitter: ", scanned);
        const long kb = status_kb(server.pid(), "VmRSS:");
        if (kb > 0) samples.push_back({results, kb});
        peak_kb = std::max(peak_kb, status_kb(server.pid(), "VmHWM:"));
        return false;
      },
      600);
  const long long end = now_ns();
  const int status = end_server(server);

  const bool whole = server.out() == expected;
  std::printf("%zu reports of %zu bytes back to back (%.1f MB) in %.2f s\n", reports, shape.size(),
              static_cast<double>(all_reports.size()) / 1e6,
              static_cast<double>(end - start) / 1e9);
  std::printf("  results printed: %zu, all in order and exact: %s\n", results,
              whole ? "yes" : "NO");
  std::printf("  resident memory (kB) by results printed so far:");
  std::size_t next = 0;
  long low = samples.empty() ? 0 : samples.front().kb;
  long high = low;
  for (const Sample& s : samples) {
    low = std::min(low, s.kb);
    high = std::max(high, s.kb);
    if (s.results >= next) {
      std::printf(" %zu:%ld", s.results, s.kb);
      next = s.results + reports / 10;
    }
  }
  std::printf("\n  %zu samples: min %ld kB, max %ld kB; peak (VmHWM) %ld kB; exit status %d\n",
              samples.size(), low, high, peak_kb, status);
  return whole && status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) die("usage: server_stream_bench latency [REPORTS] [--json] | stream [REPORTS]");
  const bool json = std::find(args.begin(), args.end(), "--json") != args.end();
  const std::size_t count = args.size() > 1 && args[1] != "--json" ? std::stoul(args[1]) : 0;
  signal(SIGPIPE, SIG_IGN);
  if (args[0] == "latency") return latency(count > 0 ? count : 1000, json);
  if (args[0] == "stream") return stream(count > 0 ? count : 10000);
  die("unknown mode " + args[0]);
}
