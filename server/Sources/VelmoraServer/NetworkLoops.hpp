#pragma once
// A few event loops, each run by a thread of its own, that carry the connections' reads and
// writes. They are made before and outlive the main event loop, whose pending work may still
// hold on to them while it is torn down.
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace server {

class NetworkLoops {
 public:
  explicit NetworkLoops(size_t count);
  ~NetworkLoops();
  NetworkLoops(const NetworkLoops&) = delete;
  NetworkLoops& operator=(const NetworkLoops&) = delete;

  // The loops in turn, one per new connection. With no loops the main loop carries them.
  boost::asio::io_context& next();
  bool empty() const { return loops_.empty(); }
  // Half the cores, from one to four: the main loop and the clients need the rest.
  static size_t defaultCount();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<std::thread> threads_;
  size_t next_ = 0;
};

}  // namespace server
