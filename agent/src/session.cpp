/*
 * Keeps the agent registered with Convex and reacts to what the server asks for. run repeats
 * session without end, pausing longer after repeated failures. A session connects, registers,
 * takes the first view, sends reports left over from before, and then serves one event at a time
 * from views, timers, reports and workers. Errors that end a session are thrown up to run; lesser
 * ones are logged where they occur. The view, volume, pending reports and workers belong to Agent
 * and so outlast a single session.
 */
#include "session.hpp"

#include "downloads.hpp"

#include <signal.h>

#include <boost/asio/signal_set.hpp>
#include <cerrno>

#include "Support/Subprocess.hpp"
#include "error.hpp"
#include "logging.hpp"
#include "present.hpp"
#include "stitch.hpp"
#include "sysinfo.hpp"
#include "values.hpp"

namespace agent {
using namespace asio::experimental::awaitable_operators;
using control::CallError;
using control::ErrorKind;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

const Log kLog("main");

// The JSON a CallResult carries, or throws the CallError.
json value_or_throw(control::CallResult result) {
  // The error is thrown as a CallError by value, so callers can still tell its kind.
  if (auto* e = std::get_if<CallError>(&result)) throw *e;
  return std::get<json>(std::move(result));
}

std::string volume_text(const std::optional<storage_id::Volume>& v) {
  if (!v) return "None";
  return "Volume { path: " + quoted(v->path.string()) + ", bytes: " + std::to_string(v->bytes) + " }";
}

// Success means the program gave output for "-version" within the limit.
bool tool_runs(const char* program, Duration limit) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  return sysinfo::command_output_blocking(program, {"-version"}, ms).has_value();
}

// Rebuilds the message-free JSON object of a register info in key order.
ordered_json register_info(const std::string& boot_id, const sysinfo::GpuFacts& gpu, const config::Config& config,
                           const std::string& version, const std::vector<std::string>& classes,
                           const storage_id::StorageInfo& storage) {
  ordered_json j;
  j["bootId"] = boot_id;
  j["hostname"] = sysinfo::hostname();
  j["gpuName"] = gpu.first;
  j["gpuMemoryMb"] = gpu.second;
  j["arch"] = sysinfo::arch();
  // The agent's own version; the version parameter is the backend's and goes into comfyuiVersion
  // below.
  j["agentVersion"] = kVersion;
  j["imageTag"] = config.image_tag;
  j["backend"] = config.backend == config::Backend::Velmora ? "velmora" : "comfyui";
  j["comfyuiVersion"] = version;
  j["nodeClasses"] = classes;
  j["storage"] = storage.to_json();
  return j;
}

}  // namespace

storage_id::StorageInfo storage_info(const config::Config& config) {
  try {
    return storage_id::ensure_storage_id(config.models_dir, config.mounted);
  } catch (const std::exception& e) {
    // Adds the directory to the message and keeps the original exception as the cause.
    throw Error("storage id in " + config.models_dir.string(), e);
  }
}

awaitable<void> report_files(control::ConvexControl& control, const config::Config& config,
                             const storage_id::VolumeCell& volume, const std::vector<std::string>& known) {
  // The scan works on copies of the directory, volume and names, because it runs through
  // run_blocking while this coroutine is suspended.
  auto models = config.models_dir;
  auto vol = volume.get();
  // The same figures a done download reports; "free space in <models>" when space is unknown.
  auto scan = [models, vol, known] { return downloads::files_report(models, vol, known); };
  auto args = co_await run_blocking(std::move(scan));
  const std::string name = "trevik/agent:reportFiles";
  auto result = co_await control.mutation_json(name, args);
  if (auto* e = std::get_if<CallError>(&result)) {
    // A transport failure means the connection itself is in doubt, so it ends the session. Any
    // other refusal is only logged, and the report isn't retried here.
    if (e->kind() == ErrorKind::Transport) throw *e;
    kLog.warn("convex didn't take the file report", {{"error", e->what()}});
    co_return;
  }
  kLog.info("reported files", {{"present", std::to_string(args["presentFiles"].size())},
                               {"other", std::to_string(args["otherFiles"].size())},
                               {"free", std::to_string(args["freeBytes"].get<uint64_t>())},
                               {"total", std::to_string(args["totalBytes"].get<uint64_t>())}});
}

