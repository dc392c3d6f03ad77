/*
 * Callers on the executor hand over whole queues, and one writer thread writes the newest. Each
 * hand-over raises a counter under the lock. The writer notes which count it took, and once that
 * attempt ends it wakes blocked flushes through the condition variable and awaiting coroutines
 * through a post to the executor. The waiter table therefore needs no lock, as it is touched on
 * the executor alone.
 */
#include "VelmoraServer/QueueFile.hpp"

#include <boost/asio/post.hpp>
#include <map>
#include <optional>

#include "VelmoraServer/OneShot.hpp"

namespace server {
namespace asio = boost::asio;

struct QueueFile::Shared {
  explicit Shared(asio::any_io_executor executor) : executor(std::move(executor)) {}
  asio::any_io_executor executor;
  std::mutex lock;  // guards the fields up to `stopping`
  std::condition_variable changed;
  std::optional<Entries> next;
  uint64_t handedOver = 0;
  uint64_t written = 0;
  bool stopping = false;
  // Touched on the executor only.
  std::multimap<uint64_t, std::shared_ptr<OneShot<bool>>> waiters;
  uint64_t announced = 0;

  // Wakes each waiter whose generation is covered. If saves 2 and 3 arrive while 1 is being
  // written, the next write takes 3, and release(3) completes the waiters of both.
  void release(uint64_t upTo) {
    announced = std::max(announced, upTo);
    while (!waiters.empty() && waiters.begin()->first <= announced) {
      waiters.begin()->second->deliver(true);
      waiters.erase(waiters.begin());
    }
  }
};

// The thread starts in the last initializer because run() uses the other members at once.
QueueFile::QueueFile(asio::any_io_executor executor, Write write, Log log, std::chrono::milliseconds retryEvery)
    : shared_(std::make_shared<Shared>(std::move(executor))),
      write_(std::move(write)),
      log_(std::move(log)),
      retryEvery_(retryEvery),
      thread_([this] { run(); }) {}

QueueFile::~QueueFile() {
  {
    std::lock_guard guard(shared_->lock);
    shared_->stopping = true;
  }
  shared_->changed.notify_all();
  thread_.join();
}

void QueueFile::save(Entries entries) {
  {
    std::lock_guard guard(shared_->lock);
    shared_->next = std::move(entries);
    ++shared_->handedOver;
  }
  shared_->changed.notify_all();
}

asio::awaitable<void> QueueFile::saved() {
  uint64_t wanted;
  {
    // The lock covers the counter alone and is dropped before the co_await, so a suspended caller
    // never blocks the writer.
    std::lock_guard guard(shared_->lock);
    wanted = shared_->handedOver;
  }
  if (wanted <= shared_->announced) co_return;
  auto waiter = std::make_shared<OneShot<bool>>(shared_->executor);
  shared_->waiters.emplace(wanted, waiter);
  co_await waiter->wait();
}

void QueueFile::flush() {
  std::unique_lock guard(shared_->lock);
  shared_->changed.wait(guard, [this] { return shared_->written == shared_->handedOver; });
}

bool QueueFile::attempt(const Entries& entries) {
  auto failure = write_(entries);
  if (failure && !failing_ && log_) {
    auto ms = retryEvery_.count();
    // Whole seconds read as such: 5000 gives "5 s", while 1500 stays "1500 ms".
    auto every = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    log_("velmora-server: " + *failure + "; trying again every " + every);
  }
  if (!failure && failing_ && log_) log_("velmora-server: the queue file is written again");
  failing_ = failure.has_value();
  return !failing_;
}

void QueueFile::run() {
  std::unique_lock guard(shared_->lock);
  // The newest queue whose write failed, tried again until a newer one replaces it.
  std::optional<Entries> unsaved;
  auto ready = [this] { return shared_->next || shared_->stopping; };
  for (;;) {
    if (unsaved) shared_->changed.wait_for(guard, retryEvery_, ready);
    else shared_->changed.wait(guard, ready);
    std::optional<uint64_t> generation;
    Entries entries;
    if (shared_->next) {
      entries = std::move(*shared_->next);
      shared_->next.reset();
      generation = shared_->handedOver;
    } else if (unsaved) {
      // A retry carries no generation, because its first attempt already counted as written and
      // released its waiters.
      entries = std::move(*unsaved);
    } else {
      return;
    }
    unsaved.reset();
    bool stopping = shared_->stopping;
    // The write runs unlocked so that save() never waits for the disk.
    guard.unlock();
    bool saved = attempt(entries);
    // Once stopping, a failed queue is dropped instead of kept, or the destructor's join could
    // wait forever.
    if (!saved && !stopping) unsaved = std::move(entries);
    entries.clear();
    guard.lock();
    if (generation) {
      shared_->written = *generation;
      shared_->changed.notify_all();
      // The handler holds the shared state itself, so it may still run after the QueueFile is
      // gone.
      asio::post(shared_->executor, [shared = shared_, upTo = *generation] { shared->release(upTo); });
    }
    if (stopping && !shared_->next) return;
  }
}

}  // namespace server
