#pragma once
// queue.json written off the event loop. Each save hands over the newest queue; a writer thread
// writes the newest it holds, so saves that pile up while a write is under way share the next
// one. A caller that must not answer before its change is on disk awaits `saved`. A write that
// fails is tried again every `retryEvery` until it succeeds or a newer queue replaces it, so
// that a job once queued survives a later restart; each run of failures is logged once.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace server {

class QueueFile {
 public:
  using Entries = std::vector<std::shared_ptr<const std::string>>;
  // Writes one whole file from the entries; never throws, answers why it failed.
  using Write = std::function<std::optional<std::string>(const Entries&)>;
  using Log = std::function<void(const std::string&)>;

  QueueFile(boost::asio::any_io_executor executor, Write write, Log log = nullptr,
            std::chrono::milliseconds retryEvery = std::chrono::seconds(5));
  // Writes what is still handed over, then stops.
  ~QueueFile();
  QueueFile(const QueueFile&) = delete;
  QueueFile& operator=(const QueueFile&) = delete;

  void save(Entries entries);
  // Completes on the executor once the newest queue handed over so far has been written (or
  // its first write failed: it is then tried again in the background).
  boost::asio::awaitable<void> saved();
  // Blocks until every queue handed over has been written.
  void flush();

 private:
  struct Shared;
  void run();

  // Writes the entries and logs the first failure of a run of them, and the recovery.
  bool attempt(const Entries& entries);

  std::shared_ptr<Shared> shared_;
  Write write_;
  Log log_;
  std::chrono::milliseconds retryEvery_;
  bool failing_ = false;  // the writer thread's own
  std::thread thread_;
};

}  // namespace server
