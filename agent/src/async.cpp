#include "async.hpp"

#include <boost/asio/redirect_error.hpp>

#include <algorithm>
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

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

size_t random_index(size_t n) {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

}  // namespace agent
