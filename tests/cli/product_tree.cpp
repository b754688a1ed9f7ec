// The product-shaped command tree of the tests, and a run that behaves like Execute.
#include "product_tree.hpp"

namespace orvo::cli::testing {

ProductTree::ProductTree() {
  // Start-up order of the product: client flags, attach client and server, server flags,
  // attach network.
  client.flags()
      .add_string("host", 'H', "localhost", "Server hostname or IP address", host)
      .require();
  client.flags().add_int("port", 'p', 0, "Server port number", port).require();
  client.flags().add_uint("duration", 'd', 5, "Duration of the test in seconds", duration);
  client.flags().add_bool("json", 'j', false, "Output results in JSON format", json_output);
  network.add(client).add(server);
  server.flags().add_bool("json", 'j', false, "Output results in JSON format", json_output);
  server.flags().add_int("port", 'p', 0, "Port to run the server on (0 for random port)", port);
  server.flags().add_bool("no-print-port", 'n', false, "Do not print the port number to stdout",
                          no_print_port);
  root.add(network);

  root.set_streams({.out = [this](std::string_view bytes) { out_.append(bytes); },
                    .err = [this](std::string_view bytes) { err_.append(bytes); }});
}

Outcome ProductTree::run(const std::vector<std::string>& words) {
  const Expected<void> ran = root.execute(words, standard.added());
  Outcome outcome{.out = out_, .err = err_, .status = 0, .calls = calls_};
  if (!ran) {
    outcome.err.append(ran.error().message()).append("\n");
    outcome.status = 1;
  }
  return outcome;
}

Action ProductTree::recorder() {
  return [this](Command& command, std::span<const std::string> positional) {
    calls_.push_back({.path = command.command_path(),
                      .positional = {positional.begin(), positional.end()},
                      .host = host,
                      .port = port,
                      .duration = duration,
                      .json_output = json_output,
                      .no_print_port = no_print_port});
  };
}

}  // namespace orvo::cli::testing
