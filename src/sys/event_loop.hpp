// One place that waits: a poll over registered descriptors and timers, each event handled to
// completion before the next wait.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/error.hpp"

namespace orvo::sys {

// Descriptors are watched for the events asked of each (POLLIN, POLLOUT); when one is ready its
// handler runs with the events seen (POLLHUP and POLLERR included), and only once it has returned
// does the loop look again. Handlers may add, change and remove watches, add and cancel timers and
// stop the loop; a watch removed in a handler is not called again in that round. Use it from one
// thread; it owns no descriptor. Ids of watches and of timers are separate.
//
// An id names one registration only: once that watch is removed or that timer has fired or been
// cancelled, its id is stale, and unwatch(), set_events() and cancel() with it do nothing, even
// when a newer registration has taken its place. No id is 0, so an id member that starts at 0
// names nothing.
class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Handler = std::function<void(short revents)>;
  using Id = std::uint64_t;

  // Watches `fd` for `events` (0: registered, but nothing asked of it yet).
  Id watch(int fd, short events, Handler handler);
  // Changes what is asked of watch `id`.
  void set_events(Id id, short events);
  // Stops watching; the descriptor stays open.
  void unwatch(Id id);

  // Calls `on_deadline` once, after the round of events in which `at` has passed; each timer is
  // independent of the others. cancel() drops one that has not fired (a fired one is gone).
  Id add_timer(Clock::time_point at, std::function<void()> on_deadline);
  void cancel(Id timer) noexcept;

  // Makes run() return once the handler running now has returned.
  void stop() noexcept { stopped_ = true; }

  // Waits and handles events until stop(), or until nothing is left to wait for (no watch that
  // asks for an event and no timer). Fails with "poll: <reason>" ("poll: cannot allocate
  // memory"); interrupting signals are retried.
  [[nodiscard]] Expected<void> run();

 private:
  struct Watch {
    int fd = -1;
    short events = 0;
    Handler handler;
    bool active = false;
    std::uint32_t generation = 0;  // of the slot's latest registration
  };
  struct Timer {
    Clock::time_point at;
    std::function<void()> handler;
    bool active = false;
    std::uint32_t generation = 0;
  };

  // An id holds its slot in the low half and the slot's generation, from 1 up, in the high half.
  [[nodiscard]] static Id make_id(std::size_t slot, std::uint32_t generation) noexcept;
  [[nodiscard]] static std::size_t slot_of(Id id) noexcept;
  // The active watch that `id` names, or none when the id is stale.
  [[nodiscard]] Watch* find_watch(Id id) noexcept;

  // The poll timeout in milliseconds for the earliest timer, rounded up so that it has passed on
  // waking; -1 without one.
  [[nodiscard]] int timeout_ms() const;
  [[nodiscard]] bool has_timers() const noexcept;
  void fire_due_timers();

  std::vector<Watch> watches_;
  std::vector<Timer> timers_;
  bool stopped_ = false;
};

}  // namespace orvo::sys
