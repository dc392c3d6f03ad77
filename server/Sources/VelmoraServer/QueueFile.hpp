#pragma once
// queue.json written off the event loop. Each save hands over the newest queue; a writer thread
// writes the newest it holds, so saves that pile up while a write is under way share the next
// one. A caller that must not answer before its change is on disk awaits `saved`.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace server {

class QueueFile {
 public:
  using Entries = std::vector<std::shared_ptr<const std::string>>;
  // Writes one whole file from the entries; never throws (failures are its to log).
  using Write = std::function<void(const Entries&)>;

  QueueFile(boost::asio::any_io_executor executor, Write write);
  // Writes what is still handed over, then stops.
  ~QueueFile();
  QueueFile(const QueueFile&) = delete;
  QueueFile& operator=(const QueueFile&) = delete;

  void save(Entries entries);
  // Completes on the executor once the newest queue handed over so far has been written (or
  // its write failed and was logged).
  boost::asio::awaitable<void> saved();
  // Blocks until every queue handed over has been written.
  void flush();

 private:
  struct Shared;
  void run();

  std::shared_ptr<Shared> shared_;
  Write write_;
  std::thread thread_;
};

}  // namespace server
