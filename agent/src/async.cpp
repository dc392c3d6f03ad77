#include "async.hpp"

#include <boost/asio/redirect_error.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

namespace agent {

awaitable<void> Signal::wait() {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  auto it = waiters_->insert(waiters_->end(), timer);
  struct Unlink {
    std::shared_ptr<Waiters> list;
    Waiters::iterator it;
    ~Unlink() { list->erase(it); }
  } unlink{waiters_, it};
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(use_awaitable, ec));
  // A wait cancelled from outside (a lost select) ends the coroutine with operation_aborted;
  // a notification also aborts the timer, so tell them apart by the cancellation state.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
}

void Signal::notify_all() {
  for (auto& t : *waiters_) t->cancel();
}

awaitable<void> sleep_for(Duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(use_awaitable);
}

awaitable<void> never() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(use_awaitable);
}

struct BlockingPool::Worker {
  std::thread thread;
  bool busy = false;
};

struct BlockingPool::State {
  size_t max_threads;
  Duration idle, stop_grace;
  mutable std::mutex lock;  // guards the fields below
  std::condition_variable more, settled;
  std::deque<std::unique_ptr<Job>> jobs;
  size_t threads = 0, waiting = 0;
  bool stopping = false;
  std::list<Worker> workers;   // serving, each thread's own node
  std::list<Worker> finished;  // left on an idle timeout, to be joined
};

void BlockingPool::serve(std::shared_ptr<State> s, std::list<Worker>::iterator self) {
  std::unique_lock guard(s->lock);
  for (;;) {
    ++s->waiting;
    bool woke = s->more.wait_for(guard, s->idle, [&] { return !s->jobs.empty() || s->stopping; });
    --s->waiting;
    if (!woke || s->stopping || s->jobs.empty()) break;
    auto job = std::move(s->jobs.front());
    s->jobs.pop_front();
    self->busy = true;
    guard.unlock();
    job->run();
    job.reset();
    guard.lock();
    self->busy = false;
    if (s->stopping) s->settled.notify_all();
  }
  --s->threads;
  if (!s->stopping) s->finished.splice(s->finished.end(), s->workers, self);
}

BlockingPool::BlockingPool(size_t max_threads, Duration idle, Duration stop_grace)
    : state_(std::make_shared<State>()) {
  state_->max_threads = std::max<size_t>(max_threads, 1);
  state_->idle = idle;
  state_->stop_grace = stop_grace;
}

// Threads are joined, not left to end on their own: a thread still ending while the process
// exits races the libraries' exit handlers (OpenSSL frees its per-thread state then). Jobs under
// way get a short while to finish; a thread still in one after it is let go, its node staying
// with the shared state.
BlockingPool::~BlockingPool() {
  std::list<Worker> idle;
  {
    std::unique_lock guard(state_->lock);
    state_->stopping = true;
    state_->more.notify_all();
    state_->settled.wait_for(guard, state_->stop_grace, [&] {
      return std::none_of(state_->workers.begin(), state_->workers.end(), [](const Worker& w) { return w.busy; });
    });
    idle.splice(idle.end(), state_->finished);
    for (auto it = state_->workers.begin(); it != state_->workers.end();) {
      auto next = std::next(it);
      if (it->busy)
        it->thread.detach();
      else
        idle.splice(idle.end(), state_->workers, it);
      it = next;
    }
  }
  for (auto& w : idle) w.thread.join();
}

void BlockingPool::post_job(std::unique_ptr<Job> job) {
  std::list<Worker> ended;
  {
    std::lock_guard guard(state_->lock);
    ended.splice(ended.end(), state_->finished);
    state_->jobs.push_back(std::move(job));
    if (state_->waiting >= state_->jobs.size() || state_->threads >= state_->max_threads) {
      state_->more.notify_one();
    } else {
      // The thread waits for the lock held here before it reads its node.
      auto it = state_->workers.emplace(state_->workers.end());
      try {
        it->thread = std::thread(serve, state_, it);
        ++state_->threads;
      } catch (const std::system_error&) {
        // No thread to be had: the job waits for one of those running.
        state_->workers.erase(it);
      }
    }
  }
  for (auto& w : ended) w.thread.join();
}

size_t BlockingPool::threads() const {
  std::lock_guard guard(state_->lock);
  return state_->threads;
}

BlockingPool& blocking_pool() {
  static BlockingPool pool;
  return pool;
}

size_t random_index(size_t n) {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

}  // namespace agent
