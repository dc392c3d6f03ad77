#pragma once
// A value delivered once on the event loop and awaited by one coroutine; later deliveries are
// dropped.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

namespace server {

template <class T>
class OneShot {
 public:
  explicit OneShot(boost::asio::any_io_executor executor) : timer_(executor) {
    timer_.expires_at(boost::asio::steady_timer::time_point::max());
  }
  bool delivered() const { return value_.has_value(); }
  void deliver(T value) {
    if (value_) return;
    value_ = std::move(value);
    timer_.cancel();
  }
  boost::asio::awaitable<T> wait() {
    while (!value_) {
      boost::system::error_code ignored;
      co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
    co_return *value_;
  }

 private:
  boost::asio::steady_timer timer_;
  std::optional<T> value_;
};

}  // namespace server
