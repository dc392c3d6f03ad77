#pragma once
// The job server's one owner of the queue, the history and the worker child. Every operation
// runs on the server's single event loop, so operations never overlap; the awaitable ones let
// others run only where they co_await.
#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ServerCore/Folders.hpp"
#include "ServerCore/JobRecord.hpp"
#include "ServerCore/JobStore.hpp"
#include "ServerCore/PromptError.hpp"
#include "ServerCore/RenderLog.hpp"
#include "ServerCore/RenderTimings.hpp"
#include "VelmoraServer/Hub.hpp"
#include "VelmoraServer/OneShot.hpp"
#include "VelmoraServer/ProbeCache.hpp"
#include "VelmoraServer/ProcessMemory.hpp"
#include "VelmoraServer/StoreWriter.hpp"
#include "VelmoraServer/WorkerProcess.hpp"

namespace server {

class Runner {
 public:
  using Executor = boost::asio::any_io_executor;
  using Duration = std::chrono::steady_clock::duration;
  template <class T>
  using Task = boost::asio::awaitable<T>;

  struct Config {
    std::string velmora;
    std::vector<std::string> workerArgs;
    std::vector<std::string> extraArgs;
    std::vector<std::string> ideogramArgs;
    std::vector<std::string> qwenImageArgs;
    int64_t memFloorGB = 8;
    Duration cancelGrace = std::chrono::seconds(60);
    std::optional<Duration> unloadAfter = std::chrono::minutes(15);
    std::optional<std::string> latents;
    bool watchParent = false;
    // Fixed timings of the worker's handling, settable so that tests need not wait for them.
    Duration guardInterval = std::chrono::milliseconds(500);
    Duration vanishGrace = std::chrono::seconds(5);
    Duration exitLinesLimit = std::chrono::seconds(3);
    Duration freeWait = std::chrono::seconds(5);
    // How often a job file or queue file that could not be written is tried again.
    Duration storeRetry = std::chrono::seconds(5);
  };

  // The host facts the runner reads; tests replace them.
  struct Probes {
    std::function<std::optional<ProcessMemory::System>()> system = ProcessMemory::darwinSystem;
    std::function<std::optional<ProcessMemory::Group>(pid_t)> group = ProcessMemory::group;
    std::function<bool(pid_t)> dead = WorkerProcess::dead;
    std::function<Date()> now = [] { return Clock::now(); };
  };

  struct Shown {
    std::string key;
    int64_t done = 0;
    int64_t steps = 0;
    friend bool operator==(const Shown&, const Shown&) = default;
  };

  struct Entry {
    JobRecord job;
    std::deque<std::string> log;  // the newest kLogWindow lines; render.log holds them all
    std::optional<std::string> stage;
    std::optional<std::string> phase;
    int64_t step = 0;
    int64_t steps = 0;
    int64_t previewStep = 0;
    std::optional<Shown> shown;
    RenderTimings timings;
  };
  // More than the views (200 lines) and the traceback (30) ever read.
  static constexpr size_t kLogWindow = 1000;

  struct Outcome {
    enum class Kind { failed, workerDied, finished, cancelled };
    Kind kind = Kind::finished;
    std::string message;
    static Outcome failed(std::string m) { return {Kind::failed, std::move(m)}; }
    static Outcome workerDied(std::string m) { return {Kind::workerDied, std::move(m)}; }
    static Outcome finished() { return {Kind::finished, {}}; }
    static Outcome cancelled() { return {Kind::cancelled, {}}; }
  };

  struct Freed {
    enum class Kind { stopped, busy, noWorker };
    Kind kind = Kind::noWorker;
    double gb = 0;
  };
  struct Retry {
    enum class Kind { queued, invalid, notFinished, unknown };
    Retry(Kind kind, std::optional<JobRecord> job = {}, std::optional<PromptError> error = {})
        : kind(kind), job(std::move(job)), error(std::move(error)) {}
    Kind kind;
    std::optional<JobRecord> job;
    std::optional<PromptError> error;
  };
  struct FollowUp {
    enum class Kind { queued, invalid, unavailable, notFinished, unknown };
    FollowUp(Kind kind, std::optional<JobRecord> job = {}, std::optional<PromptError> error = {},
             std::string message = {})
        : kind(kind), job(std::move(job)), error(std::move(error)), message(std::move(message)) {}
    Kind kind;
    std::optional<JobRecord> job;
    std::optional<PromptError> error;
    std::string message;
  };
  enum class Removal { removed, notFinished, unknown };
  struct Reviewed {
    enum class Kind { reviewed, invalid, notFinished, unknown };
    Reviewed(Kind kind, JSONValue view = {}, std::string message = {})
        : kind(kind), view(std::move(view)), message(std::move(message)) {}
    Kind kind;
    JSONValue view;
    std::string message;
  };
  struct Filter {
    bool unreviewed = false;
    std::optional<int64_t> minRating;
  };
  struct JobPage {
    std::vector<JSONValue> jobs;
    bool more = false;
  };

