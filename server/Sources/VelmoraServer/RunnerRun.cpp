/*
 * Runs one job from start to end. run makes the folder, cuts the guide, builds the arguments, and
 * records the job before the worker hears of it; awaitOutcome sends it and suspends until an
 * outcome arrives; finishRun turns that outcome into a final status, saves it and tells the
 * client. The log helpers keep a short window in memory and the whole log on disk. An interrupt
 * can come during any of the waits, so interrupted_ is read again after them.
 */
#include <time.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <filesystem>
#include <thread>

#include "ServerCore/GuideCut.hpp"
#include "ServerCore/JobOutputs.hpp"
#include "Support/AtomicFile.hpp"
#include "VelmoraServer/Runner.hpp"

namespace server {
namespace asio = boost::asio;
namespace fs = std::filesystem;

// The local start time makes names sort by start, and the first eight characters of the id tell
// apart jobs started in the same second.
std::string Runner::runName(Date started, const std::string& id) {
  std::time_t seconds = Clock::to_time_t(started);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return std::string(text) + "-" + id.substr(0, 8);
}

// A single quote can't be escaped inside single quotes, so it closes the word, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string Runner::quoteWord(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// This text is only written to command.txt for a reader to run by hand; the worker gets its
// arguments as a JSON array, without quoting.
std::string Runner::commandLine(const std::string& velmora, const std::string& command,
                                const std::vector<std::string>& args) {
  std::string line = quoteWord(velmora) + ' ' + quoteWord(command);
  for (const auto& arg : args) {
    line += ' ';
    line += quoteWord(arg);
  }
  line += '\n';
  return line;
}

// The order is the plan's own arguments, the guide's, the configured extras of the command's
// family, then the folders of this run. A command outside the three families gets no extras.
std::vector<std::string> Runner::jobArgs(const JobRecord& record, const std::string& runFolder,
                                         const std::vector<std::string>& guideArgs) const {
  const auto& plan = record.plan;
  std::vector<std::string> args = plan.args;
  args.insert(args.end(), guideArgs.begin(), guideArgs.end());
  const std::vector<std::string>* family = nullptr;
  bool h3 = plan.command == "h3";
  if (h3) family = &config_.extraArgs;
  if (plan.command == "ideogram4") family = &config_.ideogramArgs;
  if (plan.command == "qwen-image") family = &config_.qwenImageArgs;
  if (family) args.insert(args.end(), family->begin(), family->end());
  if (h3 && record.preview.value_or(false)) args.insert(args.end(), {"--preview-dir", runFolder});
  args.insert(args.end(), {"--out", runFolder});
  // baseLatents and remove build the same path from the job's id, so the three must change
  // together.
  if (h3 && config_.latents) args.insert(args.end(), {"--latents-dir", *config_.latents + "/" + record.id});
  return args;
}

// An h3 job is sent as bare arguments; for other commands the command name goes in front.
std::vector<std::string> Runner::jobLineArgs(const H3Plan& plan, const std::vector<std::string>& args) {
  if (plan.command == "h3") return args;
  std::vector<std::string> line{plan.command};
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

// Keeps the last 30 lines: a log of 45 starts at index 15, and a shorter one is returned whole.
std::vector<std::string> Runner::traceback(const std::deque<std::string>& log) {
  size_t from = log.size() > 30 ? log.size() - 30 : 0;
  return {log.begin() + static_cast<ptrdiff_t>(from), log.end()};
}

double Runner::timestamp() const {
  auto ms = std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(
      now().time_since_epoch());
  return std::round(ms.count());
}

void Runner::sendToJob(const JobRecord& job, std::string_view type, JSONValue::Object data) {
  hub_.send(type, JSONValue(std::move(data)), job.clientId);
}

void Runner::openRenderLog(const std::string& runFolder, const std::string& id) {
  closeRenderLog();
  // The "e" closes the file on exec, so a worker started later doesn't inherit it. If the open
  // fails the pointer is null, and writeRenderLog skips its lines.
  renderLogFile_ = std::fopen((runFolder + "/render.log").c_str(), "wbe");
  renderLogWritten_ = false;
  // What the job logged before it reached the worker (a wait for its record).
  if (auto it = history_.find(id); it != history_.end()) {
    for (const auto& line : it->second.log) writeRenderLog(line);
  }
}

void Runner::writeRenderLog(const std::string& line) {
  if (!renderLogFile_) return;
  std::fwrite(line.data(), 1, line.size(), renderLogFile_);
  std::fputc('\n', renderLogFile_);
  std::fflush(renderLogFile_);
  renderLogWritten_ = true;
}

// Clearing the pointer makes a second call harmless, which openRenderLog relies on when it closes
// first.
void Runner::closeRenderLog() {
  if (!renderLogFile_) return;
  // An empty log is still one line feed.
  if (!renderLogWritten_) std::fputc('\n', renderLogFile_);
  std::fclose(renderLogFile_);
  renderLogFile_ = nullptr;
}

void Runner::appendLog(const std::string& id, const std::string& line) {
  auto it = history_.find(id);
  if (it == history_.end()) return;
  auto& log = it->second.log;
  log.push_back(line);
  // The oldest line goes once the window is full. This bounds only the memory, since the file
  // keeps every line written to it.
  if (log.size() > kLogWindow) log.pop_front();
  // Written as it comes, so that a crash of the server keeps the log so far.
  if (running_ && running_->id == id) writeRenderLog(line);
}

// The cut blocks, so it runs on a thread of its own while this coroutine waits. An empty result
// means success, otherwise it is the failure's text.
Runner::Task<std::optional<std::string>> Runner::cutGuide(const H3Plan::Guide& guide, std::string dir) {
  auto waiter = std::make_shared<OneShot<std::optional<std::string>>>(executor_);
  // The thread and guideCancel_ share the flag, so interrupt can set it here while the cut polls
  // it there.
  auto cancel = guideCancel_ = std::make_shared<std::atomic<bool>>(false);
  // The thread is detached and may outlive the Runner, so it captures copies and not this.
  std::thread([guide, dir, waiter, cancel, executor = executor_] {
    std::optional<std::string> failure;
    try {
      GuideCut::cut(guide, dir, [cancel] { return cancel->load(); });
    } catch (const GuideCut::Failure& error) {
      failure = error.description();
    } catch (const std::exception& error) {
      failure = error.what();
    }
    // Posted back so that the waiter is delivered on the executor and not on this thread.
    asio::post(executor, [waiter, failure] { waiter->deliver(failure); });
  }).detach();
  auto failure = co_await waiter->wait();
  guideCancel_.reset();
  co_return failure;
}

// The record is a copy owned by this coroutine. Changes made meanwhile to the entry in history_
// don't reach it, which is why finishRun reads the error back from there.
Runner::Task<void> Runner::run(JobRecord record) {
  Date started = now();
  record.name = runName(started, record.id);
  record.status = "running";
  record.started = started;
  // Taken out of the record so that the history entry doesn't carry it; from here on the workflow
  // lives in the run folder, where Runner::workflow finds it through the store.
  auto workflow = std::exchange(record.workflow, std::nullopt);
  const std::string dir = store_.dir(record);
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  try {
    support::writeFileAtomically(dir + "/prompt.json", promptJSON(record.prompt).dump());
  } catch (const std::exception&) {
  }
  if (workflow) {
    try {
      writeJobFile(record, "workflow.json", JobStore::fileText(*workflow));
    } catch (const JSONError& error) {
      std::fprintf(stderr, "velmora-server: could not write %s/workflow.json: %s\n", dir.c_str(), error.what());
    }
  }

  std::vector<std::string> guideArgs;
  std::optional<std::string> guideError;
  if (record.plan.guide) {
    const std::string guideDir = dir + "/guide";
    // A failed cut doesn't end the run here. The job is still recorded and announced, and the
    // error becomes its outcome further down.
    guideError = co_await cutGuide(*record.plan.guide, guideDir);
    if (!guideError) guideArgs = GuideCut::flags(*record.plan.guide, guideDir);
  }
  const auto args = jobArgs(record, dir, guideArgs);
  auto unet = std::find(args.begin(), args.end(), "--unet");
  // Keeps just the file name after the first --unet, so /models/a.safetensors gives a.safetensors.
  // A flag with nothing after it is ignored.
  if (unet != args.end() && unet + 1 != args.end()) lastDiT_ = fs::path(*(unet + 1)).filename().string();
  try {
    support::writeFileAtomically(dir + "/command.txt",
                                 commandLine(config_.velmora, record.plan.command, args));
  } catch (const std::exception&) {
  }
  // The entry must exist before the wait and before the log is opened, because appendLog and
  // openRenderLog both look it up by id.
  recordEntry(Entry{record, {}, {}, {}, 0, 0, 0, {}, RenderTimings(started)});
  co_await holdUntilStored(record);
  saveQueue();
  openRenderLog(dir, record.id);

  sendToJob(record, "execution_start", {{"prompt_id", record.id}, {"timestamp", timestamp()}});
  // The list is empty for every job, as no node is reported as cached.
  sendToJob(record, "execution_cached",
            {{"nodes", JSONValue::Array{}}, {"prompt_id", record.id}, {"timestamp", timestamp()}});
  for (const auto& note : record.plan.notes) {
    sendToJob(record, "velmora.log",
              {{"prompt_id", record.id}, {"line", "note (" + note.node + "): " + note.message}});
  }

  // Must be in place before the worker gets the job, since workerLine reads progress from log
  // lines only while it is set.
  renderLog_.emplace(record.plan);
  Outcome outcome;
  // An interrupt is tested before the guide's error, so that a cut stopped by the cancel counts as
  // interrupted and not as failed.
  if (interrupted_) {
    outcome = Outcome::cancelled();
  } else if (guideError) {
    outcome = Outcome::failed(*guideError);
  } else {
    std::shared_ptr<WorkerProcess> worker;
    try {
      worker = ensureWorker();
    } catch (const std::exception& error) {
      outcome = Outcome::workerDied("could not start " + config_.velmora + " worker: " + error.what());
    }
    // If the start threw, worker is still null and the outcome already says why.
    if (worker) outcome = co_await awaitOutcome(record, jobLineArgs(record.plan, args));
  }
  finishRun(std::move(record), outcome);
}

Runner::Task<Runner::Outcome> Runner::awaitOutcome(const JobRecord& record,
                                                   const std::vector<std::string>& lineArgs) {
  startGuard(record.id);
  auto waiter = std::make_shared<OneShot<Outcome>>(executor_);
  // Set before the job is sent, so that an outcome finds its waiter however soon it comes.
  waiter_ = waiter;
  worker_->send(JSONValue::object(
      {{"type", "job"}, {"id", record.id}, {"args", JSONValue::arrayOf(lineArgs)}}));
  Outcome outcome = co_await waiter->wait();
  // Stopped before finishRun, so the guard can't fail or kill a job whose outcome is already
  // known.
  stopGuard();
  co_return outcome;
}

// Closes the run in a fixed order: clean the folder, settle status and error, update the entry,
// save, then tell the client. A client that asks for the job on hearing the message thus gets the
// final record.
void Runner::finishRun(JobRecord record, const Outcome& outcome) {
  renderLog_.reset();
  const std::string dir = store_.dir(record);
  std::error_code ignored;
  fs::remove(dir + "/preview.mp4", ignored);
  fs::remove(dir + "/preview.mp4.part", ignored);
  // What a killed worker was writing when it died.
  support::removeStaleTemporaries(dir);
  closeRenderLog();
  auto it = history_.find(record.id);
  Entry* entry = it == history_.end() ? nullptr : &it->second;
  // memoryKill may have put its reason in the entry after this record was copied. The value_or
  // calls below keep such an error over the outcome's message.
  record.error = entry ? entry->job.error : std::nullopt;
  Date finished = now();
  record.finished = finished;
  if (entry) entry->timings.finished(finished);

  enum class Ending { error, interrupted, success } ending = Ending::error;
  JobOutputs::Collected collected;
  switch (outcome.kind) {
    case Outcome::Kind::failed:
      record.error = record.error.value_or(outcome.message);
      break;
    case Outcome::Kind::workerDied:
      // After an interrupt, the worker's death is taken as the result of the cancel and not as an
      // error.
      if (interrupted_) ending = Ending::interrupted;
      else record.error = record.error.value_or(outcome.message);
      break;
    case Outcome::Kind::cancelled:
      ending = Ending::interrupted;
      break;
    case Outcome::Kind::finished:
      // The worker's word isn't enough: the outputs must be there too. With a and b missing, the
      // job ends as an error reading "finished without a, b".
      collected = JobOutputs::collect(record.plan, record.name, folders_.output);
      if (collected.missing.empty()) {
        ending = Ending::success;
        for (const auto& [node, value] : collected.outputs) record.outputs.insert_or_assign(node, value);
      } else {
        std::string names;
        for (const auto& name : collected.missing) names += (names.empty() ? "" : ", ") + name;
        record.error = record.error.value_or("finished without " + names +
                                             " (see the log for the encode's error)");
      }
      break;
  }
  record.status = ending == Ending::success ? "success" : ending == Ending::interrupted ? "interrupted" : "error";
  if (entry) entry->job = record;
  saveRecord(record);

  const std::string& id = record.id;
  if (ending == Ending::success) {
    for (const auto& [node, value] : collected.outputs) {
      sendToJob(record, "executed",
                {{"node", node}, {"display_node", node}, {"output", value}, {"prompt_id", id}});
    }
    sendToJob(record, "execution_success", {{"prompt_id", id}, {"timestamp", timestamp()}});
  } else if (ending == Ending::interrupted) {
    sendToJob(record, "execution_interrupted",
              {{"prompt_id", id}, {"node_id", record.plan.h3}, {"timestamp", timestamp()}});
  } else {
    JSONValue::Array lines;
    if (entry) for (const auto& line : traceback(entry->log)) lines.emplace_back(line);
    sendToJob(record, "execution_error",
              {{"prompt_id", id},
               {"node_id", record.plan.h3},
               {"node_type", record.plan.nodeType()},
               {"exception_type", "velmora"},
               {"exception_message", record.error.value_or("")},
               {"traceback", JSONValue(std::move(lines))},
               {"timestamp", timestamp()}});
  }
  // Sent last, after each of the three endings; the null node says that nothing of this job is
  // executing any more.
  sendToJob(record, "executing", {{"node", nullptr}, {"prompt_id", id}});
}

}  // namespace server
