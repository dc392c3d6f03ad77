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

  void release(uint64_t upTo) {
    announced = std::max(announced, upTo);
    while (!waiters.empty() && waiters.begin()->first <= announced) {
      waiters.begin()->second->deliver(true);
      waiters.erase(waiters.begin());
    }
  }
};

QueueFile::QueueFile(asio::any_io_executor executor, Write write)
    : shared_(std::make_shared<Shared>(std::move(executor))), write_(std::move(write)), thread_([this] { run(); }) {}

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

void QueueFile::run() {
  std::unique_lock guard(shared_->lock);
  for (;;) {
    shared_->changed.wait(guard, [this] { return shared_->next || shared_->stopping; });
    if (!shared_->next) return;
    Entries entries = std::move(*shared_->next);
    shared_->next.reset();
    uint64_t generation = shared_->handedOver;
    guard.unlock();
    write_(entries);
    entries.clear();
    guard.lock();
    shared_->written = generation;
    shared_->changed.notify_all();
    asio::post(shared_->executor, [shared = shared_, generation] { shared->release(generation); });
  }
}

}  // namespace server
