/*
 * Claims attempts one at a time, renders each on the local backend and settles it as uploaded,
 * failed or canceled. The main loop first acts on the current view (reconcile, free, lease) and
 * then claims; a claim passes through input placement and either a stitch or a polled prompt, and
 * comes back as one End that decides the reports. The held record, guarded by its lock and shared
 * with delivery tasks, says which attempts this agent owns: an attempt enters it before work
 * starts and leaves it before its failure is sent. Errors are often carried as strings because
 * co_await can't stand in a catch handler.
 */
#include "executor.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "Support/Uuid.hpp"
#include "cleanup.hpp"
#include "error.hpp"
#include "delivery.hpp"
#include "inputs.hpp"
#include "present.hpp"
#include "outbox.hpp"
#include "live_preview.hpp"
#include "logging.hpp"
#include "memory.hpp"
#include "sysinfo.hpp"
#include "values.hpp"

namespace agent::executor {
using namespace asio::experimental::awaitable_operators;
using nlohmann::ordered_json;
namespace {

const Log kLog("executor");

// Used on the failed and canceled paths; a rendered attempt passes its throttle on to the upload
// task with live still open.
void end_live(SharedThrottle& throttle) {
  std::lock_guard guard(throttle.lock);
  throttle.throttle.end_live();
}

// Waits for a view newer than the one last seen; false once the channel has closed.
awaitable<bool> view_changed(view::Receiver& view) { co_return co_await view.changed(); }

}  // namespace

// held comes from the caller and can outlive this executor, which is how end_dead_render finds an
// attempt an earlier one left behind. Without slots the executor makes its own set of 2; executors
// that must share a limit need the same pointer.
Executor::Executor(comfy::ComfyClient comfy, control::Reporter reporter, ExecutorConfig config,
                   std::shared_ptr<SharedHeld> held, std::shared_ptr<UploadSlots> slots)
    : comfy_(std::move(comfy)), reporter_(std::move(reporter)), config_(std::move(config)), held_(std::move(held)),
      slots_(slots ? std::move(slots) : std::make_shared<UploadSlots>(2)) {}

// Relies on free_if_paused having run first for the same view. In the other order the first paused
// view would return here with freed_ still false, and the lease would stay wanted until the loop
// came round again.
void Executor::want_lease(const view::AgentView& view) {
  if (!config_.lease) return;
  // The lease stays wanted through a pause until the memory has been freed.
  if (view.paused && !freed_) return;
  config_.lease->want(!view.paused);
}

// Frees the backend once per pause: an unpaused view clears freed_, the first paused one sets it,
// and later views of the same pause return at once. A failure is logged, not thrown, so the caller
// still goes on to give up the lease.
awaitable<void> Executor::free_if_paused(const view::AgentView& view) {
  if (!view.paused) {
    freed_ = false;
    co_return;
  }
  if (freed_) co_return;
  // Set before trying: a failed try is not repeated within the same pause.
  freed_ = true;
  kLog.info("paused in trevik; freeing the backend's memory");
  std::string error;
  try {
    // With a lease the release is awaited, up to free_limit, because want_lease gives the lease up
    // straight afterwards.
    if (config_.lease) {
      co_await comfy_.free_and_wait(config_.free_limit);
    } else {
      auto client = comfy_;
      auto work = [client] {
        client.free();
        return 0;
      };
      co_await run_blocking(std::move(work));
    }
  } catch (const std::exception& e) {
    error = chain_text(e);
  }
  if (!error.empty()) kLog.warn("freeing memory while paused failed", {{"error", error}});
}

// Runs once, before the first claim. If current is still set then, an earlier executor ended
// inside a render. The prompt is withdrawn before the failure is sent, so the backend is asked to
// stop before trevik hears that the attempt is over.
awaitable<void> Executor::end_dead_render() {
  std::optional<std::string> dead;
  {
    std::lock_guard guard(held_->lock);
    dead = std::move(held_->held.current);
    // Moving from an engaged optional leaves it engaged with a moved-from string, so this reset is
    // what empties current.
    held_->held.current.reset();
  }
  if (!dead) co_return;
  kLog.warn("the last executor stopped mid-render; withdrawing and failing it", {{"attempt", *dead}});
  co_await withdraw(comfy::ComfyClient::prompt_id_for(*dead));
  {
    std::lock_guard guard(held_->lock);
    held_->held.finish(*dead);
  }
  co_await send_failure(reporter_, *dead, "the agent's executor restarted mid-render");
}

// Returns a claim only when it can be read and is new. A failed request, a null answer, an
// unreadable claim and an attempt already held all give nullopt, and run then waits before asking
// again.
awaitable<std::optional<Claim>> Executor::claim() {
  values::json args = values::json::object();
  args["bootId"] = sysinfo::boot_id();
  auto report = control::Report::mutation("trevik/agent:claim", args);
  values::json answer;
  std::string failure;
  try {
    answer = co_await reporter_.ask(std::move(report));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    kLog.warn("claim failed", {{"error", failure}});
    co_return std::nullopt;
  }
  if (answer.is_null()) co_return std::nullopt;
  Claim claim;
  std::string unreadable;
  try {
    claim = read_claim(answer);
  } catch (const std::exception& e) {
    unreadable = e.what();
  }
  if (!unreadable.empty()) {
    kLog.warn("unreadable claim", {{"error", unreadable}});
    // A claim that can't be read may still name its attempt, which is then failed at once instead
    // of being left open at trevik. Without a string attemptId there is nothing to report against.
    if (answer.is_object() && answer.contains("attemptId") && answer["attemptId"].is_string()) {
      auto attempt = answer["attemptId"].get<std::string>();
      {
        std::lock_guard guard(held_->lock);
        held_->held.finish(attempt);
      }
      co_await send_failure(reporter_, attempt, "the agent couldn't read the claim: " + unreadable);
    }
    co_return std::nullopt;
  }
  bool known;
  {
    std::lock_guard guard(held_->lock);
    known = held_->held.contains(claim.attempt_id);
  }
  // A held attempt may still be uploading, so a repeated claim is dropped without a failure
  // report, which would end work that is under way.
  if (known) {
    kLog.debug("claim names an attempt this agent already holds", {{"attempt", claim.attempt_id}});
    co_return std::nullopt;
  }
  co_return claim;
}

// Takes one claim from held.current to its end. For a rendered attempt it returns once the upload
// has been started, not finished, so the next claim can render meanwhile.
awaitable<void> Executor::run_job(const Claim& claim, view::Receiver& view) {
  const auto& attempt = claim.attempt_id;
  kLog.info("claimed", {{"attempt", attempt}, {"job", claim.job_id}, {"job_type", claim.job_type},
                        {"version", std::to_string(claim.version)}, {"media", std::to_string(claim.media.size())}});
  {
    std::lock_guard guard(held_->lock);
    held_->held.current = attempt;
  }
  auto throttle = std::make_shared<SharedThrottle>(config_.report_interval);
  if (config_.live && claim.live) {
    // The token outlives the attempt's own limit by most of an hour.
    constexpr uint64_t kGrace = 3300, kMax = 100ull * 365 * 24 * 3600;
    // The cap is applied before the addition so that a huge timeout can't wrap round. A timeout of
    // 600 gives 600 + 3300 = 3900 s.
    auto ttl = std::chrono::seconds(std::min(claim.timeout_sec, kMax) + kGrace);
    config_.live->add_token(claim.live->url, claim.live->topic, claim.live->token, ttl);
    throttle->throttle.live = LiveRoute{claim.live->topic, std::nullopt, *config_.live};
  }
  report_progress(reporter_, *throttle, attempt, std::pair{0.0, std::string("preparing inputs")});
  auto end = co_await render(claim, *throttle, view);
  // Done for every kind of End. place_inputs doesn't return before its download task has finished,
  // so no input is still being written here.
  co_await cleanup::remove_inputs(config_.input_dir, claim.media);
  if (auto* rendered = std::get_if<Rendered>(&end)) {
    size_t files = std::holds_alternative<Outputs>(*rendered) ? std::get<Outputs>(*rendered).files.size() : 1;
    kLog.info("rendered; uploading", {{"attempt", attempt}, {"files", std::to_string(files)}});
    values::json uploading = values::json::object();
    uploading["attemptId"] = attempt;
    auto report = control::Report::mutation("trevik/agent:attemptUploading", uploading);
    co_await reporter_.tell(std::move(report));
    {
      // Both changes are made under one lock. With a gap between them, reconcile could find the
      // attempt in neither place and fail it as foreign.
      std::lock_guard guard(held_->lock);
      held_->held.current.reset();
      held_->held.uploading.insert(attempt);
    }
    DeliveryConfig delivery{config_.output_dir, config_.outbox, config_.report_interval, config_.remove_job_folders, {}};
    auto ex = co_await asio::this_coro::executor;
    auto task = upload_task(*rendered, attempt, delivery, comfy_, reporter_, held_, slots_, throttle);
    asio::co_spawn(ex, std::move(task), asio::detached);
  } else if (auto* f = std::get_if<Failed>(&end)) {
    end_live(*throttle);
    // Named before it is awaited: GCC 12 destroys a braced temporary of a co_await twice.
    comfy::Failure without_log{f->message, std::nullopt};
    co_await failed(attempt, without_log);
  } else if (auto* failure = std::get_if<comfy::Failure>(&end)) {
    end_live(*throttle);
    co_await failed(attempt, *failure);
  } else {
    kLog.info("canceled", {{"attempt", attempt}});
    end_live(*throttle);
    {
      std::lock_guard guard(held_->lock);
      held_->held.finish(attempt);
    }
    co_await send_failure(reporter_, attempt, "canceled");
  }
}

// Needs config_.outbox to be set, which run checks. It returns once the sends have been started,
// so a slow one doesn't hold up claiming.
awaitable<void> Executor::replay_outbox() {
  auto ex = co_await asio::this_coro::executor;
  // Read off the event loop: the folder lies on shared storage.
  auto box = *config_.outbox;
  auto list = [box] { return box.replayable(); };
  auto entries = co_await run_blocking(std::move(list));
  for (auto& [attempt, args] : entries) {
    // Held while its result is on the way, so that reconciliation never also fails it; one a
    // delivery task of an earlier executor still sends is left to that task.
    bool delivering;
    {
      std::lock_guard guard(held_->lock);
      // insert gives false in second when the attempt was already there, so the test and the mark
      // are a single step under the lock.
      delivering = !held_->held.uploading.insert(attempt).second;
    }
    if (delivering) continue;
    kLog.info("sending a result left in the outbox", {{"attempt", attempt}});
    auto ordered = values::to_ordered(args);
    // Plain captures: init-captures in lambdas inside coroutines are destroyed twice by GCC 12.
    auto reporter = reporter_;
    auto outbox = config_.outbox;
    auto held = held_;
    auto send = [reporter, attempt, ordered, outbox, held]() -> awaitable<void> {
      co_await send_result(reporter, attempt, ordered, outbox, false);
      // Taken only after the send has ended: a mutex must not be held across a co_await, which may
      // resume on another thread.
      std::lock_guard guard(held->lock);
      held->held.finish(attempt);
    };
    asio::co_spawn(ex, std::move(send), asio::detached);
  }
}

// Settles what earlier executors left before it claims anything new, then loops until the view's
// channel closes.
awaitable<void> Executor::run(view::Receiver view) {
  co_await end_dead_render();
  if (config_.outbox) co_await replay_outbox();
  std::optional<claim::Held::Receiver> lease_held;
  if (config_.lease) lease_held = config_.lease->held_receiver();
  for (;;) {
    // View and lease are marked as seen before they are acted on, so a change that arrives during
    // the awaits below ends the next wait at once.
    auto current = view.borrow_and_update();
    if (lease_held) lease_held->borrow_and_update();
    if (current) {
      co_await reconcile(*current);
      co_await free_if_paused(*current);
      want_lease(*current);
      // Read after want_lease, which may only just have asked for the lease. If it isn't held yet,
      // its change wakes the loop and the claim is tried then.
      bool may_claim = !config_.lease || config_.lease->held();
      if (current->claimable > 0 && may_claim) {
        if (auto claimed = co_await claim()) {
          co_await run_job(*claimed, view);
          // Skips the wait, so further claimable work follows a finished render without an idle
          // pause.
          continue;
        }
      }
    }
    // An absent or closed lease channel must not win the race below, or the loop would spin
    // without pause. Waiting on never() leaves the waking to the view and the timer.
    auto lease_changed = [&]() -> awaitable<void> {
      if (!lease_held) co_await never();
      if (!co_await lease_held->changed()) co_await never();
    };
    // Index 0 is the view, and false there means its channel has closed. The timer lets a failed
    // claim be tried again although nothing has changed.
    auto woke = co_await (view.changed() || lease_changed() || sleep_for(config_.idle_wait));
    if (woke.index() == 0 && !std::get<0>(woke)) co_return;
  }
}

bool Executor::cancelled(const Claim& claim, const std::optional<view::AgentView>& view) const {
  if (!view) return false;
  return std::find(view->cancel.begin(), view->cancel.end(), claim.attempt_id) != view->cancel.end();
}

// The exception becomes text inside the blocking call, with empty text for success, so callers can
// go on to return their own End whatever the backend does.
awaitable<void> Executor::withdraw(const std::string& prompt_id) {
  auto client = comfy_;
  auto take_off = [client, prompt_id]() -> std::string {
    try {
      client.withdraw(prompt_id);
      return "";
    } catch (const std::exception& e) {
      return chain_text(e);
    }
  };
  auto error = co_await run_blocking(std::move(take_off));
  if (!error.empty()) kLog.warn("couldn't stop prompt " + prompt_id + " on " + comfy_.name(), {{"error", error}});
}

// The queue is looked at before the history: a prompt that finishes between the two looks is then
// found in the history, while the other order could miss it in both. An exception gives false, so
// an unreachable backend isn't taken for one that lost the job.
awaitable<bool> Executor::lost(const std::string& prompt_id) {
  auto client = comfy_;
  auto look = [client, prompt_id]() -> bool {
    try {
      if (client.in_queue(prompt_id)) return false;
      return std::holds_alternative<comfy::Pending>(client.check(prompt_id));
    } catch (const std::exception&) {
      return false;
    }
  };
  co_return co_await run_blocking(std::move(look));
}

// Also called from place_inputs and follow, so a long job doesn't hold reconciliation up. The
// foreign attempts are collected under the lock and reported after its release.
awaitable<void> Executor::reconcile(const view::AgentView& view) {
  std::vector<std::string> foreign;
  {
    std::lock_guard guard(held_->lock);
    foreign = reconciler_.observe(view.running, held_->held);
  }
  for (auto& attempt : foreign) {
    kLog.warn("trevik thinks this machine runs an attempt it doesn't; failing it", {{"attempt", attempt}});
    {
      std::lock_guard guard(held_->lock);
      held_->held.finish(attempt);
    }
    co_await send_failure(reporter_, attempt, "the agent isn't running this attempt");
  }
}

awaitable<void> Executor::failed(const std::string& attempt, const comfy::Failure& failure) {
  auto message = cut(failure.message, 400);
  kLog.warn("attempt failed", {{"attempt", attempt}, {"error", message}});
  {
    std::lock_guard guard(held_->lock);
    held_->held.finish(attempt);
  }
  if (failure.log) co_await send_failure_with_log(reporter_, attempt, message, *failure.log);
  else co_await send_failure(reporter_, attempt, message);
}

// Cancellation is checked again after the steps that can take long, since the view may have
// changed meanwhile. A graph that can't be parsed ends the attempt as Failed instead of throwing
// out of the worker.
awaitable<End> Executor::render(const Claim& claim, SharedThrottle& throttle, view::Receiver& view) {
  co_await memory::maybe_free(comfy_, config_.system_root);
  if (cancelled(claim, view.peek())) co_return Cancelled{};
  if (auto ended = co_await place_inputs(claim, view)) co_return std::move(*ended);
  ordered_json graph;
  try {
    graph = values::parse_ordered(claim.graph);
  } catch (const std::exception& e) {
    co_return Failed{std::string("trevik sent a graph the agent can't read: ") + e.what()};
  }
  if (cancelled(claim, view.peek())) co_return Cancelled{};
  if (claim.is_stitch()) co_return co_await stitch(claim, graph, throttle, view);

  auto client_id = support::uuidV4();
  // Opened before the submit and with the same client id, which ties the prompt's progress
  // messages to this feed.
  auto feed = comfy::ProgressFeed::open(co_await asio::this_coro::executor, comfy_, client_id);
  auto outcome = co_await caught(submit(claim, std::move(graph), client_id, throttle, view, *feed));
  // The reader ends before the render does: nothing of it outlives the attempt.
  co_await feed->close();
  co_return outcome.get();
}

// Runs the download as a task of its own and watches the view and the lease beside it; nullopt
// means the inputs are in place. The task sends one value when it ends: empty text for success or
// a requested stop, otherwise the error.
awaitable<std::optional<End>> Executor::place_inputs(const Claim& claim, view::Receiver& view) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto placed = std::make_shared<Watch<std::optional<std::string>>::Sender>(std::nullopt);
  auto done = placed->subscribe_current();
  // Plain captures: init-captures in lambdas inside coroutines are destroyed twice by GCC 12.
  auto media = claim.media;
  auto client = comfy_;
  auto input_dir = config_.input_dir;
  auto place = [media, client, input_dir, stop, placed]() -> awaitable<void> {
    std::string failure;
    try {
      co_await inputs::place(media, client, input_dir, stop);
    } catch (const http::Stopped&) {
    } catch (const std::exception& e) {
      failure = chain_text(e);
    }
    placed->send(failure);
  };
  asio::co_spawn(co_await asio::this_coro::executor, std::move(place), asio::detached);

