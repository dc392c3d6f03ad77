#pragma once
// The job store's files, written so that none the server answered for is lost to a full or
// failing disk. queue.json is handed over and written off the event loop: a writer thread writes
// the newest content it holds, so saves that pile up while a write is under way share the next
// one. A job's own files are written at once by their caller. Whichever file cannot be written
// is tried again every `retryEvery`, oldest first, until it is written or newer content replaces
// it; each run of failures is logged once.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace server {

class StoreWriter {
 public:
  // Writes one whole file; never throws, answers why it failed.
  using Write = std::function<std::optional<std::string>()>;
  using Log = std::function<void(const std::string&)>;

  StoreWriter(boost::asio::any_io_executor executor, Log log = nullptr,
              std::chrono::milliseconds retryEvery = std::chrono::seconds(5));
  // Writes what was handed over and never tried, then stops.
  ~StoreWriter();
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  // Hands over the newest content of `path`, written by the writer thread.
  void save(std::string path, Write write);
  // Writes `path` on the calling thread; when that fails the writer thread tries again later.
  // True when the file was written.
  bool write(const std::string& path, Write write);
  // Drops what still waits for `path`, after a write of it under way (its folder is to go).
  void forget(const std::string& path);
  // Content handed over for `path` is not on disk yet.
  bool waiting(const std::string& path) const;
  // Calls `done` on the executor once `path` holds the newest content handed over for it.
  void whenWritten(const std::string& path, std::function<void()> done);
  // Completes on the executor once every save so far has been tried once (a failed one is then
  // tried again in the background).
  boost::asio::awaitable<void> saved();
  // Completes on the executor with the outcome of the first write of `path` that holds what was
  // handed over for it so far: nothing when it was written, else why it failed.
  boost::asio::awaitable<std::optional<std::string>> stored(const std::string& path);
  // Blocks until every save so far has been tried once.
  void flush();

 private:
  struct Shared;
  void run();
  void attempt(std::unique_lock<std::mutex>& guard, const std::string& path);
  // After a write of `path` (content `serial`): keeps it for a retry or lets it go.
  void settle(const std::string& path, uint64_t serial, const std::optional<std::string>& failure);
  // Tells those awaiting `stored(path)` for content up to `serial` how its write went.
  void report(const std::string& path, uint64_t serial, const std::optional<std::string>& failure);

  std::shared_ptr<Shared> shared_;
  Log log_;
  std::chrono::milliseconds retryEvery_;
  std::thread thread_;
};

}  // namespace server
