// The client command's flags and action.
#include "apps/benchmark/network/client.hpp"

#include <csignal>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "entry/last_line.hpp"
#include "entry/process_exit.hpp"
#include "iperf/client_run.hpp"
#include "iperf/result_output.hpp"
#include "sys/child.hpp"
#include "sys/fd.hpp"
#include "sys/signals.hpp"
#include "text/quote.hpp"

namespace orvo::apps::benchmark::network {
namespace {

constexpr char kLongText[] =
    "This command runs an iperf3 client to connect to a server and perform network benchmarks.\n"
    "It requires the server to be running and listening on the specified host and port.";

constexpr std::uint64_t kMaxDuration = 2147483647;

// What the run needs before iperf3 starts: SIGCHLD blocked (its end is read from the loop where
// there is no pidfd), this process the reaper of what iperf3 leaves behind, and SIGINT and SIGTERM
// taken, unless whoever started us ignores them, so that the group of iperf3 is ended before the
// signal ends us. Fails with the step's error.
Expected<sys::Fd> take_signals(std::vector<int>& taken) {
  for (const int signal : {SIGINT, SIGTERM}) {
    if (!sys::is_ignored(signal)) taken.push_back(signal);
  }
  if (Expected<void> reset = sys::default_action(SIGCHLD); !reset)
    return std::unexpected(reset.error());
  if (Expected<void> reaper = sys::become_subreaper(); !reaper) {
    return std::unexpected(reaper.error());
  }
  if (Expected<void> blocked = sys::block_signals({SIGCHLD}); !blocked) {
    return std::unexpected(blocked.error());
  }
  if (taken.empty()) return sys::Fd();
  for (const int signal : taken) {
    if (Expected<void> blocked = sys::block_signals({signal}); !blocked) {
      return std::unexpected(blocked.error());
    }
  }
  if (taken.size() == 2) return sys::open_signal_fd({SIGINT, SIGTERM});
  return sys::open_signal_fd({taken.front()});
}

}  // namespace

entry::ActionEnd run_client(cli::Command& command, const ClientSettings& settings) {
  if (settings.host.empty()) {
    command.println("Error: host is required");
    return entry::ActionEnd::failure();
  }
  if (settings.port < 1 || settings.port > 65535) {
    command.println("Error: Port must be between 1 and 65535");
    return entry::ActionEnd::failure();
  }
  // iperf3 reads the duration into a C int: a larger value would wrap into another test length.
  if (settings.duration > kMaxDuration) {
    command.println("Error: Duration must be between 0 and 2147483647");
    return entry::ActionEnd::failure();
  }
  std::vector<int> taken;
  Expected<sys::Fd> signal_fd = take_signals(taken);
  if (!signal_fd) {
    command.println("Error running client: failed to run iperf3 client:", signal_fd.error());
    return entry::ActionEnd::failure();
  }
  iperf::ClientSignals signals{.fd = signal_fd->get()};
  const Expected<iperf::NetworkResult> result =
      iperf::run_iperf3_client(settings.host, settings.port, settings.duration, signals);
  // Ended as the signal ends a process, as before it was taken: iperf3's group is gone by now.
  if (signals.taken != 0) return {.signal = signals.taken};
  // What is written from here on waits for its reader with the signals served, so that a
  // standard output or error that takes nothing cannot keep one from ending the client.
  const auto say = [&](const std::string& line) {
    return entry::print_serving_signals(line, signal_fd->get());
  };
  if (!result) {
    const int signal = say("Error running client: " + result.error().message() + "\n");
    return signal != 0 ? entry::ActionEnd{.signal = signal} : entry::ActionEnd::failure();
  }
  if (!settings.json_output) {
    // The host is shown as given, but a control character in it must not reach the terminal.
    if (const int signal =
            say("Network benchmark results for " + text::escape_controls(settings.host) + ":" +
                std::to_string(settings.port) + "\n");
        signal != 0) {
      return {.signal = signal};
    }
  }
  const Expected<iperf::PrintedResult> printed =
      iperf::print_result(settings.json_output, *result, signal_fd->get());
  if (!printed) {
    // A result that reached nobody is a failed run, whatever the test gave.
    const int signal = say("Error running client: " + printed.error().message() + "\n");
    return signal != 0 ? entry::ActionEnd{.signal = signal} : entry::ActionEnd::failure();
  }
  if (printed->signal != 0) return {.signal = printed->signal};
  if (printed->outcome == iperf::PrintOutcome::kUnencodable) return entry::ActionEnd::failure();
  // A test that iperf3 reports as failed is a failed run, though its report was readable.
  if (!result->error_text.empty()) return entry::ActionEnd::failure();
  return {};
}

cli::Command client_command(ClientSettings& settings, ClientAction action, entry::ActionEnd& end) {
  return {.use = "client",
          .short_text = "Run iperf3 client",
          .long_text = kLongText,
          .action = [&settings, &end, action = std::move(action)](
                        cli::Command& command, std::span<const std::string> /*positional*/) {
            end = action(command, settings);
          }};
}

void define_client_flags(cli::Command& client, ClientSettings& settings) {
  cli::FlagSet& flags = client.flags();
  flags.add_string("host", 'H', "localhost", "Server hostname or IP address", settings.host)
      .require();
  flags.add_int("port", 'p', 0, "Server port number", settings.port).require();
  flags.add_uint("duration", 'd', 5, "Duration of the test in seconds", settings.duration);
  flags.add_bool("json", 'j', false, "Output results in JSON format", settings.json_output);
}

}  // namespace orvo::apps::benchmark::network
