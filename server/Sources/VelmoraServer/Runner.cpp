#include "VelmoraServer/Runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iostream>

#include "Support/Uuid.hpp"

namespace server {
namespace asio = boost::asio;

Runner::Runner(Executor executor, Folders folders, Config config, Hub& hub)
    : Runner(std::move(executor), std::move(folders), std::move(config), hub, Probes()) {}

Runner::Runner(Executor executor, Folders folders, Config config, Hub& hub, Probes probes)
    : executor_(executor),
      folders_(std::move(folders)),
      store_(folders_.output, [](const std::string& line) { std::cerr << line << "\n"; }),
      config_(std::move(config)),
      hub_(hub),
      probes_(std::move(probes)),
      queueFile_(
          executor_,
          [this, text = std::string()](const QueueFile::Entries& entries) mutable {
            JobStore::queueText(entries, text);
            return store_.tryWriteQueue(text);
          },
          [](const std::string& line) { std::cerr << line << "\n"; },
          std::chrono::duration_cast<std::chrono::milliseconds>(config_.queueRetry)) {
  workerInfo_ = {{"state", JSONValue("stopped")}};
  // A floor too large for units of 1024 bytes in 64 bits counts as none.
  if (config_.memFloorGB > 0 && config_.memFloorGB <= (INT64_MAX >> 20) && probes_.system()) {
    memFloorKB_ = config_.memFloorGB << 20;
  }
}

Runner::~Runner() {
  *alive_ = false;
  closeRenderLog();
  cancelIdle();
  if (worker_) worker_->killTree();
}

const Runner::Entry* Runner::entry(const std::string& id) const {
  auto it = history_.find(id);
  return it == history_.end() ? nullptr : &it->second;
}

void Runner::recordEntry(Entry entry) {
  store_.save(entry.job);
  std::string id = entry.job.id;
  if (!history_.count(id)) order_.push_back(id);
  history_.insert_or_assign(id, std::move(entry));
}

void Runner::restore() {
  auto loaded = store_.load();
  if (loaded.queueProblem) std::cerr << *loaded.queueProblem << "\n";
  for (auto& job : loaded.history) {
    counter_ = std::max(counter_, job.number);
    recordEntry(Entry{std::move(job), {}, {}, {}, 0, 0, 0, {}, RenderTimings()});
  }
  pending_ = std::move(loaded.queue);
  for (const auto& job : pending_) counter_ = std::max(counter_, job.number);
  paused_ = !pending_.empty();
}

JobRecord Runner::enqueue(Prompt prompt, H3Plan plan, std::optional<JSONValue> workflow,
                          std::optional<std::string> title, std::optional<std::string> id,
                          std::optional<std::string> clientId, bool preview) {
  counter_ += 1;
  auto record = JobRecord::make(id ? *id : support::toLower(support::uuidV4()), counter_, now(),
                                std::move(prompt), std::move(plan), std::move(title),
                                std::move(workflow), std::move(clientId), preview);
  return enqueueRecord(std::move(record));
}

JobRecord Runner::enqueueRecord(JobRecord record) {
  pending_.push_back(record);
  // The job is queued either way: a failed save is logged and never becomes an error the
  // client would retry.
  saveQueue();
  if (!paused_) startDrain();
  sendStatus();
  return record;
}

void Runner::saveQueue() {
  QueueFile::Entries entries;
  entries.reserve(pending_.size());
  try {
    for (const auto& job : pending_) {
      auto& entry = queueEntries_[job.id];
      if (!entry) entry = std::make_shared<const std::string>(JobStore::queueEntry(job));
      entries.push_back(entry);
    }
  } catch (const JSONError& error) {
    std::fprintf(stderr, "velmora-server: could not save the queue file: %s\n", error.what());
    return;
  }
  if (queueEntries_.size() > entries.size()) {
    std::unordered_map<std::string, std::shared_ptr<const std::string>> waiting;
    for (size_t i = 0; i < pending_.size(); ++i) waiting.emplace(pending_[i].id, entries[i]);
    queueEntries_ = std::move(waiting);
  }
  queueFile_.save(std::move(entries));
}

void Runner::setPaused(bool paused) {
  paused_ = paused;
  if (!paused && !pending_.empty()) startDrain();
  sendStatus();
}

void Runner::startDrain() {
  if (drainActive_) return;
  drainActive_ = true;
  auto alive = alive_;
  // The loop is a task of its own that starts after the operation that asked for it, so the
  // new queue's status reaches clients before the job's first message.
  asio::post(executor_, [this, alive] {
    if (!*alive) return;
    asio::co_spawn(executor_, drain(), [alive](std::exception_ptr error) {
      if (error && *alive) std::rethrow_exception(error);
    });
  });
}

Runner::Task<void> Runner::drain() {
  cancelIdle();
  while (!pending_.empty() && !paused_) {
    JobRecord record = pending_.front();
    pending_.erase(pending_.begin());
    running_ = record;
    co_await run(std::move(record));
    running_.reset();
    interrupted_ = false;
    sendStatus();
  }
  drainActive_ = false;
  scheduleUnload();
}

}  // namespace server