  Runner(Executor executor, Folders folders, Config config, Hub& hub);
  Runner(Executor executor, Folders folders, Config config, Hub& hub, Probes probes);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // State, restore, queue and pause.
  void restore();
  JobRecord enqueue(Prompt prompt, H3Plan plan, std::optional<JSONValue> workflow,
                    std::optional<std::string> title, std::optional<std::string> id,
                    std::optional<std::string> clientId, bool preview);
  // Completes once queue.json holding the job `id`, just handed over by `enqueue` (or a retry or
  // follow-up), was written: every route awaits it before it answers that a job was queued. When
  // that write fails the job has left the queue again and the answer is why ("cannot store the
  // queue: ..."). The job runs only once stored.
  Task<std::optional<std::string>> admitted(const std::string& id);
  void setPaused(bool paused);
  bool paused() const { return paused_; }
  // Completes once queue.json holds every change made so far (or its write failed and is tried
  // again); routes await it before they answer that a job was queued or cancelled.
  Task<void> queueSaved() { return files_.saved(); }
  // Blocks until queue.json holds every change made so far.
  void flushQueue() { files_.flush(); }

  // Queue and history operations.
  bool knows(const std::string& id) const;
  int64_t queueRemaining() const;
  bool cancel(const std::string& id);
  void interrupt();
  // `delete` of the graph queue route: cancels each id that is queued at its turn.
  void deleteJobs(const std::vector<std::string>& ids);
  Removal remove(const std::string& id);
  Retry retry(const std::string& id);
  FollowUp followUp(const std::string& id, bool refine, bool fps60);
  std::optional<std::string> baseLatents(const std::string& id) const;
  Reviewed review(const std::string& id, const JSONValue& patch);
  std::optional<JSONValue> workflow(const std::string& id) const;

  // Views.
  // The data of a "status" message: the queue's length, and whether it is paused.
  JSONValue statusData() const;
  void sendStatus();
  JSONValue queue() const;
  JSONValue historyJSON(const std::optional<std::string>& id, int64_t max) const;
  std::optional<JSONValue> apiJob(const std::string& id) const;
  JobPage apiJobs(int64_t max, std::optional<int64_t> before, Filter filter) const;
  std::optional<JSONValue> apiTimings() const;
  JSONValue apiStatus() const;

  // Worker lifecycle.
  Task<Freed> freeMemory(std::string reason);
  Task<void> killIfStillRunning(std::string id, std::string reason);
  void scheduleUnload();

  // Read-only state for the routes and tests.
  const JSONValue::Object& workerInfo() const { return workerInfo_; }
  const std::vector<JobRecord>& pending() const { return pending_; }
  const std::optional<JobRecord>& running() const { return running_; }
  const Entry* entry(const std::string& id) const;
  const std::vector<std::string>& order() const { return order_; }
  int64_t counter() const { return counter_; }
  std::optional<int64_t> memFloorKB() const { return memFloorKB_; }
  bool draining() const { return drainActive_; }
  const std::optional<std::string>& lastDiT() const { return lastDiT_; }
  const JobStore& store() const { return store_; }
  const Config& config() const { return config_; }
  std::shared_ptr<WorkerProcess> worker() const { return worker_; }

  // The pieces of a run that depend on nothing but their inputs.
  static std::string runName(Date started, const std::string& id);
  static std::string quoteWord(const std::string& word);
  static std::string commandLine(const std::string& velmora, const std::string& command,
                                 const std::vector<std::string>& args);
  // The argument list after the command word, and the job line's "args".
  std::vector<std::string> jobArgs(const JobRecord& record, const std::string& runFolder,
                                    const std::vector<std::string>& guideArgs) const;
  static std::vector<std::string> jobLineArgs(const H3Plan& plan, const std::vector<std::string>& args);
  static std::vector<std::string> traceback(const std::deque<std::string>& log);

 private:
  struct Guard;

