// The poll loop.
#include "sys/event_loop.hpp"

#include <cerrno>
#include <climits>
#include <utility>

#include "sys/syscall.hpp"

namespace orvo::sys {

EventLoop::Id EventLoop::watch(int fd, short events, Handler handler) {
  for (Id id = 0; id < watches_.size(); ++id) {
    if (!watches_[id].active) {
      watches_[id] =
          Watch{.fd = fd, .events = events, .handler = std::move(handler), .active = true};
      return id;
    }
  }
  watches_.push_back(
      Watch{.fd = fd, .events = events, .handler = std::move(handler), .active = true});
  return watches_.size() - 1;
}

void EventLoop::set_events(Id id, short events) { watches_.at(id).events = events; }

void EventLoop::unwatch(Id id) {
  Watch& watch = watches_.at(id);
  watch.active = false;
  watch.events = 0;
  // The handler may be the one running now: it is destroyed when the slot is reused, not here.
}

EventLoop::Id EventLoop::add_timer(Clock::time_point at, std::function<void()> on_deadline) {
  Timer timer{.at = at, .handler = std::move(on_deadline), .active = true};
  for (Id id = 0; id < timers_.size(); ++id) {
    if (!timers_[id].active) {
      timers_[id] = std::move(timer);
      return id;
    }
  }
  timers_.push_back(std::move(timer));
  return timers_.size() - 1;
}

void EventLoop::cancel(Id timer) noexcept {
  if (timer < timers_.size()) timers_[timer].active = false;
}

bool EventLoop::has_timers() const noexcept {
  for (const Timer& timer : timers_) {
    if (timer.active) return true;
  }
  return false;
}

int EventLoop::timeout_ms() const {
  std::optional<Clock::time_point> earliest;
  for (const Timer& timer : timers_) {
    if (timer.active && (!earliest || timer.at < *earliest)) earliest = timer.at;
  }
  if (!earliest) return -1;
  const auto left = *earliest - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void EventLoop::fire_due_timers() {
  const Clock::time_point now = Clock::now();
  for (Id id = 0; id < timers_.size() && !stopped_; ++id) {
    if (!timers_[id].active || timers_[id].at > now) continue;
    timers_[id].active = false;
    // Moved out: the handler may add a timer that takes this slot.
    const std::function<void()> handler = std::move(timers_[id].handler);
    handler();
  }
}

Expected<void> EventLoop::run() {
  stopped_ = false;
  std::vector<pollfd> polled;
  std::vector<Id> ids;
  while (!stopped_) {
    polled.clear();
    ids.clear();
    for (Id id = 0; id < watches_.size(); ++id) {
      const Watch& watch = watches_[id];
      if (!watch.active || watch.events == 0) continue;
      polled.push_back({.fd = watch.fd, .events = watch.events, .revents = 0});
      ids.push_back(id);
    }
    if (polled.empty() && !has_timers()) return {};
    const int ready = ::poll(polled.data(), polled.size(), timeout_ms());
    if (ready == -1) {
      if (errno == EINTR) continue;
      return std::unexpected(syscall_error("poll", errno));
    }
    for (std::size_t i = 0; ready > 0 && i < polled.size() && !stopped_; ++i) {
      if (polled[i].revents == 0) continue;
      Watch& watch = watches_[ids[i]];
      // Removed, or given to another descriptor, by an earlier handler of this round.
      if (!watch.active || watch.fd != polled[i].fd) continue;
      // A copy: the handler may unwatch itself, and a later watch() may reuse its slot.
      const Handler handler = watch.handler;
      handler(polled[i].revents);
    }
    // Looked at after every round, so that a descriptor that is always ready cannot hold them off.
    if (!stopped_) fire_due_timers();
  }
  return {};
}

}  // namespace orvo::sys
