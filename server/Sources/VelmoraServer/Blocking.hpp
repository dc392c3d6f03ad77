#pragma once
// Work that would hold an event loop for long (splitting and storing a large upload) runs on a
// small pool of threads of its own; the caller's loop serves other requests meanwhile and the
// caller resumes there with the result, or the exception, of the work.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

#include "VelmoraServer/Http.hpp"

namespace server {

boost::asio::thread_pool& blockingPool();

template <class Work>
Task<std::invoke_result_t<Work>> offLoop(Work work) {
  using Result = std::invoke_result_t<Work>;
  co_return co_await boost::asio::co_spawn(
      blockingPool(), [work = std::move(work)]() mutable -> Task<Result> { co_return work(); },
      boost::asio::use_awaitable);
}

}  // namespace server
