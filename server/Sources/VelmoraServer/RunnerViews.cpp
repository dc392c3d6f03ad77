/*
 * Turns the runner's live state into the JSON that its clients read. One group of methods gives
 * positional queue rows and the history map; the other gives named job views, where apiJob,
 * apiJobs and apiTimings pick the jobs and jobView builds each answer with params and outputURLs.
 * Waiting jobs come from pending_, while started ones are found by walking the ids in order_ and
 * looking each up through entry(). The methods work on copies and leave the queue and the job
 * records as they are. No lock is taken in this code, so a call must not overlap a change to the
 * runner.
 */
#include <cmath>
#include <filesystem>

#include "ServerCore/H3Workflow.hpp"
#include "ServerCore/History.hpp"
#include "ServerCore/JobOutputs.hpp"
#include "ServerCore/Review.hpp"
#include "ServerCore/StoredDate.hpp"
#include "ServerCore/Unicode.hpp"
#include "VelmoraServer/Runner.hpp"
#include "VelmoraServer/RunnerText.hpp"

namespace server {
namespace fs = std::filesystem;

namespace {

// Decimal gigabytes with one decimal place: 12,340,000,000 bytes is 123.4 units of 1e8, rounds to
// 123 and gives 12.3.
double gb(int64_t bytes) { return std::round(static_cast<double>(bytes) / 1e8) / 10; }

JSONValue dateOrNull(const std::optional<Date>& date) {
  return date ? JSONValue(formatStoredDate(*date)) : JSONValue(nullptr);
}

// A missing node and a missing input both give null, so callers can pass the result of a failed
// node lookup straight in.
JSONValue inputOrNull(const PromptNode* node, std::string_view name) {
  const JSONValue* value = node ? node->input(name) : nullptr;
  return value ? *value : JSONValue(nullptr);
}

// Null when the node or input is absent or the input isn't a string. The pointer leads into the
// node's own value, so it must not outlive the job record.
const std::string* inputText(const PromptNode* node, std::string_view name) {
  const JSONValue* value = node ? node->input(name) : nullptr;
  return value ? value->asString() : nullptr;
}

// Any status not named here, not just an error, comes out as "failed"; a new job status needs its
// own line. Waiting jobs don't pass through here, since jobView calls them "queued" itself.
std::string restViewStatus(const std::string& status) {
  if (status == "running") return "running";
  if (status == "success") return "succeeded";
  if (status == "interrupted") return "cancelled";
  return "failed";
}

}  // namespace

// Splits the text at line breaks, joins the non-empty pieces, then cuts by graphemes rather than
// bytes, so that a multi-byte character or a joined emoji isn't split.
std::string shortenedPrompt(std::string_view text) {
  std::vector<std::string> pieces(1);
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t newline = 0;
    // Covers line feed, vertical tab, form feed and carriage return in one range; the branches
    // below match the UTF-8 bytes of U+0085, U+2028 and U+2029. Each break starts a new piece, so
    // "a\r\n\r\nb" makes three empty pieces between its letters.
    if (c >= 0x0A && c <= 0x0D) newline = 1;
    else if (text.substr(i, 2) == "\xC2\x85") newline = 2;
    else if (text.substr(i, 3) == "\xE2\x80\xA8" || text.substr(i, 3) == "\xE2\x80\xA9") newline = 3;
    if (newline) {
      pieces.emplace_back();
      i += newline;
    } else {
      pieces.back() += text[i++];
    }
  }
  std::string joined;
  for (const auto& piece : pieces) {
    // Dropping empty pieces keeps a CRLF or a blank line from adding extra spaces. A line holding
    // only spaces isn't empty and stays.
    if (piece.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  if (unicode::graphemeCount(joined) <= 240) return joined;
  // 239 characters and the ellipsis make exactly the limit of 240.
  return unicode::graphemePrefix(joined, 239) + "\u2026";
}

// Rounds the frame count up before dividing: 100 leaves 15 modulo 17, so it climbs to 107, and 107
// / 24 = 4.458 is reported as 4.5. Anything below 5, negative values included, counts as 5 frames,
// or 0.2 seconds.
double lengthSeconds(int64_t length) {
  int64_t frames = std::max<int64_t>(length, 5);
  while (frames % 17 != 5) ++frames;
  return std::round(static_cast<double>(frames) / 24 * 10) / 10;
}

// The pause flag sits beside exec_info inside the inner "status" object, so a client that reads
// only queue_remaining can ignore it.
JSONValue Runner::statusData() const {
  return JSONValue::object({{"status", JSONValue::object({{"exec_info",
                                                          JSONValue::object({{"queue_remaining", queueRemaining()}})},
                                                         {"paused", paused_}})}});
}

void Runner::sendStatus() { hub_.send("status", statusData()); }

// The row is read by position: number, id, prompt, an empty object, then the output node ids.
// Changing the order would break readers of both the queue and the history.
JSONValue Runner::row(const JobRecord& record) const {
  JSONValue prompt(nullptr);
  // The prompt is converted by writing it out and parsing it again. If either step throws, the row
  // carries null in its place and the rest of the queue or history is still delivered.
  try {
    prompt = JSONValue::parse(promptJSON(record.prompt).dump());
  } catch (const std::exception&) {
  }
  JSONValue::Array outputs;
  for (const auto& output : record.plan.outputs) outputs.emplace_back(output.node);
  return JSONValue::array({record.number, record.id, prompt, JSONValue(JSONValue::Object{}),
                           JSONValue(std::move(outputs))});
}

// Gives two lists of rows, with at most one row in the running list and the waiting ones in the
// order of pending_.
JSONValue Runner::queue() const {
  JSONValue::Array runningRows, pendingRows;
  if (running_) runningRows.push_back(row(*running_));
  for (const auto& job : pending_) pendingRows.push_back(row(job));
  return JSONValue::object({{"queue_running", JSONValue(std::move(runningRows))},
                            {"queue_pending", JSONValue(std::move(pendingRows))}});
}

// With an id, max is ignored and the map holds that job or nothing. Without one, it covers the
// last max ids of order_.
JSONValue Runner::historyJSON(const std::optional<std::string>& id, int64_t max) const {
  std::vector<std::string> ids;
  if (id) {
    ids.push_back(*id);
  } else {
    // A negative max becomes 0 before the unsigned cast, which would otherwise turn it into a huge
    // count. With five ids and a max of 2, from is 3 and the last two are taken.
    size_t count = static_cast<size_t>(std::max<int64_t>(max, 0));
    size_t from = order_.size() > count ? order_.size() - count : 0;
    ids.assign(order_.begin() + static_cast<ptrdiff_t>(from), order_.end());
  }
  JSONValue::Object items;
  for (const auto& jobId : ids) {
    const Entry* e = entry(jobId);
    // A running job is dropped after the window was cut, so the map can hold fewer than max jobs.
    if (!e || e->job.status == "running") continue;
    const JobRecord& job = e->job;
    JSONValue::Array log;
    // Only the last 200 log lines go out, which bounds the size of the answer for long renders.
    size_t from = e->log.size() > 200 ? e->log.size() - 200 : 0;
    for (size_t i = from; i < e->log.size(); ++i) log.emplace_back(e->log[i]);
    items.insert_or_assign(
        jobId, JSONValue::object(
                   {{"prompt", row(job)},
                    {"outputs", JSONValue(job.outputs)},
                    {"status", History::status(job.status, job.error, job.id, job.plan.h3, job.plan.nodeType())},
                    {"velmora", JSONValue::object({{"dir", job.name.empty() ? "" : store_.dir(job)},
                                                   {"args", JSONValue::arrayOf(job.plan.args)},
                                                   {"log", JSONValue(std::move(log))}})}}));
  }
  return JSONValue(std::move(items));
}

// Describes a job by the inputs of the prompt node that its plan names. If that node isn't in the
// prompt, the copied names are null and the optional ones are left out.
JSONValue Runner::params(const JobRecord& record) const {
  auto found = record.prompt.find(record.plan.h3);
  const PromptNode* node = found == record.prompt.end() ? nullptr : &found->second;
  JSONValue::Object out;
  // Names copied this way are present in the result even without an input, then as null; later
  // inserts for the same name replace them.
  auto copy = [&](std::initializer_list<const char*> names) {
    for (const char* name : names) out.insert_or_assign(name, inputOrNull(node, name));
  };
  if (record.plan.command == "h3") {
    copy({"width", "height", "length", "seed", "steps", "refine"});
    std::string workflow = "corvane-h3";
    const std::string* named = inputText(node, "workflow");
    const std::string* lane = inputText(node, "lane");
    // A recognised workflow name wins. Otherwise, an unknown name included, the lane decides: a
    // lane other than "Corvane" means "h3", and no lane at all keeps the default.
    if (named && H3Workflow::fromRawValue(*named)) workflow = *named;
    else if (lane && *lane != "Corvane") workflow = "h3";
    out.insert_or_assign("workflow", workflow);
    // Replaces the steps copied above, so for this workflow the node's own input isn't shown.
    if (workflow == "h3") out.insert_or_assign("steps", 8);
    const JSONValue* fps = node ? node->input("fps_60") : nullptr;
    if (fps && fps->asBool() == std::optional<bool>(true)) out.insert_or_assign("fps", 60);
    // The order of the tests matters for cost as well: the latents are looked up only once the job
    // has succeeded under a workflow that can offer them.
    out.insert_or_assign("latents", record.status == "success" && workflow != "pi-h3" &&
                                        baseLatents(record.id).has_value());
    const JSONValue* length = node ? node->input("length") : nullptr;
    // A length that isn't an integer leaves "seconds" out, while the raw input still shows under
    // "length".
    if (length && length->asInt()) out.insert_or_assign("seconds", lengthSeconds(*length->asInt()));
    if (const std::string* prompt = inputText(node, "prompt")) out.insert_or_assign("prompt", shortenedPrompt(*prompt));
    out.insert_or_assign("references", static_cast<int64_t>(record.plan.references.size()));
  } else {
    out.insert_or_assign("model", record.plan.command);
    copy({"width", "height", "seed", "mode", "batch"});
    // Unlike the names copied above, these two are left out when the node lacks them, not sent as
    // null.
    for (const char* name : {"checkpoint", "duration"}) {
      if (const JSONValue* value = node ? node->input(name) : nullptr) out.insert_or_assign(name, *value);
    }
    const std::string* prompt = inputText(node, "prompt");
    // The caption stands in only when there is no prompt text; an empty prompt string still counts
    // as one.
    if (!prompt) prompt = inputText(node, "caption");
    if (prompt) out.insert_or_assign("prompt", shortenedPrompt(*prompt));
  }
  return JSONValue(std::move(out));
}

// Lists what is on disk now rather than what the plan promised, so a running or failed job shows
// the files it has so far. A job "clip1" with just its render gives "video" as
// "/files/output/clip1/render.mp4".
JSONValue Runner::outputURLs(const std::string& name) const {
  JSONValue::Object out;
  auto exists = [&](const std::string& relative) {
    // With the error code overload, a path that can't be examined counts as absent instead of
    // throwing and losing the whole view.
    std::error_code ignored;
    return fs::exists(folders_.output + "/" + relative, ignored);
  };
  for (auto [member, relative] : {std::pair{"video", name + "/render.mp4"},
                                  std::pair{"refined_video", name + "/refined/render.mp4"},
                                  std::pair{"audio", name + "/audio.mp3"}}) {
    if (exists(relative)) out.insert_or_assign(member, "/files/output/" + relative);
  }
  JSONValue::Array images;
  for (const auto& file : JobOutputs::images(folders_.output + "/" + name)) {
    images.emplace_back("/files/output/" + name + "/" + file);
  }
  if (!images.empty()) out.insert_or_assign("images", JSONValue(std::move(images)));
  return JSONValue(std::move(out));
}

// A position marks the job as waiting and overrides its stored status. The entry supplies the live
// parts (stage, progress and timings) and may be null, as it is for waiting jobs.
JSONValue Runner::jobView(const JobRecord& job, const Entry* e, std::optional<size_t> position) const {
  JSONValue::Object out{
      {"status", position ? std::string("queued") : restViewStatus(job.status)},
      {"id", job.id},
      {"number", job.number},
      {"title", job.title ? JSONValue(*job.title) : JSONValue(nullptr)},
      {"refine", job.plan.refine},
      {"params", params(job)},
      {"created_at", formatStoredDate(job.created)},
      {"started_at", dateOrNull(job.started)},
      {"finished_at", dateOrNull(job.finished)},
  };
  if (position) out.insert_or_assign("position", static_cast<int64_t>(*position));
  // The duration needs both ends, so a job that is still running or never started has no "seconds"
  // here.
  if (job.started && job.finished) {
    double seconds = std::chrono::duration<double>(*job.finished - *job.started).count();
    out.insert_or_assign("seconds", std::round(seconds * 10) / 10);
  }
  // Stage and progress are sent only during the run, so values left in the entry afterwards don't
  // show.
  if (e && job.status == "running") {
    out.insert_or_assign("stage", e->stage ? JSONValue(*e->stage) : JSONValue(nullptr));
    out.insert_or_assign("progress", JSONValue::object({{"phase", e->phase ? JSONValue(*e->phase) : JSONValue(nullptr)},
                                                        {"step", e->step},
                                                        {"steps", e->steps}}));
  }
  if (job.error) out.insert_or_assign("error", *job.error);
  if (job.review) out.insert_or_assign("review", job.review->json());
  if (e) {
    if (auto timings = e->timings.json(now())) out.insert_or_assign("timings", *timings);
  }
  // A job without a name has no output folder to point to, so neither outputs nor a log link is
  // given. The link is also held back until the job has stopped running.
  if (!job.name.empty()) {
    out.insert_or_assign("outputs", outputURLs(job.name));
    if (job.status != "running") out.insert_or_assign("log", "/files/output/" + job.name + "/render.log");
  }
  return JSONValue(std::move(out));
}

// Looks among the waiting jobs first, whose position counts from 1, then among the entries. No
// value means that the id is in neither.
std::optional<JSONValue> Runner::apiJob(const std::string& id) const {
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i].id == id) return jobView(pending_[i], nullptr, i + 1);
  }
  if (const Entry* e = entry(id)) return jobView(e->job, e, std::nullopt);
  return std::nullopt;
}