  std::optional<claim::Held::Receiver> lease;
  if (config_.lease) lease = config_.lease->held_receiver();
  auto lease_changed = [&]() -> awaitable<void> {
    if (!lease || !co_await lease->changed()) co_await never();
  };
  // A download can take long: a cancel, the lease's loss or the agent's end is seen meanwhile.
  std::optional<End> early;
  // The wait leaves the sent value unread, so has_changed() stays true and the loop ends whichever
  // event woke it.
  while (!early && !done.has_changed()) {
    auto event = co_await (done.changed() || view_changed(view) || lease_changed());
    if (event.index() == 1) {
      if (!std::get<1>(event)) {
        early = Failed{"the agent is shutting down"};
      } else if (auto current = view.borrow_and_update(); current && cancelled(claim, current)) {
        early = Cancelled{};
      } else if (current) {
        co_await reconcile(*current);
      }
    } else if (event.index() == 2 && lease && !lease->borrow_and_update()) {
      early = Failed{"the machine's lease was lost while the inputs downloaded"};
    }
  }
  // The end is already decided, but the task is still waited for: returning sooner would let
  // remove_inputs run while a file is being written.
  if (early) {
    // The download in flight ends within about a second; the clean-up after the render then
    // removes what it left.
    stop->store(true);
    while (!done.has_changed()) co_await done.changed();
    co_return early;
  }
  if (auto failure = done.borrow_and_update(); failure && !failure->empty()) co_return Failed{*failure};
  co_return std::nullopt;
}

