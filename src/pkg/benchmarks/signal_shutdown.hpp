// Ending the server on SIGINT or SIGTERM: iperf3 is killed first, so it never outlives us.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "base/error.hpp"
#include "sys/child.hpp"
#include "sys/fd.hpp"

namespace orvo::benchmarks {

// Owns the thread that takes SIGINT and SIGTERM for the whole process.
class SignalShutdown {
 public:
  // Called on the signal thread after iperf3 has been killed; must end the process.
  using EndProcess = std::function<void()>;

  // Blocks SIGINT and SIGTERM in the calling thread, so call it before any other thread starts
  // (threads inherit the mask), and starts the signal thread. On the first of the two signals that
  // thread turns standard output to /dev/null (so that nothing is printed after the signal but the
  // rest of a write under way), sends SIGKILL to `process` and calls `end_process`.
  // Fails with "failed to take SIGINT and SIGTERM: <cause>"; the signals may stay blocked then.
  [[nodiscard]] static Expected<SignalShutdown> start(std::shared_ptr<const sys::Child> process,
                                                      EndProcess end_process);

  // Stops and joins the signal thread; the two signals stay blocked.
  ~SignalShutdown() = default;
  SignalShutdown(SignalShutdown&&) noexcept = default;
  SignalShutdown& operator=(SignalShutdown&&) noexcept = default;

 private:
  SignalShutdown(std::jthread thread, sys::Fd stop) noexcept
      : thread_(std::move(thread)), stop_(std::move(stop)) {}

  // Declared in this order so that the stop pipe is closed, waking the thread, before the join.
  std::jthread thread_;
  sys::Fd stop_;  // write end of the pipe the thread also watches; closing it stops the thread
};

}  // namespace orvo::benchmarks
