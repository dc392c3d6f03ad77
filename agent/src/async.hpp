#pragma once
// The agent's asynchronous building blocks on Asio coroutines. Every object here belongs to one
// io_context run by a single thread, so the agent's state needs no locks of its own; blocking
// work goes to the blocking pool.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <random>

namespace agent {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

// Wakes every coroutine waiting on it; carries no value.
class Signal {
 public:
  awaitable<void> wait();
  void notify_all();

 private:
  using Waiters = std::list<std::shared_ptr<asio::steady_timer>>;
  // Shared with the waiters, so a coroutine frame destroyed after the Signal stays safe.
  std::shared_ptr<Waiters> waiters_ = std::make_shared<Waiters>();
};

awaitable<void> sleep_for(Duration delay);
// Waits forever (until cancelled).
awaitable<void> never();

// The threads that run blocking file, process and HTTP work, so that the event loop never
// waits on any: a thread per job, started as jobs come and kept a while once idle, at most
// kMaxThreads at once; further jobs wait their turn. Long transfers and tool runs (an upload of
// up to 30 minutes, a stitch) thereby never hold up a short look at the backend.
class BlockingPool {
 public:
  static constexpr size_t kMaxThreads = 64;
  static constexpr Duration kIdle = 10s;
  static constexpr Duration kStopGrace = 2s;
  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
  };
  explicit BlockingPool(size_t max_threads = kMaxThreads, Duration idle = kIdle, Duration stop_grace = kStopGrace);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  void post_job(std::unique_ptr<Job> job);
  template <class F>
  void post(F work) {
    struct Of : Job {
      F f;
      explicit Of(F f) : f(std::move(f)) {}
      void run() override { f(); }
    };
    post_job(std::make_unique<Of>(std::move(work)));
  }
  size_t threads() const;

 private:
  struct Worker;
  struct State;
  static void serve(std::shared_ptr<State> state, std::list<Worker>::iterator self);
  std::shared_ptr<State> state_;
};

BlockingPool& blocking_pool();

// Runs `work` on the blocking pool and resumes on the caller's executor. `work` returns a
// default-constructible value.
template <class F>
auto run_blocking(F work) -> awaitable<decltype(work())> {
  using T = decltype(work());
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(use_awaitable), void(std::exception_ptr, T)>(
      [ex](auto handler, F work) {
        // The handler stays owned by one shared cell and is invoked and destroyed on `ex`.
        auto cell = std::make_shared<decltype(handler)>(std::move(handler));
        blocking_pool().post([ex, work = std::move(work), cell = std::move(cell)]() mutable {
          std::exception_ptr error;
          T value{};
          try {
            // The work and what it holds are gone before the caller resumes.
            F run = std::move(work);
            value = run();
          } catch (...) {
            error = std::current_exception();
          }
          asio::post(ex, [cell = std::move(cell), error, value = std::move(value)]() mutable {
            auto handler = std::move(*cell);
            cell.reset();
            std::move(handler)(error, std::move(value));
          });
        });
      },
      use_awaitable, std::move(work));
}

// A latest-value channel: one sender, many receivers that each remember the version seen.
template <class T>
class Watch {
  struct State {
    T value;
    uint64_t version = 0;
    bool sender_alive = true;
    Signal changed;
  };

 public:
  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s, uint64_t seen) : s_(std::move(s)), seen_(seen) {}
    // The current value, marking it seen.
    T borrow_and_update() {
      seen_ = s_->version;
      return s_->value;
    }
    T peek() const { return s_->value; }
    bool has_changed() const { return s_->version != seen_; }
    // False when the sender is gone and nothing newer exists.
    awaitable<bool> changed() {
      while (s_->version == seen_) {
        if (!s_->sender_alive) co_return false;
        co_await s_->changed.wait();
      }
      co_return true;
    }
    bool sender_alive() const { return s_->sender_alive; }

   private:
    std::shared_ptr<State> s_;
    uint64_t seen_;
  };

  class Sender {
   public:
    explicit Sender(T initial) : s_(std::make_shared<State>()) { s_->value = std::move(initial); }
    Sender(Sender&&) = default;
    Sender& operator=(Sender&&) = default;
    ~Sender() {
      if (s_) {
        s_->sender_alive = false;
        s_->changed.notify_all();
      }
    }
    void send(T value) {
      s_->value = std::move(value);
      ++s_->version;
      s_->changed.notify_all();
    }
    // Replaces the value only when it differs; returns whether it did.
    bool send_if_modified(T value) {
      if (s_->value == value) return false;
      send(std::move(value));
      return true;
    }
    const T& borrow() const { return s_->value; }
    // A receiver that has seen only the initial value.
    Receiver subscribe() const { return Receiver(s_, 0); }
    Receiver subscribe_current() const { return Receiver(s_, s_->version); }

   private:
    std::shared_ptr<State> s_;
  };
};

// The outcome of an awaitable, caught, so a failure does not wait for the other side of a race.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
  T get() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <class T>
awaitable<Outcome<T>> caught(awaitable<T> task) {
  Outcome<T> out;
  try {
    out.value.emplace(co_await std::move(task));
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

// The task's value, or nullopt when `limit` passes first (the task is then cancelled). The
// task's own failure is rethrown at once.
template <class T>
awaitable<std::optional<T>> with_timeout(awaitable<T> task, Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (caught(std::move(task)) || sleep_for(limit));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome)).get();
}

// A random index in [0, n), for the rotating order of the selects.
size_t random_index(size_t n);

}  // namespace agent