awaitable<End> Executor::submit(const Claim& claim, ordered_json graph, const std::string& client_id,
                                SharedThrottle& throttle, view::Receiver& view, comfy::ProgressFeed& feed) {
  auto prompt_id = comfy::ComfyClient::prompt_id_for(claim.attempt_id);
  auto client = comfy_;
  // An empty error means the prompt was accepted. answered tells a refusal by the backend from a
  // submit that got no reply.
  struct Submitted {
    std::string prompt;
    std::string error;
    bool answered = false;
  };
  // Plain captures: init-captures in lambdas inside coroutines are destroyed twice by GCC 12.
  auto post = [client, graph, client_id, prompt_id]() -> Submitted {
    try {
      return {client.submit(graph, client_id, prompt_id), "", false};
    } catch (const comfy::SubmitError& e) {
      return {"", chain_text(e), e.answered()};
    }
  };
  auto submitted = co_await run_blocking(std::move(post));
  if (!submitted.error.empty()) {
    if (submitted.answered) co_return Failed{submitted.error};
    // Without a reply the prompt may still have arrived. If it is found nowhere it is withdrawn
    // anyway, in case it turns up late. If it is found, or the look itself fails, the render goes
    // on under the id already known and the polls in follow decide.
    if (co_await lost(prompt_id)) {
      co_await withdraw(prompt_id);
      co_return Failed{submitted.error};
    }
    kLog.warn("no answer to the submit, but " + comfy_.name() + " has the prompt; following it",
              {{"attempt", claim.attempt_id}, {"error", submitted.error}});
    submitted.prompt = prompt_id;
  }
  co_return co_await follow(claim, submitted.prompt, throttle, view, feed);
}

