#include "VelmoraServer/StoreWriter.hpp"

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <deque>
#include <map>

#include "VelmoraServer/OneShot.hpp"

namespace server {
namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

struct StoreWriter::Shared : std::enable_shared_from_this<Shared> {
  explicit Shared(asio::any_io_executor executor) : executor(std::move(executor)) {}
  struct File {
    std::shared_ptr<const Write> write;
    uint64_t serial = 0;
    bool failed = false;            // waits for the next round of retries
    std::optional<std::string> failure;  // why its last write failed
    std::optional<uint64_t> since;  // its key in `untried` while no write has taken it
  };

  asio::any_io_executor executor;
  mutable std::mutex lock;  // guards the fields up to `waiters`
  std::condition_variable changed;
  std::map<std::string, File> files;        // content not on disk yet, by path
  std::map<uint64_t, std::string> untried;  // saves no write has taken yet, by their first serial
  std::optional<std::string> busy;          // the path the writer thread writes now
  std::optional<uint64_t> busySince;        // ... and the first serial that write settles
  std::multimap<std::string, std::function<void()>> watchers;
  std::optional<SteadyClock::time_point> retryAt;
  uint64_t serials = 0;
  bool failing = false;
  bool stopping = false;
  // Touched on the executor only.
  std::multimap<uint64_t, std::shared_ptr<OneShot<bool>>> waiters;
  using Outcome = OneShot<std::optional<std::string>>;
  std::multimap<std::string, std::pair<uint64_t, std::shared_ptr<Outcome>>> outcomes;