// Gives waiting jobs first, then known jobs by falling number. To get the next page, pass the
// lowest number received as before; that number itself is excluded.
Runner::JobPage Runner::apiJobs(int64_t max, std::optional<int64_t> before, Filter filter) const {
  JobPage page;
  // Waiting jobs belong to the first unfiltered page alone, and they don't count towards max.
  if (!before && !filter.unreviewed && !filter.minRating) {
    for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
      // Walking backwards puts the last to run on top: with three waiting, the distances to rend()
      // give positions 3, 2 and 1.
      page.jobs.push_back(jobView(*it, nullptr, static_cast<size_t>(pending_.rend() - it)));
    }
  }
  std::vector<const Entry*> kept;
  for (const auto& id : order_) {
    const Entry* e = entry(id);
    if (!e) continue;
    const JobRecord& job = e->job;
    if (before && job.number >= *before) continue;
    // Unreviewed means finished well and without a review; failed and cancelled jobs aren't
    // offered for one.
    if (filter.unreviewed && (job.status != "success" || job.review)) continue;
    if (filter.minRating) {
      int64_t rating = job.review && job.review->rating ? *job.review->rating : 0;
      bool rated = job.review && job.review->rating;
      // An unrated job passes only a minimum below 1. A minimum of 3 drops both a rating of 2 and
      // no rating, while a minimum of 0 keeps the unrated.
      if (rated ? rating < *filter.minRating : *filter.minRating >= 1) continue;
    }
    kept.push_back(e);
  }
  // Sorting comes after filtering and before the cut, so max counts matching jobs and the page
  // holds the highest numbers.
  std::stable_sort(kept.begin(), kept.end(), [](const Entry* a, const Entry* b) { return a->job.number > b->job.number; });
  size_t count = static_cast<size_t>(std::max<int64_t>(max, 0));
  for (size_t i = 0; i < kept.size() && i < count; ++i) page.jobs.push_back(jobView(kept[i]->job, kept[i], std::nullopt));
  // With a max of 0 the page has no known jobs, yet this still tells whether any match.
  page.more = kept.size() > count;
  return page;
}

