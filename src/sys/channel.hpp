// A bounded first-in first-out queue between threads, closed by its sender.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace orvo::sys {

// Holds at most `capacity` elements. send() waits while the queue is full; receive() waits until
// an element is there or the queue is closed. close() wakes every waiter; after it, send() drops
// its element and receive() drains what is left, then reports the end. Any thread may call any
// member.
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `value`, waiting for room. Returns false (dropping the value) when the channel is
  // closed.
  bool send(T value) {
    std::unique_lock lock(mutex_);
    has_room_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
    if (closed_) return false;
    queue_.push_back(std::move(value));
    has_element_.notify_one();
    return true;
  }

  // The oldest element, or nullopt once the channel is closed and empty.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    has_element_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    has_room_.notify_one();
    return value;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    has_element_.notify_all();
    has_room_.notify_all();
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable has_room_;
  std::condition_variable has_element_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace orvo::sys
