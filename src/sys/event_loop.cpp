// The poll loop.
#include "sys/event_loop.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <utility>

#include "sys/syscall.hpp"

namespace orvo::sys {

namespace {

// The next generation of a slot: never 0, so that no id is 0.
std::uint32_t next_generation(std::uint32_t generation) noexcept {
  return generation == UINT32_MAX ? 1 : generation + 1;
}

}  // namespace

EventLoop::Id EventLoop::make_id(std::size_t slot, std::uint32_t generation) noexcept {
  return (static_cast<Id>(generation) << 32) | static_cast<Id>(slot);
}

std::size_t EventLoop::slot_of(Id id) noexcept { return static_cast<std::size_t>(id & UINT32_MAX); }

EventLoop::Watch* EventLoop::find_watch(Id id) noexcept {
  const std::size_t slot = slot_of(id);
  if (slot >= watches_.size()) return nullptr;
  Watch& watch = watches_[slot];
  if (!watch.active || make_id(slot, watch.generation) != id) return nullptr;
  return &watch;
}

EventLoop::Id EventLoop::watch(int fd, short events, Handler handler) {
  std::size_t slot = 0;
  while (slot < watches_.size() && watches_[slot].active) ++slot;
  if (slot == watches_.size()) watches_.emplace_back();
  Watch& watch = watches_[slot];
  watch = Watch{.fd = fd,
                .events = events,
                .handler = std::move(handler),
                .active = true,
                .generation = next_generation(watch.generation)};
  return make_id(slot, watch.generation);
}

void EventLoop::set_events(Id id, short events) {
  if (Watch* watch = find_watch(id)) watch->events = events;
}

void EventLoop::unwatch(Id id) {
  Watch* watch = find_watch(id);
  if (watch == nullptr) return;
  watch->active = false;
  watch->events = 0;
  // The handler may be the one running now: it is destroyed when the slot is reused, not here.
}

EventLoop::Id EventLoop::add_timer(Clock::time_point at, std::function<void()> on_deadline) {
  std::size_t slot = 0;
  while (slot < timers_.size() && timers_[slot].active) ++slot;
  if (slot == timers_.size()) timers_.emplace_back();
  Timer& timer = timers_[slot];
  timer = Timer{.at = at,
                .handler = std::move(on_deadline),
                .active = true,
                .generation = next_generation(timer.generation)};
  return make_id(slot, timer.generation);
}

void EventLoop::cancel(Id timer) noexcept {
  const std::size_t slot = slot_of(timer);
  if (slot >= timers_.size()) return;
  Timer& registered = timers_[slot];
  if (registered.active && make_id(slot, registered.generation) == timer) registered.active = false;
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
  for (std::size_t slot = 0; slot < timers_.size() && !stopped_; ++slot) {
    if (!timers_[slot].active || timers_[slot].at > now) continue;
    timers_[slot].active = false;
    // Moved out: the handler may add a timer that takes this slot.
    const std::function<void()> handler = std::move(timers_[slot].handler);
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
    for (std::size_t slot = 0; slot < watches_.size(); ++slot) {
      const Watch& watch = watches_[slot];
      if (!watch.active || watch.events == 0) continue;
      polled.push_back({.fd = watch.fd, .events = watch.events, .revents = 0});
      ids.push_back(make_id(slot, watch.generation));
    }
    if (polled.empty() && !has_timers()) return {};
    const int ready = ::poll(polled.data(), polled.size(), timeout_ms());
    if (ready == -1) {
      if (errno == EINTR) continue;
      return std::unexpected(syscall_error("poll", errno));
    }
    for (std::size_t i = 0; ready > 0 && i < polled.size() && !stopped_; ++i) {
      if (polled[i].revents == 0) continue;
      // Removed, or its slot given to another watch, by an earlier handler of this round.
      const Watch* watch = find_watch(ids[i]);
      if (watch == nullptr) continue;
      // A copy: the handler may unwatch itself, and a later watch() may reuse its slot.
      const Handler handler = watch->handler;
      handler(polled[i].revents);
    }
    // Looked at after every round, so that a descriptor that is always ready cannot hold them off.
    if (!stopped_) fire_due_timers();
  }
  return {};
}

}  // namespace orvo::sys
