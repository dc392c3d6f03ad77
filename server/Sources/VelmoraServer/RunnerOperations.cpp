/*
 * Carries out what clients ask of jobs: cancel, delete, retry, follow up, review, and fetch a
 * workflow. A job is looked for as the running one, in pending_, or in history_, and the answer
 * depends on where it is found. Retry and follow-up leave the old job alone: they build a new
 * record with its own id and number and hand it to enqueueRecord. Refusals come back as a kind,
 * with a message or prompt error where there is one, rather than as exceptions.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>

#include "ServerCore/FollowUp.hpp"
#include "ServerCore/H3VideoPlan.hpp"
#include "ServerCore/PlanDispatch.hpp"
#include "ServerCore/Review.hpp"
#include "Support/NumberText.hpp"
#include "Support/Uuid.hpp"
#include "VelmoraServer/Runner.hpp"

namespace server {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

bool fileExists(const std::string& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

// Works on its own copy of the prompt, so the old job's graph stays unchanged. The node must
// exist, because the index operator would otherwise add an empty one; followUp checks that first.
Prompt withInputs(Prompt prompt, const std::string& node, std::initializer_list<const char*> names) {
  for (const char* name : names) prompt[node].inputs.insert_or_assign(name, JSONValue(true));
  return prompt;
}

}  // namespace

// Returns a copy, which stays valid when pending_ changes afterwards.
std::optional<JobRecord> Runner::queuedRecord(const std::string& id) const {
  for (const auto& job : pending_) {
    if (job.id == id) return job;
  }
  return std::nullopt;
}

bool Runner::knows(const std::string& id) const {
  return (running_ && running_->id == id) || queuedRecord(id) || history_.count(id);
}

// The running job counts too: two pending and one running give 3.
int64_t Runner::queueRemaining() const {
  return static_cast<int64_t>(pending_.size()) + (running_ ? 1 : 0);
}

std::string Runner::graceText(Duration grace) {
  return support::formatDouble(std::chrono::duration<double>(grace).count()) + " seconds";
}

void Runner::interrupt() {
  // Once interrupted_ is set, further calls do nothing, so a run gets one cancel message and one
  // grace timer.
  if (!running_ || interrupted_) return;
  interrupted_ = true;
  // The thread that cuts the guide polls this flag.
  if (guideCancel_) guideCancel_->store(true);
  // A job still waiting for its record ends at once, before it reaches the worker.
  if (held_) held_->deliver(false);
  const std::string id = running_->id;
  if (worker_) worker_->send(JSONValue::object({{"type", "cancel"}, {"id", id}}));
  auto timer = std::make_shared<asio::steady_timer>(executor_, config_.cancelGrace);
  auto alive = alive_;
  std::string reason = "it did not stop within " + graceText(config_.cancelGrace) + " of the cancel";
  // The handler holds the timer itself, since destroying it would cancel the wait. It tests alive
  // before it uses this, as the Runner may be gone by then.
  timer->async_wait([this, timer, alive, id, reason](const boost::system::error_code& error) {
    if (error || !*alive) return;
    asio::co_spawn(executor_, killIfStillRunning(id, reason), asio::detached);
  });
}

// A running job is only asked to stop here, and its record is closed later by finishRun. A pending
// job has no run to close it, so it is taken from the queue and recorded as interrupted on the
// spot. An id found in neither place gives false.
bool Runner::cancel(const std::string& id) {
  if (running_ && running_->id == id) {
    interrupt();
    return true;
  }
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const JobRecord& job) { return job.id == id; });
  if (it == pending_.end()) return false;
  // Copied first, because the erase invalidates the iterator.
  JobRecord record = *it;
  pending_.erase(it);
  saveQueue();
  record.status = "interrupted";
  record.finished = now();
  record.workflow.reset();
  recordEntry(Entry{std::move(record), {}, {}, {}, 0, 0, 0, {}, RenderTimings()});
  sendStatus();
  return true;
}

void Runner::deleteJobs(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    // Running and finished jobs in the list are passed over; only those still queued are
    // cancelled.
    if (queuedRecord(id)) cancel(id);
  }
}

Runner::Removal Runner::remove(const std::string& id) {
  if ((running_ && running_->id == id) || queuedRecord(id)) return Removal::notFinished;
  auto it = history_.find(id);
  if (it == history_.end()) return Removal::unknown;
  // run gives a job its name, so one cancelled while queued has none and no run folder of its own.
  if (!it->second.job.name.empty()) {
    // A file still to be written would put the folder back.
    for (const char* file : {"/job.json", "/workflow.json"}) files_.forget(store_.dir(it->second.job) + file);
  }
  // A failure to delete the folder doesn't stop the removal: the job still leaves history_ and
  // order_.
  try {
    store_.remove(it->second.job);
  } catch (const std::exception&) {
  }
  if (config_.latents) {
    std::error_code ignored;
    fs::remove_all(*config_.latents + "/" + id, ignored);
  }
  history_.erase(it);
  // The id must leave order_ along with history_, so that no listed id points to a missing entry.
  order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
  return Removal::removed;
}

// Queues a failed or interrupted job again under a new id. The plan is made afresh from the stored
// prompt, so it follows the folders as they are now, and a prompt that no longer fits them is
// refused as invalid.
Runner::Retry Runner::retry(const std::string& id) {
  auto it = history_.find(id);
  if (it == history_.end()) return {queuedRecord(id) ? Retry::Kind::notFinished : Retry::Kind::unknown};
  const JobRecord& old = it->second.job;
  if (old.status != "error" && old.status != "interrupted") return {Retry::Kind::notFinished};
  H3Plan plan;
  try {
    plan = PlanDispatch::plan(old.prompt, folders_);
  } catch (const PromptError& error) {
    return {Retry::Kind::invalid, std::nullopt, error};
  }
  // A follow-up's extra arguments aren't part of the prompt, so a fresh plan lacks them and they
  // are added again. The source they name must still exist.
  if (old.plan.followUp) {
    if (auto source = server::FollowUp::source(old.plan.followUp); source && !fileExists(source->first)) {
      return {Retry::Kind::invalid, std::nullopt, PromptError::node(old.plan.h3, source->second)};
    }
    server::FollowUp::apply(plan, *old.plan.followUp);
  }
  auto workflow = store_.workflow(old);
  auto title = old.title;
  if (!title && workflow) {
    const JSONValue* text = workflow->get("title");
    if (text && text->asString()) title = *text->asString();
  }
  counter_ += 1;
  auto record = JobRecord::make(support::toLower(support::uuidV4()), counter_, now(), old.prompt,
                                std::move(plan), std::move(title), std::move(workflow));
  return {Retry::Kind::queued, enqueueRecord(std::move(record))};
}

// The scratch folder, kept by job id, is tried before the run's own folder. Only a regular file
// counts, and nullopt means neither place has one.
std::optional<std::string> Runner::baseLatents(const std::string& id) const {
  if (config_.latents) {
    std::string path = *config_.latents + "/" + id + "/latents.safetensors";
    if (fileExists(path)) return path;
  }
  if (const Entry* e = entry(id); e && !e->job.name.empty()) {
    std::string path = store_.dir(e->job) + "/latents.safetensors";
    if (fileExists(path)) return path;
  }
  return std::nullopt;
}

// Makes a new job that refines a finished video, smooths it to 60 fps, or both. Refining comes
// first; if the job is already refined, a request for both falls through to 60 fps alone.
Runner::FollowUp Runner::followUp(const std::string& id, bool refine, bool fps60) {
  using Kind = FollowUp::Kind;
  auto unavailable = [](std::string message) { return FollowUp{Kind::unavailable, {}, {}, std::move(message)}; };
  const Entry* e = entry(id);
  if (!e) return {queuedRecord(id) ? Kind::notFinished : Kind::unknown};
  const JobRecord& old = e->job;
  if (old.status != "success") return {Kind::notFinished};
  if (old.plan.command != "h3") return unavailable("refine and 60 fps are for H3 videos");
  auto node = old.prompt.find(old.plan.h3);
  if (node == old.prompt.end()) return {Kind::unknown};
  const bool refined = old.plan.refine;
  const JSONValue* fps = node->second.input("fps_60");
  // Only a boolean true counts as already smooth; a missing input or another type doesn't.
  const bool smooth = fps && fps->asBool() == std::optional<bool>(true);
  Prompt graph;
  std::vector<std::string> args;
  std::string label;
  if (refine && !refined) {
    const JSONValue* workflow = node->second.input("workflow");
    if (workflow && workflow->asString() && *workflow->asString() == "pi-h3") {
      return unavailable("pi-h3 refines in the render itself: queue it again with refine on");
    }
    // Refining starts from the latents of the first render, so without them there is nothing to
    // build on.
    auto latents = baseLatents(id);
    if (!latents) return unavailable("its base latents are gone (they're kept on scratch disk until it's cleared)");
    graph = fps60 ? withInputs(old.prompt, old.plan.h3, {"refine", "fps_60"})
                  : withInputs(old.prompt, old.plan.h3, {"refine"});
    args = {"--base-latents", *latents};
    label = fps60 ? "refine + 60 fps" : "refine";
  } else if (fps60 && !smooth) {
    // A refined job is smoothed from its refined video, which lies in a subfolder, not from the
    // base render.
    std::string source = store_.dir(old) + (refined ? "/refined" : "");
    if (!fileExists(source + "/render.mp4")) return unavailable("its video is gone");
    graph = withInputs(old.prompt, old.plan.h3, {"fps_60"});
    args = {"--interpolate-from", source};
    label = "60 fps";
  } else {
    return unavailable(refine ? "it's already refined" : "it's already 60 fps");
  }
  H3Plan plan;
  try {
    plan = H3VideoPlan::make(graph, folders_);
  } catch (const PromptError& error) {
    return {Kind::invalid, std::nullopt, error};
  }
  // The flags pointing to the earlier result aren't in the graph, so they are added once the plan
  // is made.
  server::FollowUp::apply(plan, args);
  auto workflow = store_.workflow(old);
  if (workflow && workflow->asObject()) {
    try {
      auto members = *workflow->asObject();
      // Puts the changed graph into the saved workflow so that the two agree; its other members
      // stay. If this fails, the old workflow is used as it was.
      members.insert_or_assign("prompt", JSONValue::parse(promptJSON(graph).dump()));
      workflow = JSONValue(std::move(members));
    } catch (const std::exception&) {
    }
  }
  // An untitled job with number 12, asked for both, becomes "#12 · refine + 60 fps".
  std::string title = old.title.value_or("#" + std::to_string(old.number)) + " \u00b7 " + label;
  counter_ += 1;
  auto record = JobRecord::make(support::toLower(support::uuidV4()), counter_, now(), std::move(graph),
                                std::move(plan), std::move(title), std::move(workflow));
  return {Kind::queued, enqueueRecord(std::move(record))};
}

Runner::Reviewed Runner::review(const std::string& id, const JSONValue& patch) {
  using Kind = Reviewed::Kind;
  auto it = history_.find(id);
  if (it == history_.end()) return {queuedRecord(id) ? Kind::notFinished : Kind::unknown};
  if (it->second.job.status == "running") return {Kind::notFinished};
  try {
    // The patch is applied to the review already there. If it is invalid, the exception comes
    // before the assignment and the old review stays.
    it->second.job.review = Review::applying(patch, it->second.job.review, now());
  } catch (const Review::Invalid& error) {
    return {Kind::invalid, {}, error.message()};
  }
  // A copy is moved, so that the entry in history_ isn't emptied while it is being recorded.
  Entry copy = it->second;
  recordEntry(std::move(copy));
  return {Kind::reviewed, apiJob(id).value_or(JSONValue(JSONValue::Object{}))};
}

// Tries the record in memory, then the stored file, and last builds a minimal workflow from the
// title and prompt. Only an unknown id gives nullopt.
std::optional<JSONValue> Runner::workflow(const std::string& id) const {
  std::optional<JobRecord> record = queuedRecord(id);
  if (!record) {
    const Entry* e = entry(id);
    if (!e) return std::nullopt;
    record = e->job;
  }
  if (record->workflow) return record->workflow;
  if (auto stored = store_.workflow(*record)) return stored;
  JSONValue prompt = JSONValue(JSONValue::Object{});
  try {
    prompt = JSONValue::parse(promptJSON(record->prompt).dump());
  } catch (const std::exception&) {
  }
  return JSONValue::object({{"velmora_workflow", 1},
                            {"title", record->title ? JSONValue(*record->title) : JSONValue(nullptr)},
                            {"prompt", prompt}});
}

}  // namespace server