// Sends the backend's node catalogue if it differs from the one last accepted. last_taken belongs
// to the caller and changes only after Convex takes the list, so a refused list is sent again at
// the next turn.
awaitable<void> report_node_info(control::ConvexControl& control, const comfy::ComfyClient& backend,
                                 std::optional<std::string>& last_taken) {
  // Returns the catalogue text and an error text; a non-empty second part means failure.
  // Exceptions are caught inside, so a backend that doesn't answer costs one report and not the
  // session.
  auto fetch_catalogue = [backend]() -> std::pair<std::string, std::string> {
    try {
      auto res = backend.get("/object_info");
      if (!res.success()) throw Error("HTTP status " + std::to_string(res.status) + " for " + backend.base() + "/object_info");
      json catalogue = values::parse_json(res.body);
      // The input file lists are removed before the text is compared and sent, so that part of the
      // answer doesn't count as a change.
      comfy::strip_input_files(catalogue);
      return {catalogue.dump(), ""};
    } catch (const std::exception& e) {
      return {"", chain_text(e)};
    }
  };
  auto fetched = co_await run_blocking(std::move(fetch_catalogue));
  if (!fetched.second.empty()) {
    kLog.warn("couldn't read the node list", {{"error", fetched.second}});
    co_return;
  }
  if (last_taken == fetched.first) co_return;
  json args = json::object();
  args["json"] = fetched.first;
  const std::string name = "trevik/agent:reportNodeInfo";
  auto result = co_await control.mutation_json(name, std::move(args));
  if (auto* e = std::get_if<CallError>(&result)) {
    if (e->kind() == ErrorKind::Transport) throw *e;
    kLog.warn("convex didn't take the node list", {{"error", e->what()}});
    co_return;
  }
  last_taken = std::move(fetched.first);
}

awaitable<bool> media_tools_present(Duration limit) {
  // Both tools are needed; if ffmpeg doesn't run, ffprobe isn't tried.
  auto check_tools = [limit] { return tool_runs("ffmpeg", limit) && tool_runs("ffprobe", limit); };
  co_return co_await run_blocking(std::move(check_tools));
}

