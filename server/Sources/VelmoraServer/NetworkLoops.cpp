/*
 * Starts one thread per event loop and hands the loops out in rotation; next() needs at least one.
 * Destruction stops every loop before joining the threads.
 */
#include "VelmoraServer/NetworkLoops.hpp"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>

namespace server {
namespace asio = boost::asio;

NetworkLoops::NetworkLoops(size_t count) {
  for (size_t i = 0; i < count; ++i) {
    auto& loop = *loops_.emplace_back(std::make_unique<asio::io_context>(1));
    threads_.emplace_back([&loop] {
      // Without the guard, run() would return as soon as the loop had no work, ending the thread.
      auto guard = asio::make_work_guard(loop);
      loop.run();
    });
  }
}

NetworkLoops::~NetworkLoops() {
  for (auto& loop : loops_) loop->stop();
  for (auto& thread : threads_) thread.join();
}

asio::io_context& NetworkLoops::next() {
  auto& loop = *loops_[next_];
  next_ = (next_ + 1) % loops_.size();
  return loop;
}

size_t NetworkLoops::defaultCount() {
  size_t cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores / 2, 1, 4);
}

}  // namespace server