// The result comes from history checks alone; the feed supplies only stage, progress and previews.
// Shutdown, cancel and the deadline withdraw the prompt before returning, since it may still be
// running.
awaitable<End> Executor::follow(const Claim& claim, const std::string& prompt_id, SharedThrottle& throttle,
                                view::Receiver& view, comfy::ProgressFeed& feed) {
  const auto& attempt = claim.attempt_id;
  const auto backend = comfy_.name();
  feed.follow(prompt_id);
  // Only the job server announces previews; the follower stops when the render returns.
  std::unique_ptr<live_preview::LivePreview> previews;
  if (comfy_.velmora())
    previews = live_preview::follow(co_await asio::this_coro::executor, attempt, feed.previews(), comfy_, reporter_,
                                    config_.live_preview);
  kLog.info("submitted to " + backend, {{"attempt", attempt}, {"prompt", prompt_id}});
  report_progress(reporter_, throttle, attempt, std::pair{0.0, std::string("rendering")});
  // Counted from here, so the time spent on inputs and on the submit isn't charged to the render.
  auto deadline = Clock::now() + claim.deadline();
  auto timeout_text = std::to_string(claim.timeout_sec);
  auto next_tick = Clock::now();
  uint64_t pending = 0;
  std::optional<Clock::time_point> failing_since;
  std::optional<comfy::Stage> last_stage;
  std::optional<comfy::Progress> last_progress;
  auto client = comfy_;

  for (;;) {
    auto tick = [&]() -> awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, next_tick);
      co_await timer.async_wait(use_awaitable);
    };
    // The view's wait takes nothing from the channel, so losing the race loses no view.
    auto event = co_await (tick() || view_changed(view));
    if (event.index() == 1) {
      if (!std::get<1>(event)) {
        co_await withdraw(prompt_id);
        co_return Failed{"the agent is shutting down"};
      }
      auto current = view.borrow_and_update();
      if (!current) continue;
      if (cancelled(claim, current)) {
        co_await withdraw(prompt_id);
        co_return Cancelled{};
      }
      co_await reconcile(*current);
      // next_tick stays as it was, so frequent views neither put off a history check nor add one.
      continue;
    }
    // Keeps a steady rhythm without replaying missed ticks. At 500 ms, a tick due at 10.5 s but
    // handled at 12.0 s sets the next to 12.0 s, not 11.0 s.
    next_tick = std::max(next_tick + config_.poll_interval, Clock::now());
    if (Clock::now() >= deadline) {
      co_await withdraw(prompt_id);
      co_return Failed{backend + " didn't finish within " + timeout_text + " s"};
    }
    auto look = [client, prompt_id]() -> std::pair<std::optional<comfy::Outcome>, std::string> {
      try {
        return {client.check(prompt_id), ""};
      } catch (const std::exception& e) {
        return {std::nullopt, chain_text(e)};
      }
    };
    auto [outcome, error] = co_await run_blocking(std::move(look));
    if (!outcome) {
      auto now = Clock::now();
      if (!failing_since) failing_since = now;
      // Measured from the first failure in a row and cut to whole seconds: with a limit of 60 s,
      // 59.9 s counts as 59 and polling goes on. A pending answer clears the start.
      auto failing = std::chrono::duration_cast<std::chrono::seconds>(now - *failing_since);
      if (failing >= std::chrono::duration_cast<std::chrono::seconds>(config_.stop_answering))
        co_return Failed{backend + " stopped answering: " + error};
    } else if (std::holds_alternative<comfy::Pending>(*outcome)) {
      failing_since.reset();
      // With lost_every at 10 the extra look is made on the 10th, 20th and 30th pending answer;
      // the other polls skip it through the short circuit. The value must not be 0.
      if (++pending % config_.lost_every == 0 && co_await lost(prompt_id))
        co_return Failed{backend + " lost the job; it may have restarted"};
    } else if (auto* done = std::get_if<comfy::Done>(&*outcome)) {
      if (done->files.empty()) co_return Failed{backend + " finished without writing any output files"};
      co_return Rendered{Outputs{done->files}};
    } else {
      co_return std::get<comfy::Failure>(*outcome);
    }

    auto stage = feed.stage();
    // Entered only on a change. last_stage also takes on an empty stage, so the same stage coming
    // back later is entered again.
    if (stage && stage != last_stage) {
      std::lock_guard guard(throttle.lock);
      throttle.throttle.enter(*stage);
    }
    std::optional<std::pair<double, std::string>> update;
    auto progress = feed.progress();
    // Step counts are reported only outside a stage and only when they have moved.
    if (progress && !stage && progress != last_progress) {
      update = std::pair{step_percent(*progress), "step " + std::to_string(progress->value) + "/" + std::to_string(progress->max)};
    }
    last_stage = stage;
    last_progress = progress;
    report_progress(reporter_, throttle, attempt, std::move(update));
  }
}

}  // namespace agent::executor