// Runs one connection from registration until something throws; the event loop has no normal exit.
// The order of the opening steps matters: registration needs the storage id, the node classes and
// the GPU facts, and the volume must be set and reported before the first view is published to the
// workers.
awaitable<void> session(Agent& agent) {
  auto& config = agent.config;
  auto& t = agent.timing;
  auto control = co_await control::ConvexControl::connect_to(config.convex_url, config.machine_key, t.call_limit);
  auto describe_storage = [&config] { return storage_info(config); };
  auto storage = co_await run_blocking(std::move(describe_storage));
  auto [classes, version] = co_await agent.backend.wait_info(t.backend_poll);
  // The class list depends on whether ffmpeg and ffprobe run, so this check has to come before
  // registration sends the list.
  classes = stitch::with_stitch(std::move(classes), co_await media_tools_present());
  auto gpu = co_await sysinfo::gpu();
  auto info = register_info(sysinfo::boot_id(), gpu, config, version, classes, storage);

  const std::string register_name = "trevik/agent:register";
  auto answer = value_or_throw(co_await control->mutation_json(register_name, values::to_plain(info)));
  control::RegisterResult registered;
  try {
    registered = control::RegisterResult::read(answer);
  } catch (const std::exception& e) {
    // An answer of the wrong shape is treated as a rejection by the server, with the raw answer in
    // the message.
    throw CallError(ErrorKind::Rejected, "unexpected register response " + answer.dump() + ": " + e.what());
  }
  kLog.info("registered", {{"machine_id", registered.machine_id}, {"storage", storage.uid},
                           {"nodes", std::to_string(classes.size())}});

  auto args = control->with_key(json::object());
  const std::string view_name = "trevik/agent:view";
  auto subscription = co_await with_timeout(control->client().subscribe(view_name, std::move(args)), t.call_limit);
  if (!subscription) throw Error("subscribing to trevik/agent:view timed out after " + control::short_duration(t.call_limit));
  auto views = *subscription;
  auto first = co_await with_timeout(views->next(), t.call_limit);
  // Two layers of optional: the outer one is empty on a timeout, the inner one when the
  // subscription has closed.
  if (!first) throw Error("no view within " + control::short_duration(t.call_limit));
  if (!*first) throw Error("view subscription closed");
  // A first view that can't be parsed ends the session, since there is no earlier view to go on
  // with. Later ones are skipped.
  auto current = view::parse(std::move(**first));
  kLog.info("following view", {{"name", current.name}});
  agent.volume->set(current.volume);
  co_await report_files(*control, config, *agent.volume, current.known_files);
  view::publish_view(agent.views, current);
  // Reports that an earlier session left in agent.pending go out before new ones are taken from
  // the channel.
  co_await control::flush_pending(*control, agent.pending, t.retry_delay);
  bool velmora = config.backend == config::Backend::Velmora;
  // Starts empty in each session, so the catalogue is sent at least once after every reconnect.
  std::optional<std::string> last_catalogue;
  if (velmora) co_await report_node_info(*control, agent.backend, last_catalogue);

  auto now = std::chrono::steady_clock::now();
  auto next_node_info = now + t.node_info;
  auto next_heartbeat = now + t.heartbeat;
  bool reports_open = true;
  auto& channel = agent.reports->channel();

  auto until = [](std::chrono::steady_clock::time_point when) -> awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, when);
    co_await timer.async_wait(use_awaitable);
  };
  auto report_ready = [&]() -> awaitable<void> {
    // Once the channel has nothing more to give, this wait never finishes, which takes it out of
    // the race below.
    if (!reports_open) co_await never();
    co_await channel.wait_ready();
  };
  auto node_event = [&]() -> awaitable<void> {
    if (!velmora) co_await never();
    co_await until(next_node_info);
  };

  // The values index the ready array, so both must keep the same order; kEvents is the number of
  // sources.
  enum Event { kView, kHeartbeat, kNodeInfo, kReport, kWorker, kEvents };
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    const bool ready[kEvents] = {views->ready(), now >= next_heartbeat, velmora && now >= next_node_info,
                                 reports_open && channel.ready(), agent.workers->ended() != nullptr};
    // A rotating start, so that a busy source never starves the others.
    int event = kEvents;
    // Checks the sources in a circle from a random start and takes the first ready one. With a
    // start of 3 and sources 0 and 4 ready, 4 is chosen; with a start of 0 it would be 0.
    for (size_t i = 0, first = random_index(kEvents); i < kEvents && event == kEvents; ++i)
      if (ready[(first + i) % kEvents]) event = static_cast<int>((first + i) % kEvents);
    // With nothing ready, wait for the first source to stir, then go round and test all of them
    // again. The event is taken only in the switch.
    if (event == kEvents) {
      // Only waits that take nothing: the ones that lose the race lose no view and no report.
      co_await (views->wait_ready() || until(next_heartbeat) || node_event() || report_ready() ||
                agent.workers->any_ended());
      continue;
    }
    switch (event) {
      case kView: {
        auto result = views->take();
        if (!result) throw Error("view subscription closed");
        view::AgentView next;
        try {
          next = view::parse(std::move(*result));
        } catch (const std::exception& e) {
          // A bad update is dropped and the workers keep the view published before it.
          kLog.warn("unusable view update", {{"error", chain_text(e)}});
          break;
        }
        if (agent.volume->set(next.volume)) {
          kLog.info("volume changed", {{"volume", volume_text(next.volume)}});
          // Files are reported again on a volume change only, and before the new view is
          // published.
          co_await report_files(*control, config, *agent.volume, next.known_files);
        }
        // These counts are read first because next is moved from in the publish call.
        auto claimable = next.claimable;
        auto cancels = next.cancel.size(), downloads = next.downloads.size();
        if (view::publish_view(agent.views, std::move(next)))
          kLog.debug("view changed", {{"claimable", std::to_string(claimable)}, {"cancel", std::to_string(cancels)},
                                      {"downloads", std::to_string(downloads)}});
        break;
      }
      case kHeartbeat: {
        // Keeps a steady rhythm without a burst after a delay. With a 30 s interval and a beat due
        // at 100, handling it at 105 sets the next to 130; handling it at 145 sets it to 145, not
        // to the missed 130.
        next_heartbeat = std::max(next_heartbeat + t.heartbeat, std::chrono::steady_clock::now());
        json beat = json::object();
        beat["bootId"] = sysinfo::boot_id();
        const std::string beat_name = "trevik/agent:heartbeat";
        auto result = co_await control->mutation_json(beat_name, std::move(beat));
        if (auto* e = std::get_if<CallError>(&result)) {
          // Stricter than the file report: only an error raised inside the server function is
          // tolerated, and every other kind ends the session.
          if (e->kind() != ErrorKind::ServerError) throw *e;
          kLog.warn("heartbeat failed in convex", {{"error", e->message()}});
        }
        break;
      }
      case kNodeInfo:
        next_node_info = std::max(next_node_info + t.node_info, std::chrono::steady_clock::now());
        co_await report_node_info(*control, agent.backend, last_catalogue);
        break;
      case kReport: {
        auto report = channel.try_receive();
        // An empty result marks the channel as finished, and the loop stops asking it.
        if (!report) {
          reports_open = false;
          break;
        }
        // The report is queued before the flush, so if sending throws, the queue in Agent still
        // exists for the next session.
        agent.pending.push_back(std::move(*report));
        co_await control::flush_pending(*control, agent.pending, t.retry_delay);
        break;
      }
      // Only kWorker gets here. An ended worker ends the whole session, because restart_dead is
      // called by run between sessions.
      default: {
        auto* worker = agent.workers->ended();
        if (worker->task.panicked()) kLog.error("worker panicked", {{"worker", worker->name}});
        else kLog.error("worker stopped", {{"worker", worker->name}});
        throw Error("the " + worker->name + " worker stopped");
      }
    }
  }
}

