#include "VelmoraServer/Runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
      probes_(std::move(probes)) {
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
  // The job is queued either way; a failed save must not turn into an error the client retries.
  try {
    store_.saveQueue(pending_);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "velmora-server: could not save the queue file: %s\n", error.what());
  }
  if (!paused_) startDrain();
  sendStatus();
  return record;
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
  asio::co_spawn(executor_, drain(), [alive](std::exception_ptr error) {
    if (error && *alive) std::rethrow_exception(error);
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
