/*
 * Turns each line the worker prints into job state and client messages. A line with the event
 * prefix is parsed as JSON and goes through workerEvent, which updates the worker info and the
 * running job's history entry. workerLine then compares what was shown before and after, and sends
 * stage, progress and preview messages. Other lines go to the job's log and through renderLog_,
 * which finds progress in plain text. Events that end a job are passed to finish as an outcome.
 */
#include <iostream>

#include "ServerCore/RenderStages.hpp"
#include "VelmoraServer/Runner.hpp"

namespace server {

namespace {

// The trailing space belongs to the prefix, so the text after it starts right at the JSON.
constexpr std::string_view kEventPrefix = "@velmora ";

// A missing key and a value that is no integer both give 0, so a caller can't tell either from a
// real 0.
int64_t intOr0(const JSONValue& event, std::string_view key) {
  const JSONValue* value = event.get(key);
  return value ? value->asInt().value_or(0) : 0;
}

std::optional<std::string> stringOf(const JSONValue& event, std::string_view key) {
  const JSONValue* value = event.get(key);
  const std::string* text = value ? value->asString() : nullptr;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// Unlike intOr0, this passes on a value of whatever type; only a missing key becomes 0.
JSONValue valueOr0(const JSONValue& event, std::string_view key) {
  const JSONValue* value = event.get(key);
  return value ? *value : JSONValue(0);
}

}  // namespace

void Runner::sendStage(const JobRecord& job, const Shown& shown) {
  sendToJob(job, "velmora.stage",
            {{"prompt_id", job.id},
             {"stage", shown.key},
             {"done", shown.done},
             {"steps", shown.steps},
             {"stages", JSONValue::arrayOf(RenderStages::list(job.plan))}});
}

void Runner::workerLine(const std::string& line, const std::shared_ptr<WorkerProcess>& from) {
  // Late output of a worker that is no longer the current one must not touch the job running now.
  if (from != worker_) return;
  if (line.rfind(kEventPrefix, 0) == 0) {
    JSONValue event;
    try {
      event = JSONValue::parse(std::string_view(line).substr(kEventPrefix.size()));
    } catch (const std::exception&) {
      // A malformed event is dropped whole: it changes no state and isn't logged as text.
      return;
    }
    auto shownNow = [this]() -> std::optional<Shown> {
      if (!running_) return std::nullopt;
      const Entry* e = entry(running_->id);
      return e ? e->shown : std::nullopt;
    };
    // Taken before workerEvent, which changes the entry in place; the lambda returns a copy, so
    // the two states can be compared.
    auto before = shownNow();
    workerEvent(event);
    auto type = stringOf(event, "event").value_or("");
    if (!running_) return;
    JobRecord job = *running_;
    // A stage event is sent on even if it changes nothing shown; other events only when they do,
    // as when a step moves done from 3 to 4.
    if (auto after = shownNow(); after && (!before || *before != *after || type == "stage")) {
      sendStage(job, *after);
    }
    // Every step's count, sampling or a stage's tiles and frames, is the bar of the job's node.
    if (type == "step" && stringOf(event, "id") == job.id && intOr0(event, "steps") > 0) {
      // An event with steps missing or 0 gets no bar, since there is no maximum to draw it
      // against.
      sendToJob(job, "progress",
                {{"node", job.plan.h3}, {"value", intOr0(event, "step")}, {"max", intOr0(event, "steps")},
                 {"prompt_id", job.id}});
    }
    if (type == "preview" && stringOf(event, "id") == job.id) {
      const Entry* e = entry(job.id);
      // The message carries no picture, only where to find it: a fixed file name in the run's
      // folder, which is named after the job.
      sendToJob(job, "velmora.preview",
                {{"prompt_id", job.id},
                 {"step", valueOr0(event, "step")},
                 {"steps", valueOr0(event, "steps")},
                 {"width", valueOr0(event, "width")},
                 {"height", valueOr0(event, "height")},
                 {"filename", "preview.mp4"},
                 {"subfolder", e ? e->job.name : job.name},
                 {"type", "output"}});
    }
    return;
  }
  if (!running_) {
    std::cerr << "[worker] " << line << "\n";
    return;
  }
  JobRecord job = *running_;
  appendLog(job.id, line);
  sendToJob(job, "velmora.log", {{"prompt_id", job.id}, {"line", line}});
  // run fills renderLog_ shortly before the job goes to the worker and finishRun empties it, so
  // outside that span lines are logged and sent but not searched for progress.
  if (!renderLog_) return;
  // A render that reports its stages gives its counts as step events; its log lines' counters
  // would show the same bar twice, or another stage's in between.
  const Entry* reporting = entry(job.id);
  // Only progress is held back by this; executing events from the log still go out.
  const bool countsInEvents = reporting && reporting->stage;
  for (const auto& event : renderLog_->consume(line)) {
    if (event.kind == RenderLog::Event::Kind::progress) {
      if (countsInEvents) continue;
      sendToJob(job, "progress",
                {{"node", event.node}, {"value", event.value}, {"max", event.max}, {"prompt_id", job.id}});
    } else if (event.kind == RenderLog::Event::Kind::executing) {
      sendToJob(job, "executing", {{"node", event.node}, {"display_node", event.node}, {"prompt_id", job.id}});
    }
  }
}

// Worker info is updated first, for whichever job the event names, or none. Past the id check,
// events change only the running job.
void Runner::workerEvent(const JSONValue& event) {
  auto type = stringOf(event, "event").value_or("");
  if (const JSONValue* memory = event.get("memory")) workerInfo_.insert_or_assign("memory", *memory);
  // Presence alone counts, whatever the value. Such an event leaves the worker's state as it is,
  // and only a cancelled one can end the job.
  const bool queued = event.get("queued") != nullptr;
  if (type == "ready") {
    workerInfo_.insert_or_assign("state", JSONValue("idle"));
    const JSONValue* version = event.get("version");
    workerInfo_.insert_or_assign("version", version ? *version : JSONValue(nullptr));
    if (const JSONValue* pid = event.get("pid")) workerInfo_.insert_or_assign("pid", *pid);
  } else if (type == "started") {
    workerInfo_.insert_or_assign("state", JSONValue("busy"));
  } else if ((type == "finished" || type == "failed" || type == "cancelled" || type == "unloaded") && !queued) {
    workerInfo_.insert_or_assign("state", JSONValue("idle"));
  }
  auto id = stringOf(event, "id");
  if (!id || !running_ || *id != running_->id) return;
  if (queued) {
    if (type == "cancelled") finish(Outcome::cancelled());
    return;
  }
  auto it = history_.find(*id);
  Entry* entry = it == history_.end() ? nullptr : &it->second;
  const H3Plan& plan = running_->plan;
  if (type == "stage") {
    if (!entry) return;
    entry->stage = stringOf(event, "name");
    // A stage event without a name clears the stage and ends here, so no timing is opened for it.
    if (!entry->stage) return;
    entry->timings.stage(*entry->stage, now());
    auto key = RenderStages::key(*entry->stage, plan);
    // A repeat of the stage already shown keeps its count: at 12 of 20, a second event with the
    // same key doesn't fall back to 0.
    if (key && (!entry->shown || entry->shown->key != *key)) {
      entry->shown = Shown{*key, 0, intOr0(event, "steps")};
    }
  } else if (type == "step") {
    if (!entry) return;
    entry->phase = stringOf(event, "phase");
    entry->step = intOr0(event, "step");
    entry->steps = intOr0(event, "steps");
    const JSONValue* seconds = event.get("seconds");
    // Only sampling steps are timed one by one; a stage's counted work (a step with a unit) is
    // timed by its stage.
    if (!stringOf(event, "unit")) {
      entry->timings.step(entry->phase.value_or(""), entry->step, entry->steps,
                          seconds ? seconds->asNumber() : std::nullopt, now());
    }
    if (entry->phase) {
      // A phase without a key leaves the shown stage standing, while entry->step and entry->steps
      // have already moved on.
      if (auto key = RenderStages::stepKey(*entry->phase, plan)) entry->shown = Shown{*key, entry->step, entry->steps};
    }
  } else if (type == "preview") {
    if (entry) entry->previewStep = intOr0(event, "step");
  } else if (type == "finished") {
    finish(Outcome::finished());
  } else if (type == "failed") {
    finish(Outcome::failed(stringOf(event, "error").value_or("failed")));
  } else if (type == "cancelled") {
    finish(Outcome::cancelled());
  }
}

}  // namespace server