// Doubles the pause for each failure: 0 gives the base, 1 twice the base, 4 sixteen times. From 5
// on the cap applies, which also keeps the shift small.
Duration backoff(const Timing& timing, uint32_t failures) {
  if (failures >= 5) return timing.backoff_cap;
  return timing.backoff_base * (1u << failures);
}

awaitable<void> run(Agent& agent) {
  uint32_t failures = 0;
  for (;;) {
    agent.workers->restart_dead();
    auto started = std::chrono::steady_clock::now();
    // A throw from the session is turned into outcome.error, so the code below runs either way.
    auto outcome = co_await caught([&]() -> awaitable<bool> {
      co_await session(agent);
      co_return true;
    }());
    // A stop from outside (the shutdown signal won the race) is no session failure.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
    std::string error = outcome.error ? chain_text(outcome.error) : "the session ended";
    // A session that lasted long enough clears the count, so an occasional drop is followed by the
    // shortest pause.
    if (std::chrono::steady_clock::now() - started > agent.timing.long_session) failures = 0;
    auto delay = backoff(agent.timing, failures);
    kLog.warn("session ended; reconnecting in " + control::short_duration(delay),
              {{"error", error}, {"pending", std::to_string(agent.pending.size())}});
    co_await sleep_for(delay);
    // Stops at the maximum, because wrapping to 0 would bring back the shortest pause.
    if (failures < UINT32_MAX) ++failures;
  }
}

// Returns when the first of its waits finishes: a termination signal, an interrupt, or the loss of
// the parent process. Without a parent pid, that last wait never ends.
awaitable<void> shutdown_signal(std::optional<int> parent_pid, Duration parent_poll) {
  auto ex = co_await asio::this_coro::executor;
  asio::signal_set term(ex);
  boost::system::error_code ec;
  term.add(SIGTERM, ec);
  if (ec) throw Error("installing the SIGTERM handler");
  asio::signal_set interrupt(ex);
  interrupt.add(SIGINT, ec);
  bool have_interrupt = !ec;
  auto wait_interrupt = [&]() -> awaitable<void> {
    if (have_interrupt) co_await interrupt.async_wait(use_awaitable);
  };
  auto watch_parent = [&]() -> awaitable<void> {
    if (!parent_pid) co_await never();
    for (;;) {
      // Signal 0 delivers nothing and only tests whether the process exists. Only ESRCH counts as
      // gone; a permission error means that it is still there.
      if (::kill(*parent_pid, 0) != 0 && errno == ESRCH) {
        kLog.warn("the parent process is gone", {{"pid", std::to_string(*parent_pid)}});
        co_return;
      }
      co_await sleep_for(parent_poll);
    }
  };
  co_await (term.async_wait(use_awaitable) || wait_interrupt() || watch_parent());
}

}  // namespace agent
