/*
 * A new job joins the waiting list, is written to the queue file, and may run only after that
 * write succeeds. Admission then starts the drain loop, which takes jobs from the front one at a
 * time until the list is empty, the queue is paused or the front job is not stored yet. Everything
 * here shares one event loop without locks, so state must be consistent at each co_await. Posted
 * and spawned work checks a shared liveness flag before it touches the runner.
 */
#include "VelmoraServer/Runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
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
      files_(
          executor_, [](const std::string& line) { std::cerr << line << "\n"; },
          std::chrono::duration_cast<std::chrono::milliseconds>(config_.storeRetry)) {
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

// Null for an unknown id. The pointer stays valid while other entries are added, until this one is
// erased.
const Runner::Entry* Runner::entry(const std::string& id) const {
  auto it = history_.find(id);
  return it == history_.end() ? nullptr : &it->second;
}

bool Runner::writeJobFile(const JobRecord& record, const char* file, std::string text) {
  std::string dir = store_.dir(record);
  std::string path = dir + "/" + file;
  // The closure owns copies of the folder, path and text, because a later attempt may run long
  // after the record has changed or gone.
  return files_.write(path, [dir, path, text = std::move(text)] {
    // The run folder may have been refused too when the disk was full.
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    return JobStore::tryWrite(path, text);
  });
}

bool Runner::saveRecord(const JobRecord& record) {
  if (record.name.empty()) return true;
  std::string text;
  try {
    text = JobStore::recordText(record);
  } catch (const JSONError& error) {
    // Never writable: the record lives in memory only.
    std::cerr << "velmora-server: could not write " << store_.dir(record) << "/job.json: " << error.what() << "\n";
    return false;
  }
  return writeJobFile(record, "job.json", std::move(text));
}

// While this waits, holding_ makes saveQueue list the running job ahead of the pending ones. The
// callback owns its own reference to the one-shot, so it stays usable after held_ is reset.
Runner::Task<void> Runner::holdUntilStored(const JobRecord& record) {
  const std::string path = store_.dir(record) + "/job.json";
  if (!files_.waiting(path)) co_return;
  appendLog(record.id, "[velmora-server] the job waits until its record can be written to " + path);
  auto held = std::make_shared<OneShot<bool>>(executor_);
  held_ = held;
  holding_ = true;
  files_.whenWritten(path, [held] { held->deliver(true); });
  co_await held->wait();
  holding_ = false;
  held_.reset();
}

void Runner::recordEntry(Entry entry) {
  saveRecord(entry.job);
  std::string id = entry.job.id;
  // An id recorded again replaces its entry but keeps its place in the order.
  if (!history_.count(id)) order_.push_back(id);
  history_.insert_or_assign(id, std::move(entry));
}

void Runner::restore() {
  auto loaded = store_.load();
  if (loaded.queueProblem) std::cerr << *loaded.queueProblem << "\n";
  for (auto& job : loaded.history) {
    // New numbers continue after the highest one seen in history or queue: with 7 and 9 there, the
    // next job gets 10.
    counter_ = std::max(counter_, job.number);
    recordEntry(Entry{std::move(job), {}, {}, {}, 0, 0, 0, {}, RenderTimings()});
  }
  pending_ = std::move(loaded.queue);
  for (const auto& job : pending_) counter_ = std::max(counter_, job.number);
  // Restored jobs wait for setPaused(false) instead of starting by themselves.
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
  // The admission entry must exist before admit() is spawned, which looks it up with at(), and it
  // keeps drain from starting the job early.
  admitting_.emplace(record.id, std::make_shared<OneShot<std::optional<std::string>>>(executor_));
  saveQueue();
  auto alive = alive_;
  asio::co_spawn(executor_, admit(record.id, alive), [alive](std::exception_ptr error) {
    if (error && *alive) std::rethrow_exception(error);
  });
  sendStatus();
  return record;
}

Runner::Task<void> Runner::admit(std::string id, std::shared_ptr<bool> alive) {
  if (!*alive) co_return;
  auto failure = co_await files_.stored(store_.queuePath());
  if (!*alive) co_return;
  auto shot = admitting_.at(id);
  admitting_.erase(id);
  if (failure) {
    // Answered as not queued, so it must not run after a restart either.
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const JobRecord& job) { return job.id == id; });
    // The job may have been cancelled during the wait, so it need not be found.
    if (it != pending_.end()) pending_.erase(it);
    saveQueue();
    std::fprintf(stderr, "velmora-server: job %s not queued: %s\n", id.c_str(), failure->c_str());
    shot->deliver("cannot store the queue: " + *failure);
    sendStatus();
    co_return;
  }
  shot->deliver(std::nullopt);
  // A drain that met this job at the front before it was stored has ended, so admission starts one
  // again.
  if (!paused_) startDrain();
}