// Prefers the running job, then goes back from the end of order_ to the first entry whose timings
// began. Jobs that ended before any timing are passed over.
std::optional<JSONValue> Runner::apiTimings() const {
  if (running_) {
    if (const Entry* e = entry(running_->id)) return jobView(e->job, e, std::nullopt);
  }
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    const Entry* e = entry(*it);
    if (e && e->timings.began()) return jobView(e->job, e, std::nullopt);
  }
  return std::nullopt;
}

// Starts from a copy of workerInfo_, so the additions below last for this answer only.
JSONValue Runner::apiStatus() const {
  JSONValue::Object worker = workerInfo_;
  // The last DiT details are shown only while the worker itself lists a "DiT" model as loaded;
  // otherwise they would describe a model no longer in memory.
  if (worker_ && lastDiT_) {
    bool ditLoaded = false;
    auto memory = workerInfo_.find("memory");
    const JSONValue* loaded = memory == workerInfo_.end() ? nullptr : memory->second.get("loaded");
    if (loaded && loaded->asArray()) {
      for (const auto& model : *loaded->asArray()) {
        const JSONValue* name = model.get("model");
        if (name && name->asString() && *name->asString() == "DiT") ditLoaded = true;
      }
    }
    if (ditLoaded) worker.insert_or_assign("dit", *lastDiT_);
  }
  JSONValue::Object memory;
  if (worker_) {
    if (auto group = worker_->pgid()) {
      if (const auto& figures = groupSeen_.get(*group, probes_.group)) {
        // GPU memory is added to the worker's total, and is also given alone below; mapped files
        // are reported apart and not added in.
        memory.insert_or_assign("worker_gb", gb(figures->total + figures->gpu));
        memory.insert_or_assign("worker_mapped_files_gb", gb(figures->file));
        memory.insert_or_assign("worker_gpu_gb", gb(figures->gpu));
      }
    }
  } else {
    // Without a worker the figure is a true 0. With a worker that can't be measured the member is
    // missing, so a reader can tell the two apart.
    memory.insert_or_assign("worker_gb", 0);
  }
  if (const auto& system = systemSeen_.get(0, [this](int) { return probes_.system(); })) {
    memory.insert_or_assign("total_gb", gb(system->total));
    memory.insert_or_assign("available_gb", gb(system->available));
  }
  return JSONValue::object(
      {{"queue", JSONValue::object({{"running", running_ ? JSONValue(running_->id) : JSONValue(nullptr)},
                                    {"queued", static_cast<int64_t>(pending_.size())},
                                    {"paused", paused_}})},
       {"worker", JSONValue(std::move(worker))},
       {"memory", JSONValue(std::move(memory))}});
}

}  // namespace server
