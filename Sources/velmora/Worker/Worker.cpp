/*
 * Runs render jobs one after another against shared model caches and reports what happens as JSON
 * events. run() does the start-up in a fixed order, then mainLoop() takes messages from the inbox
 * and handle() passes them to runJob() or unloadEverything(). A job's first argument picks a kind,
 * whose parser yields a closure, and the other families are emptied before that closure renders.
 * Cancels reach a running job from another thread through the inbox and the process-wide cancel
 * flag, so runJob() ends by clearing both.
 */
#include "velmora/Worker/Worker.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "Support/AtomicFile.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Memory.hpp"
#include "VelmoraCore/StageError.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/Program/CommandHelp.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/Worker/DeviceMemory.hpp"
#include "velmora/Worker/ParentWatch.hpp"
#include "velmora/Program/SmokeError.hpp"
#include "velmora/Program/TerminationSignals.hpp"
#include "velmora/Worker/WorkerInput.hpp"
#include "velmora/Worker/WorkerOptions.hpp"

namespace velmora {
namespace {

// progress.value is a variant: the closing std::get takes it for a preview and throws on any other
// alternative. A step's unit key is sent only when its text is not empty.
nlohmann::json progressEvent(const std::string& id, const H3Render::Progress& progress) {
  using P = H3Render::Progress;
  if (const auto* stage = std::get_if<P::Stage>(&progress.value)) {
    return {{"event", "stage"}, {"id", id}, {"name", stage->name}, {"steps", stage->steps}};
  }
  if (const auto* step = std::get_if<P::Step>(&progress.value)) {
    nlohmann::json event = {{"event", "step"}, {"id", id},
                            {"phase", step->phase}, {"step", step->step},
                            {"steps", step->steps}, {"seconds", step->seconds}};
    if (!step->unit.empty()) event["unit"] = step->unit;
    return event;
  }
  const auto& preview = std::get<P::Preview>(progress.value);
  return {{"event", "preview"}, {"id", id},
          {"step", preview.step}, {"steps", preview.steps},
          {"width", preview.width}, {"height", preview.height}};
}

}  // namespace

nlohmann::json Worker::report(const JobKind& kind) {
  // A kind may have no reportCache, as with pan2; its events then carry the report without models.
  if (FamilyCache* cache = kind.reportCache ? kind.reportCache(caches_) : nullptr) {
    return cache->describe();
  }
  return WorkerJobs::emptyReport();
}

void Worker::runJob(const std::string& id, const std::vector<std::string>& args) {
  auto start = std::chrono::steady_clock::now();
  events_.emit({{"event", "started"}, {"id", id}});
  const JobKind& kind = WorkerJobs::select(args);
  core::memory::resetPeakMemory();
  const auto cancelled = [&] {
    core::memory::clearCache();
    say("cancelled after " + support::formatFixed(secondsSince(start), 1) + "s");
    events_.emit({{"event", "cancelled"}, {"id", id}, {"memory", report(kind)}});
  };
  try {
    if (!kind.parse) throw SmokeError((kind.word.empty() ? "h3" : kind.word) + ": not built yet");
    // Parsing comes before unloadOthers(), so a job with bad arguments fails while the other
    // families' models are still loaded.
    PreparedRender render = kind.parse(WorkerJobs::parserArgs(kind, args));
    unloadOthers(kind);
    render(caches_, [this, &id](const H3Render::Progress& progress) {
      events_.emit(progressEvent(id, progress));
    });
    events_.emit({{"event", "finished"}, {"id", id}, {"seconds", secondsSince(start)},
                  {"memory", report(kind)}});
  } catch (const core::Cancellation::Cancelled&) {
    cancelled();
  } catch (const std::exception& error) {
    if (TerminationSignals::received() != 0) {
      // A signal that stops the worker also reaches its ffmpeg children: what failed is the cancel.
      cancelled();
    } else {
      core::memory::clearCache();
      const std::string text = core::errorText(error, kind.word.empty() ? "h3" : kind.word);
      say("error: " + text);
      events_.emit({{"event", "failed"}, {"id", id}, {"error", text}, {"memory", report(kind)}});
    }
  } catch (...) {
    core::memory::clearCache();
    say("error: unknown error");
    events_.emit({{"event", "failed"}, {"id", id}, {"error", "unknown error"}, {"memory", report(kind)}});
  }
  // The order matters: once the running id is cleared, a late cancel for it can no longer set the
  // flag, so the reset that follows leaves nothing over for the next job.
  inbox_.clearRunning();
  core::Cancellation::reset();
}

// Logs in a pass of its own, because holdsModels() must be asked before anything is emptied. A
// kind without an own cache, such as interpolate, leaves own null and so has all families emptied.
void Worker::unloadOthers(const JobKind& kind) {
  FamilyCache* own = kind.ownCache ? kind.ownCache(caches_) : nullptr;
  for (FamilyCache* cache : caches_.inOrder()) {
    if (cache != own && cache->holdsModels()) {
      say(std::string("  memory: unloading ") + cache->familyName() +
                             "'s models for " + kind.family);
    }
  }
  // H3 is dropped through its own unloadAll() and skipped in the loop below, the same split as in
  // unloadEverything().
  if (own != &caches_.h3) caches_.h3.unloadAll();
  for (FamilyCache* cache : caches_.inOrder()) {
    if (cache == own || cache == &caches_.h3) continue;
    cache->empty();
    core::memory::clearCache();
  }
}

void Worker::unloadEverything() {
  caches_.h3.unloadAll();
  for (FamilyCache* cache : caches_.inOrder()) {
    if (cache == &caches_.h3) continue;
    cache->empty();
    core::memory::clearCache();
  }
}

void Worker::handle(const WorkerMessage& message) {
  auto type = messageText(message, "type");
  if (type == "job") {
    auto id = messageText(message, "id");
    auto args = messageArgs(message);
    if (id && args) {
      runJob(*id, *args);
    } else {
      // next() marks a job with a text id as running even when its args are missing, so the mark
      // is removed here, where runJob() is not reached.
      inbox_.clearRunning();
      events_.emit({{"event", "error"}, {"error", "job needs id and args"}});
    }
  } else if (type == "unload") {
    unloadEverything();
    events_.emit({{"event", "unloaded"}, {"memory", caches_.h3.describe()}});
  } else {
    events_.emit({{"event", "error"}, {"error", "unknown message type " + messageTypeText(message)}});
  }
}

void Worker::mainLoop() {
  while (auto message = inbox_.next()) handle(*message);
}

DeviceMemory Worker::deviceMemory() {
  return velmora::deviceMemory(systemDeviceProbes(), say);
}

void Worker::capCache(double floorGB) {
  auto limits = unifiedMemoryLimits(core::memory::physicalMemory(), floorGB, say);
  core::memory::setCacheLimit(limits.cacheLimit);
  core::memory::setMemoryLimit(limits.memoryLimit);
}

// An unreadable file gives "dev", but one holding only blanks gives empty text. For "1.4\n" the
// first kept index is 0 and the last is 2, so substr takes 2 - 0 + 1 = 3 characters.
std::string Worker::version(const std::string& file) {
  std::string text;
  try {
    text = support::readFile(file);
  } catch (const std::exception&) {
    return "dev";
  }
  const char* blanks = " \t\n\r\v\f";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

void Worker::run(const std::vector<std::string>& args) {
  const char* watch = std::getenv("VELMORA_WORKER_PARENT_WATCH");
  // The watch starts before the options are parsed and the device is probed, so a parent lost
  // during start-up is noticed too.
  if (auto parent = parentToWatch(watch ? std::optional<std::string_view>(watch) : std::nullopt)) {
    watchParent(*parent, std::chrono::seconds(2));
  }
  auto options = WorkerOptions::parse(args);
  auto device = deviceMemory();
  // A memory option replaces the probed budget, but the probe is needed either way: its unified
  // flag goes to the caches and decides whether the engine is capped.
  int64_t budget = options.memoryGB ? gigabytesToBytes(*options.memoryGB) : device.budget;
  // Static, like the inbox: the detached input thread may still be finishing as the process exits.
  static WorkerCaches caches;
  // Keep is true here, unlike the default for command-line runs, so that models can outlive a job.
  caches.configure(true, budget, gigabytesToBytes(options.floorGB), device.unified);
  if (device.unified) capCache(options.floorGB);

  EventWriter& events = EventWriter::standardOutput();
  // The inbox receives the cancel flag's two writes as functions. Its static storage also lets the
  // captureless signal lambda below name it.
  static WorkerInbox inbox(events, {core::Cancellation::cancel, core::Cancellation::reset});
  // "ready" goes out before the input thread can answer a line, so that it is always first.
  events.emit({{"event", "ready"},
               {"pid", static_cast<int64_t>(::getpid())},
               {"version", version()},
               {"unified", device.unified},
               {"memory", caches.h3.describe()}});
  // Registered before any input is read, so no job can be queued without a way to stop it; after
  // stop(), next() returns nothing and mainLoop() ends.
  TerminationSignals::onSignal([] { inbox.stop(); });
  startInputThread(stdin, inbox, events);
  Worker(events, inbox, caches).mainLoop();
}

void runWorker(const CommandArgs& args) { Worker::run(args); }

const CommandHelp& workerHelp() {
  static const CommandHelp help{
      kWorkerUsage,
      {
          {"--memory-gb", "N", "the budget in GB (10^9 bytes) for the models kept loaded between jobs; default "
                               "what the machine's memory allows"},
          {"--floor-gb", "N", "GB of available memory to keep free beside the models; default 8"},
      }};
  return help;
}

}  // namespace velmora
