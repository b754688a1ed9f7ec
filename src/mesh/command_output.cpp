// Running a short command for its output.
#include "mesh/command_output.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "mesh/step.hpp"
#include "sys/event_loop.hpp"

namespace orvo::mesh {
Expected<std::string> command_output(std::span<const std::string> argv,
                                     std::chrono::seconds limit) {
  const std::string& path = argv.front();
  const std::string name = path.substr(path.find_last_of('/') + 1);
  sys::EventLoop loop;
  std::string output;
  std::optional<StepEnd> end;
  Expected<std::unique_ptr<Step>> step = Step::start(
      loop, argv, [&](std::string_view bytes) { output.append(bytes); },
      [&](StepEnd ended) {
        end = std::move(ended);
        loop.stop();
      });
  if (!step) return std::unexpected(Error::wrap(name, std::move(step.error())));
  bool late = false;
  const sys::EventLoop::Id timer = loop.add_timer(sys::EventLoop::Clock::now() + limit, [&] {
    late = true;
    (*step)->kill();
  });
  if (Expected<void> ran = loop.run(); !ran) {
    return std::unexpected(Error::wrap(name, std::move(ran.error())));
  }
  loop.cancel(timer);
  if (late) {
    return std::unexpected(
        Error(name + ": did not end within " + std::to_string(limit.count()) + " s"));
  }
  if (!end || !end->status) {
    return std::unexpected(
        Error::wrap(name, end ? std::move(end->status.error()) : Error("not seen to end")));
  }
  if (!end->status->success()) {
    std::string cause = sys::to_string(*end->status);
    if (const std::string reason = end->last_error_line(); !reason.empty()) {
      cause += ": " + reason;
    }
    return std::unexpected(Error::wrap(name, Error(std::move(cause))));
  }
  return output;
}

}  // namespace orvo::mesh