  // Every save up to this serial has been tried once.
  uint64_t settled() const {
    uint64_t first = serials + 1;
    if (!untried.empty()) first = std::min(first, untried.begin()->first);
    if (busySince) first = std::min(first, *busySince);
    return first - 1;
  }
  void announce() {
    asio::post(executor, [self = shared_from_this(), upTo = settled()] {
      while (!self->waiters.empty() && self->waiters.begin()->first <= upTo) {
        self->waiters.begin()->second->deliver(true);
        self->waiters.erase(self->waiters.begin());
      }
    });
  }
  void drop(const std::string& path) {
    auto it = files.find(path);
    if (it == files.end()) return;
    if (it->second.since) untried.erase(*it->second.since);
    files.erase(it);
  }
  // Tells those waiting for `path` once nothing of it is left to write.
  void letGo(const std::string& path) {
    if (files.count(path)) return;
    auto [from, to] = watchers.equal_range(path);
    for (auto it = from; it != to; ++it) asio::post(executor, std::move(it->second));
    watchers.erase(from, to);
  }
  bool anyFailed() const {
    for (const auto& [path, file] : files) {
      if (file.failed) return true;
    }
    return false;
  }
};

StoreWriter::StoreWriter(asio::any_io_executor executor, Log log, std::chrono::milliseconds retryEvery)
    : shared_(std::make_shared<Shared>(std::move(executor))),
      log_(std::move(log)),
      retryEvery_(retryEvery),
      thread_([this] { run(); }) {}

StoreWriter::~StoreWriter() {
  {
    std::lock_guard guard(shared_->lock);
    shared_->stopping = true;
  }
  shared_->changed.notify_all();
  thread_.join();
}

void StoreWriter::save(std::string path, Write write) {
  {
    std::lock_guard guard(shared_->lock);
    auto& s = *shared_;
    auto& file = s.files[path];
    file.write = std::make_shared<const Write>(std::move(write));
    file.serial = ++s.serials;
    file.failed = false;
    // A save that replaces one no write has taken yet keeps its place, so that whoever
    // awaits the older one also waits for this one.
    if (!file.since) {
      file.since = file.serial;
      s.untried.emplace(file.serial, std::move(path));
    }
  }
  shared_->changed.notify_all();
}

bool StoreWriter::write(const std::string& path, Write write) {
  auto& s = *shared_;
  std::unique_lock guard(s.lock);
  // Never beside a retry of the same file, which would then put older content back.
  s.changed.wait(guard, [&] { return s.busy != path; });
  s.drop(path);
  guard.unlock();
  auto failure = write();
  guard.lock();
  uint64_t serial = ++s.serials;
  if (failure) s.files[path] = Shared::File{std::make_shared<const Write>(std::move(write)), serial, false, {}};
  settle(path, serial, failure);
  s.announce();
  guard.unlock();
  s.changed.notify_all();
  return !failure;
}

void StoreWriter::forget(const std::string& path) {
  auto& s = *shared_;
  std::unique_lock guard(s.lock);
  s.changed.wait(guard, [&] { return s.busy != path; });
  s.drop(path);
  settle(path, 0, std::nullopt);
  // Nothing of it is left to write: whoever awaits its write hears that none failed.
  report(path, UINT64_MAX, std::nullopt);
  s.announce();
}

bool StoreWriter::waiting(const std::string& path) const {
  std::lock_guard guard(shared_->lock);
  return shared_->files.count(path) > 0;
}

void StoreWriter::whenWritten(const std::string& path, std::function<void()> done) {
  std::lock_guard guard(shared_->lock);
  shared_->watchers.emplace(path, std::move(done));
  shared_->letGo(path);
}

asio::awaitable<void> StoreWriter::saved() {
  uint64_t wanted;
  {
    std::lock_guard guard(shared_->lock);
    wanted = shared_->serials;
    if (shared_->settled() >= wanted) co_return;
  }
  // Registered before this coroutine yields, so the announcement of that write finds it.
  auto waiter = std::make_shared<OneShot<bool>>(shared_->executor);
  shared_->waiters.emplace(wanted, waiter);
  co_await waiter->wait();
}

asio::awaitable<std::optional<std::string>> StoreWriter::stored(const std::string& path) {
  uint64_t wanted;
  {
    std::lock_guard guard(shared_->lock);
    auto it = shared_->files.find(path);
    if (it == shared_->files.end()) co_return std::nullopt;
    if (it->second.failed) co_return it->second.failure;
    wanted = it->second.serial;
  }
  // Registered before this coroutine yields, so the report of that write finds it.
  auto outcome = std::make_shared<Shared::Outcome>(shared_->executor);
  shared_->outcomes.emplace(path, std::make_pair(wanted, outcome));
  co_return co_await outcome->wait();
}

void StoreWriter::report(const std::string& path, uint64_t serial, const std::optional<std::string>& failure) {
  asio::post(shared_->executor, [self = shared_, path, serial, failure] {
    auto [from, to] = self->outcomes.equal_range(path);
    for (auto it = from; it != to;) {
      if (it->second.first > serial) {
        ++it;
        continue;
      }
      it->second.second->deliver(failure);
      it = self->outcomes.erase(it);
    }
  });
}

void StoreWriter::flush() {
  auto& s = *shared_;
  std::unique_lock guard(s.lock);
  uint64_t wanted = s.serials;
  s.changed.wait(guard, [&] { return s.settled() >= wanted; });
}

void StoreWriter::settle(const std::string& path, uint64_t serial, const std::optional<std::string>& failure) {
  auto& s = *shared_;
  auto it = s.files.find(path);
  if (it != s.files.end() && it->second.serial == serial) {
    if (!failure) {
      s.files.erase(it);
    } else {
      it->second.failed = true;
      it->second.failure = failure;
      if (!s.retryAt) s.retryAt = SteadyClock::now() + retryEvery_;
      if (!s.failing && log_) {
        auto ms = retryEvery_.count();
        auto every = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
        log_("velmora-server: " + *failure + "; trying again every " + every);
      }
      s.failing = true;
    }
  }
  if (serial != 0) report(path, serial, failure);
  s.letGo(path);
  if (s.failing && !s.anyFailed()) {
    s.failing = false;
    if (log_) log_("velmora-server: every file that could not be written is written now");
  }
}

void StoreWriter::attempt(std::unique_lock<std::mutex>& guard, const std::string& path) {
  auto& s = *shared_;
  auto& file = s.files.at(path);
  auto write = file.write;
  uint64_t serial = file.serial;
  if (file.since) {
    s.busySince = *file.since;
    s.untried.erase(*file.since);
    file.since.reset();
  }
  s.busy = path;
  guard.unlock();
  auto failure = (*write)();
  guard.lock();
  s.busy.reset();
  s.busySince.reset();
  settle(path, serial, failure);
  s.announce();
  s.changed.notify_all();
}

void StoreWriter::run() {
  auto& s = *shared_;
  std::unique_lock guard(s.lock);
  std::deque<std::string> due;  // the round of retries under way, oldest first
  for (;;) {
    if (!s.untried.empty()) {
      std::string path = s.untried.begin()->second;
      attempt(guard, path);
      continue;
    }
    if (s.stopping) return;
    if (!due.empty()) {
      std::string path = std::move(due.front());
      due.pop_front();
      auto it = s.files.find(path);
      if (it != s.files.end() && it->second.failed) attempt(guard, path);
      continue;
    }
    if (!s.retryAt) {
      s.changed.wait(guard, [&] { return s.stopping || !s.untried.empty() || s.retryAt; });
      continue;
    }
    if (s.changed.wait_until(guard, *s.retryAt, [&] { return s.stopping || !s.untried.empty(); })) continue;
    s.retryAt.reset();
    std::map<uint64_t, std::string> oldest;
    for (const auto& [path, file] : s.files) {
      if (file.failed) oldest.emplace(file.serial, path);
    }
    for (auto& [serial, path] : oldest) due.push_back(std::move(path));
  }
}

}  // namespace server
