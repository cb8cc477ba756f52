// Multi-producer, single-consumer channels.
//
//   auto [tx, rx] = qorv::core::channel<Event>();            // unbounded
//   auto [tx, rx] = qorv::core::bounded_channel<Job>(64);    // send() waits when full
//   tx.send(ev);                       // copies of tx may live on other threads
//   auto v = rx.recv();                // waits; nullopt once every sender is gone
//   auto r = rx.recv_for(250ms);       // or RecvError::timeout / RecvError::closed
//
// A channel is closed when the receiver is dropped or close() is called on
// either end, or (for the receiver) when the last sender is dropped: sends
// then fail with SendError::closed; the receiver still drains what was
// queued before it sees `closed`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qorv::core {

enum class SendError { closed, full };
enum class RecvError { timeout, closed };

namespace detail {
template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool closed = false;  // receiver gone or close() called

  bool full() const { return capacity != 0 && queue.size() >= capacity; }
};
}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard l(s_->mu);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues v; on a full bounded channel waits for room. The value is lost
  // when the channel is closed.
  std::expected<void, SendError> send(T v) {
    if (!s_) return std::unexpected(SendError::closed);
    std::unique_lock l(s_->mu);
    s_->not_full.wait(l, [&] { return s_->closed || !s_->full(); });
    if (s_->closed) return std::unexpected(SendError::closed);
    s_->queue.push_back(std::move(v));
    l.unlock();
    s_->not_empty.notify_one();
    return {};
  }

  // Never waits: SendError::full when a bounded channel has no room.
  std::expected<void, SendError> try_send(T v) {
    if (!s_) return std::unexpected(SendError::closed);
    std::unique_lock l(s_->mu);
    if (s_->closed) return std::unexpected(SendError::closed);
    if (s_->full()) return std::unexpected(SendError::full);
    s_->queue.push_back(std::move(v));
    l.unlock();
    s_->not_empty.notify_one();
    return {};
  }

  // True once the receiver is gone or the channel was closed.
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard l(s_->mu);
    return s_->closed;
  }

  // Closes the channel for every sender; the receiver drains what is queued.
  void close() {
    if (!s_) return;
    {
      std::lock_guard l(s_->mu);
      s_->closed = true;
    }
    s_->not_empty.notify_all();
    s_->not_full.notify_all();
  }

  // Drops this sender.
  void reset() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard l(s_->mu);
      last = --s_->senders == 0;
    }
    if (last) s_->not_empty.notify_all();
    s_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Waits for a value; nullopt when the channel is closed and drained.
  std::optional<T> recv() {
    auto r = recv_until(std::chrono::steady_clock::time_point::max());
    if (!r) return std::nullopt;
    return std::move(*r);
  }

  std::expected<T, RecvError> try_recv() { return recv_until(std::chrono::steady_clock::time_point::min()); }

  template <typename Rep, typename Period>
  std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> d) {
    return recv_until(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(d));
  }

  std::expected<T, RecvError> recv_until(std::chrono::steady_clock::time_point deadline) {
    if (!s_) return std::unexpected(RecvError::closed);
    std::unique_lock l(s_->mu);
    auto ready = [&] { return !s_->queue.empty() || s_->closed || s_->senders == 0; };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      s_->not_empty.wait(l, ready);
    } else if (!s_->not_empty.wait_until(l, deadline, ready)) {
      return std::unexpected(RecvError::timeout);
    }
    if (s_->queue.empty()) return std::unexpected(RecvError::closed);
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    l.unlock();
    s_->not_full.notify_one();
    return v;
  }

  // Takes everything queued now, without waiting.
  std::deque<T> drain() {
    std::deque<T> out;
    if (!s_) return out;
    {
      std::lock_guard l(s_->mu);
      out.swap(s_->queue);
    }
    s_->not_full.notify_all();
    return out;
  }

  std::size_t size() const {
    if (!s_) return 0;
    std::lock_guard l(s_->mu);
    return s_->queue.size();
  }

  // Refuses further sends; values already queued can still be received.
  void close() {
    if (!s_) return;
    {
      std::lock_guard l(s_->mu);
      s_->closed = true;
    }
    s_->not_full.notify_all();
    s_->not_empty.notify_all();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::ChannelState<T>>(0);
  return {Sender<T>(s), Receiver<T>(s)};
}

// capacity 0 is taken as 1.
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace qorv::core