  // Runner.cpp
  void recordEntry(Entry entry);
  // A job's job.json and workflow.json, written into its run folder (made when missing); one
  // that cannot be written now is written later. True when on disk.
  bool saveRecord(const JobRecord& record);
  bool writeJobFile(const JobRecord& record, const char* file, std::string text);
  // Until the started job's record is on disk (or the job is stopped): a job that ran with no
  // record of it could run again after a crash, from a queue file that still lists it.
  Task<void> holdUntilStored(const JobRecord& record);
  // Spawned coroutines start later on the executor: each takes the liveness flag at its spawn, since
  // the runner may be gone by its first step.
  Task<void> admit(std::string id, std::shared_ptr<bool> alive);
  void startDrain();
  Task<void> drain();
  Date now() const { return probes_.now(); }
  // RunnerRun.cpp
  Task<void> run(JobRecord record);
  Task<std::optional<std::string>> cutGuide(const H3Plan::Guide& guide, std::string dir);
  Task<Outcome> awaitOutcome(const JobRecord& record, const std::vector<std::string>& args);
  void finishRun(JobRecord record, const Outcome& outcome);
  void sendToJob(const JobRecord& job, std::string_view type, JSONValue::Object data);
  void appendLog(const std::string& id, const std::string& line);
  void openRenderLog(const std::string& runFolder, const std::string& id);
  void writeRenderLog(const std::string& line);
  void closeRenderLog();
  double timestamp() const;
  // RunnerWorker.cpp
  std::shared_ptr<WorkerProcess> ensureWorker();
  void workerExited(const std::shared_ptr<WorkerProcess>& worker, int status);
  void finish(Outcome outcome);
  Task<void> unloadIfIdle(std::shared_ptr<bool> alive);
  void startReaders(const std::shared_ptr<WorkerProcess>& worker);
  // RunnerEvents.cpp
  void workerLine(const std::string& line, const std::shared_ptr<WorkerProcess>& from);
  void workerEvent(const JSONValue& event);
  void sendStage(const JobRecord& job, const Shown& shown);
  // RunnerGuard.cpp
  void startGuard(const std::string& id);
  void stopGuard();
  Task<void> guardLoop(std::shared_ptr<Guard> guard, std::shared_ptr<bool> alive);
  bool workerGone() const;
  void workerVanished(const std::string& id);
  Task<void> memoryKill(std::string id, int64_t availGB, int64_t floorGB);
  // RunnerViews.cpp
  JSONValue row(const JobRecord& record) const;
  JSONValue params(const JobRecord& record) const;
  JSONValue jobView(const JobRecord& record, const Entry* entry, std::optional<size_t> position) const;
  JSONValue outputURLs(const std::string& name) const;
  // RunnerOperations.cpp
  JobRecord enqueueRecord(JobRecord record);
  void saveQueue();
  std::optional<JobRecord> queuedRecord(const std::string& id) const;
  static std::string graceText(Duration grace);

  Executor executor_;
  Folders folders_;
  JobStore store_;
  Config config_;
  std::optional<int64_t> memFloorKB_;
  Hub& hub_;
  Probes probes_;
  std::vector<JobRecord> pending_;
  // Queued jobs whose place in queue.json is not on disk yet, and what their routes await.
  std::unordered_map<std::string, std::shared_ptr<OneShot<std::optional<std::string>>>> admitting_;
  std::optional<JobRecord> running_;
  bool drainActive_ = false;
  bool interrupted_ = false;
  // Set by interrupt() while a guide is cut on its own thread, which reads it.
  std::shared_ptr<std::atomic<bool>> guideCancel_;
  bool paused_ = false;
  std::map<std::string, Entry> history_;
  std::vector<std::string> order_;
  int64_t counter_ = 0;
  std::shared_ptr<WorkerProcess> worker_;
  JSONValue::Object workerInfo_;
  std::shared_ptr<OneShot<Outcome>> waiter_;
  std::optional<RenderLog> renderLog_;
  struct Idle;
  std::shared_ptr<Idle> idle_;
  void cancelIdle();
  std::optional<std::string> lastDiT_;
  std::shared_ptr<Guard> guard_;
  std::FILE* renderLogFile_ = nullptr;
  bool renderLogWritten_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // The status view is polled; the memory guard and freeMemory measure afresh.
  static constexpr auto kStatusProbeAge = std::chrono::milliseconds(500);
  mutable ProbeCache<int, std::optional<ProcessMemory::System>> systemSeen_{kStatusProbeAge};
  mutable ProbeCache<pid_t, std::optional<ProcessMemory::Group>> groupSeen_{kStatusProbeAge};
  // The started job waits for its record; queue.json keeps it meanwhile.
  bool holding_ = false;
  std::shared_ptr<OneShot<bool>> held_;
  // Each waiting job's text in queue.json, encoded once, and the file's text (the writer
  // thread's own); then the writer (last: it goes first).
  std::unordered_map<std::string, std::shared_ptr<const std::string>> queueEntries_;
  std::string queueText_;
  StoreWriter files_;
};

}  // namespace server
