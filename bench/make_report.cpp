// Writes a report in iperf3's shape to standard output: make_report MEGABYTES STREAMS.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "bench/report_generator.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string report = orvo::bench::make_report(
      static_cast<std::size_t>(std::atol(argv[1])) << 20, std::atoi(argv[2]));
  std::size_t done = 0;
  while (done < report.size()) {
    const ssize_t wrote = write(STDOUT_FILENO, report.data() + done, report.size() - done);
    if (wrote <= 0) return 1;
    done += static_cast<std::size_t>(wrote);
  }
  return 0;
}