// Call this right after queueing: an id that is already settled gives no failure, whatever the
// outcome was. The local copy of the pointer keeps the one-shot alive when admit() erases the
// entry.
Runner::Task<std::optional<std::string>> Runner::admitted(const std::string& id) {
  auto it = admitting_.find(id);
  if (it == admitting_.end()) co_return std::nullopt;
  auto shot = it->second;
  co_return co_await shot->wait();
}

void Runner::saveQueue() {
  // A started job whose record is not on disk yet is still a waiting job on disk.
  std::vector<const JobRecord*> waiting;
  waiting.reserve(pending_.size() + 1);
  if (holding_ && running_) waiting.push_back(&*running_);
  for (const auto& job : pending_) waiting.push_back(&job);
  std::vector<std::shared_ptr<const std::string>> entries;
  entries.reserve(waiting.size());
  try {
    for (const auto* job : waiting) {
      auto& entry = queueEntries_[job->id];
      // Encoding happens once per id. If it throws, the null entry left in the map is tried again
      // at the next save, and the file keeps its previous content.
      if (!entry) entry = std::make_shared<const std::string>(JobStore::queueEntry(*job));
      entries.push_back(entry);
    }
  } catch (const JSONError& error) {
    std::fprintf(stderr, "velmora-server: could not save the queue file: %s\n", error.what());
    return;
  }
  // More cached texts than waiting jobs means some have left: with three cached and two waiting,
  // the map is rebuilt from those two.
  if (queueEntries_.size() > entries.size()) {
    std::unordered_map<std::string, std::shared_ptr<const std::string>> kept;
    for (size_t i = 0; i < waiting.size(); ++i) kept.emplace(waiting[i]->id, entries[i]);
    queueEntries_ = std::move(kept);
  }
  // The closure uses store_ and queueText_ through this, which relies on files_ being the last
  // member and so destroyed before them.
  files_.save(store_.queuePath(), [this, entries = std::move(entries)] {
    JobStore::queueText(entries, queueText_);
    return JobStore::tryWrite(store_.queuePath(), queueText_);
  });
}

void Runner::setPaused(bool paused) {
  // Pausing leaves a running job alone, as drain reads the flag between jobs.
  paused_ = paused;
  if (!paused && !pending_.empty()) startDrain();
  sendStatus();
}

void Runner::startDrain() {
  if (drainActive_) return;
  // Set before the post, so that a second request arriving before the loop starts does not start
  // another.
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
  while (!pending_.empty() && !paused_ && !admitting_.count(pending_.front().id)) {
    JobRecord record = pending_.front();
    pending_.erase(pending_.begin());
    // No co_await lies between the erase and this line, so other operations find the job either
    // waiting or running.
    running_ = record;
    co_await run(std::move(record));
    running_.reset();
    interrupted_ = false;
    sendStatus();
  }
  // Nothing suspends between the loop's last test and this reset, so a job admitted afterwards
  // finds the flag clear and starts a new drain.
  drainActive_ = false;
  scheduleUnload();
}

}  // namespace server
