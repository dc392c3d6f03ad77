/*
 * Holds the pool of two threads behind offLoop, built on first use.
 */
#include "VelmoraServer/Blocking.hpp"

namespace server {

boost::asio::thread_pool& blockingPool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

}  // namespace server
