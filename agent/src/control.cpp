/*
 * Carries workers' calls to the convex backend and brings the answers back. A Reporter queues
 * Reports on a bounded ReportChannel; flush_pending takes a deque of them in order and makes each
 * call through a Caller, which ConvexControl implements with the machine key and a time limit. An
 * asker shares a ReplyState with its report, and either side going away wakes the other. The error
 * kind steers delivery: a transport failure keeps the report and throws, a rejection drops it, and
 * a server error is retried a few times.
 */
#include "control.hpp"

#include <boost/asio/detached.hpp>

#include "error.hpp"
#include "logging.hpp"

namespace agent::control {
namespace {
const Log kLog("control");
using namespace asio::experimental::awaitable_operators;

// Used both when a report can't be queued and when its reply closes unanswered, so an asker sees
// one message for either case.
std::string shutting_down(const std::string& name) { return name + ": the agent is shutting down"; }
}  // namespace

// Runs in the constructor's initializer list, so it may read only kind_ and message_, which are
// declared before text_. Storing the text lets what() hand out a pointer without allocating.
std::string CallError::make_text() const {
  switch (kind_) {
    case ErrorKind::Rejected: return "convex rejected the call: " + message_;
    case ErrorKind::ServerError: return "convex function failed: " + message_;
    default: return "convex transport error: " + message_;
  }
}

CallError CallError::transport(const std::exception& error) { return CallError(ErrorKind::Transport, chain_text(error)); }

ReplySender& ReplySender::operator=(ReplySender&& o) noexcept {
  if (this != &o) {
    // Closing the old state first wakes an asker still waiting on it, who then gets nullopt. The
    // self-move test above keeps this from dropping the sender's own state.
    close();
    s_ = std::move(o.s_);
  }
  return *this;
}

// Letting go of the state makes this one-shot: a second send does nothing, and the destructor's
// close() finds nothing to close. The answer is stored before the signal so that a woken receiver
// finds it.
void ReplySender::send(Answer answer) {
  if (!s_) return;
  s_->answer = std::move(answer);
  s_->signal.notify_all();
  s_.reset();
}

void ReplySender::close() {
  if (!s_) return;
  s_->sender_alive = false;
  s_->signal.notify_all();
  s_.reset();
}

awaitable<void> ReplySender::receiver_gone() const {
  // The local copy keeps the state alive while this waits, even if the sender answers or is
  // destroyed meanwhile. With no state left it completes at once.
  auto s = s_;
  while (s && s->receiver_alive) co_await s->signal.wait();
}

ReplyReceiver::~ReplyReceiver() {
  // A moved-from receiver has no state and must not report the asker as gone.
  if (!s_) return;
  s_->receiver_alive = false;
  s_->signal.notify_all();
}

// An answer is looked for before the sender's life, so one that was sent still arrives after the
// sender is gone. Must not be called on a moved-from receiver.
awaitable<std::optional<Answer>> ReplyReceiver::receive() {
  while (!s_->answer && s_->sender_alive) co_await s_->signal.wait();
  co_return s_->answer;
}

Report Report::mutation(std::string name, json args) {
  Report r;
  r.name = std::move(name);
  r.args = std::move(args);
  return r;
}

Report Report::action(std::string name, json args) {
  Report r = mutation(std::move(name), std::move(args));
  r.kind = CallKind::Action;
  return r;
}

std::pair<Report, ReplyReceiver> Report::with_reply(Report report) {
  auto state = std::make_shared<ReplyState>();
  // Replaces a reply the report may already hold; destroying that older sender closes it and ends
  // its asker's wait.
  report.reply.emplace(state);
  return {std::move(report), ReplyReceiver(state)};
}

// Tests again after every wake, because another sender may have taken the freed place first. A
// close also ends the wait.
awaitable<bool> ReportChannel::send(Report report) {
  while (!closed_ && queue_.size() >= kCapacity) co_await changed_.wait();
  if (closed_) co_return false;
  queue_.push_back(std::move(report));
  changed_.notify_all();
  co_return true;
}

// Takes the report by reference and moves from it only on success, so on false the caller still
// has it whole.
bool ReportChannel::try_send(Report& report) {
  if (closed_ || queue_.size() >= kCapacity) return false;
  queue_.push_back(std::move(report));
  changed_.notify_all();
  return true;
}

awaitable<std::optional<Report>> ReportChannel::receive() {
  while (queue_.empty()) {
    // Reached only with an empty queue, so reports queued before the last sender left are still
    // handed out.
    if (senders_ == 0 || closed_) co_return std::nullopt;
    co_await changed_.wait();
  }
  Report r = std::move(queue_.front());
  queue_.pop_front();
  // Wakes senders waiting in send() for a free place.
  changed_.notify_all();
  co_return r;
}

awaitable<void> ReportChannel::wait_ready() {
  while (!ready()) co_await changed_.wait();
}

std::optional<Report> ReportChannel::try_receive() {
  if (queue_.empty()) return std::nullopt;
  Report r = std::move(queue_.front());
  queue_.pop_front();
  changed_.notify_all();
  return r;
}

void ReportChannel::close() {
  closed_ = true;
  // Dropping the queued reports destroys their reply senders, so askers waiting on them wake with
  // nullopt, which ask_why turns into a shutting-down refusal.
  queue_.clear();
  changed_.notify_all();
}

// Counts as one sender for a Reporter and all its copies, which share it through token_. When the
// last copy goes, the count drops and the receiver is woken to notice that the channel may have
// ended.
struct Reporter::Token {
  std::shared_ptr<ReportChannel> channel;
  explicit Token(std::shared_ptr<ReportChannel> c) : channel(std::move(c)) { ++channel->senders_; }
  ~Token() {
    --channel->senders_;
    channel->changed_.notify_all();
  }
};

Reporter::Reporter(std::shared_ptr<ReportChannel> channel, Patience patience)
    : channel_(channel), token_(std::make_shared<Token>(channel)), patience_(patience) {}

std::pair<Reporter, ReportReceiver> report_channel(Patience patience) {
  auto channel = std::make_shared<ReportChannel>();
  return {Reporter(channel, patience), ReportReceiver(channel)};
}

awaitable<void> Reporter::tell(Report report) const {
  // Copied first because the report is moved into the channel before the log line needs its name.
  std::string name = report.name;
  if (!co_await channel_->send(std::move(report)))
    kLog.warn("report not sent: the agent is shutting down", {{"name", name}});
}

bool Reporter::try_tell(Report report) const {
  // Keeps at least 16 places free for other reports: with 47 queued, 17 are free and this one is
  // taken, leaving 16; with 48 queued it is refused. The subtraction can't wrap, as both ways of
  // sending stop at kCapacity.
  if (ReportChannel::kCapacity - channel_->size() < 17) return false;
  return channel_->try_send(report);
}

// Waits for a place in the queue and then for the answer. Shutdown at either point comes back as a
// Transport refusal, which ask_patiently doesn't retry. If the asker stops waiting, the receiver's
// destructor marks the report as withdrawn and flush_pending can skip it.
awaitable<Answer> Reporter::ask_why(Report report) const {
  std::string name = report.name;
  auto [r, receiver] = Report::with_reply(std::move(report));
  if (!co_await channel_->send(std::move(r))) co_return Refused{ErrorKind::Transport, shutting_down(name)};
  auto answer = co_await receiver.receive();
  if (!answer) co_return Refused{ErrorKind::Transport, shutting_down(name)};
  co_return std::move(*answer);
}

awaitable<json> Reporter::ask(Report report) const {
  auto answer = co_await ask_why(std::move(report));
  if (auto* refused = std::get_if<Refused>(&answer)) throw Error(refused->message);
  co_return std::get<json>(std::move(answer));
}

// Builds a new report for each round, since the previous one was moved into the channel. A round
// can already cover three calls, because flush_pending retries server errors itself.
awaitable<json> Reporter::ask_patiently(std::function<Report()> make) const {
  auto deadline = std::chrono::steady_clock::now() + patience_.limit;
  for (;;) {
    auto answer = co_await ask_why(make());
    if (auto* value = std::get_if<json>(&answer)) co_return std::move(*value);
    auto& refused = std::get<Refused>(answer);
    // Only server errors are worth another round, and none is started if the pause would reach the
    // deadline. With the default 30s and 6h, a failure in the last 30 seconds is final.
    if (refused.kind != ErrorKind::ServerError || std::chrono::steady_clock::now() + patience_.retry >= deadline)
      throw Error(refused.message);
    kLog.warn("convex keeps failing; asking again in " + short_duration(patience_.retry), {{"error", refused.message}});
    co_await sleep_for(patience_.retry);
  }
}

// Returns once the report is queued; a background coroutine follows the reply and asks again if
// needed. The outcome of send needs no test: a refused report is destroyed, which closes its
// reply, and follow then logs the failure.
awaitable<void> Reporter::tell_patiently(std::function<Report()> make) const {
  auto [report, receiver] = Report::with_reply(make());
  std::string name = report.name;
  co_await channel_->send(std::move(report));
  // The follower works on a copy because this Reporter may be gone by then. The copy also holds
  // the token, so the channel still counts a sender while the follower runs.
  auto self = *this;
  // A plain capture: GCC 12 destroys init-captures of lambdas made inside coroutines twice.
  auto reply = std::make_shared<ReplyReceiver>(std::move(receiver));
  auto follow = [self, make, name, reply]() -> awaitable<void> {
    std::optional<std::string> failure;
    auto answer = co_await reply->receive();
    if (!answer) {
      failure = shutting_down(name);
    } else if (auto* refused = std::get_if<Refused>(&*answer)) {
      if (refused->kind == ErrorKind::ServerError) {
        kLog.warn("convex keeps failing; asking again in " + short_duration(self.patience_.retry),
                  {{"name", name}, {"error", refused->message}});
        co_await sleep_for(self.patience_.retry);
        // The coroutine is detached and has nobody to receive an exception, so the final failure
        // is caught and logged.
        try {
          co_await self.ask_patiently(make);
        } catch (const std::exception& e) {
          failure = e.what();
        }
      } else {
        failure = refused->message;
      }
    }
    if (failure) kLog.warn("trevik didn't take the report; giving up on it", {{"name", name}, {"error", *failure}});
  };
  asio::co_spawn(co_await asio::this_coro::executor, follow, asio::detached);
}

// Decides what flush_pending does next: an error message from the function may be retried, while
// the remaining kind counts as a rejection and is dropped.
CallResult classify(convex::FunctionResult raw) {
  switch (raw.kind) {
    case convex::FunctionResult::Kind::Value: return values::to_json(raw.value);
    case convex::FunctionResult::Kind::ErrorMessage: return CallError(ErrorKind::ServerError, raw.message);
    default: return CallError(ErrorKind::Rejected, raw.message);
  }
}

// The limit bounds the connection attempt and is then kept as the limit of each call.
awaitable<std::unique_ptr<ConvexControl>> ConvexControl::connect_to(const std::string& url, const std::string& key,
                                                                    Duration limit) {
  static const Log ws_log("convex::ws", true);
  auto on_state = [](convex::State state) { ws_log.info("convex websocket", {{"state", convex::state_name(state)}}); };
  auto client = co_await with_timeout(convex::Client::connect(url, on_state), limit);
  if (!client) throw Error("connecting to " + url + " timed out after " + short_duration(limit));
  co_return std::make_unique<ConvexControl>(key, std::move(*client), limit);
}

values::Object ConvexControl::with_key(json args) const {
  // Null stands for a call without arguments. The error below is built before the key is added, so
  // the dumped arguments don't include it.
  if (args.is_null()) args = json::object();
  if (!args.is_object()) throw Error("arguments must be a JSON object, got " + args.dump());
  // Set last, so it replaces any "key" the caller passed.
  args["key"] = key_;
  return values::to_args(args);
}

// Failures come back as a CallError. Conversion has its own try block because bad arguments would
// fail again and must be Rejected; as a Transport error they would stay at the front of the queue
// and block it.
awaitable<CallResult> ConvexControl::call_json(const std::string& name, json args, CallKind kind) {
  values::Object object;
  try {
    object = with_key(std::move(args));
  } catch (const std::exception& e) {
    // Only the conversion's own message: the arguments now hold the machine key.
    co_return CallError(ErrorKind::Rejected, "bad arguments for " + name + ": " + chain_text(e));
  }
  try {
    auto call = kind == CallKind::Mutation ? client_->mutation(name, std::move(object))
                                           : client_->action(name, std::move(object));
    auto outcome = co_await with_timeout(std::move(call), limit_);
    // A timeout says only that no answer came in time, not that the function didn't run.
    if (!outcome) co_return CallError(ErrorKind::Transport, name + " timed out after " + short_duration(limit_));
    co_return classify(std::move(*outcome));
  } catch (const std::exception& e) {
    co_return CallError::transport(e);
  }
}

// Picks the largest unit that loses nothing, with minutes starting at two: 1500ms stays "1500ms",
// 60s is "60s", 90s is "90s", 120s is "2m" and 3600s is "1h". Hours are tested first, or 3600s
// would read "60m".
std::string short_duration(Duration d) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(d).count();
  if (ms % 1000 != 0 || ms == 0) return std::to_string(ms) + "ms";
  auto s = ms / 1000;
  if (s % 3600 == 0) return std::to_string(s / 3600) + "h";
  if (s % 60 == 0 && s >= 120) return std::to_string(s / 60) + "m";
  return std::to_string(s) + "s";
}

// Drops the fraction, so 15.7s reads "15s".
std::string seconds_text(Duration d) {
  if (d < 1s) return short_duration(d);
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

// Works on the front report until it is settled, so a retry holds back those behind it and keeps
// the order. While this is suspended other code may append to pending but must not remove from it,
// as the front is taken to be the same report after each wait.
awaitable<void> flush_pending(Caller& caller, std::deque<Report>& pending, Duration retry_delay) {
  while (!pending.empty()) {
    Report& front = pending.front();
    // Only a report with a reply can be withdrawn; one without is always attempted.
    if (front.reply && !front.reply->receiver_alive()) {
      kLog.debug("report withdrawn; skipping", {{"name", front.name}});
      pending.pop_front();
      continue;
    }
    CallResult result;
    if (front.reply && front.single_attempt) {
      // Races the call against the asker leaving; index 1 means the asker left first. Other
      // reports, once started, run to their end even if nobody waits any longer.
      auto outcome = co_await (caught(caller.call(front.name, front.args, front.kind)) || front.reply->receiver_gone());
      if (outcome.index() == 1) {
        kLog.debug("report withdrawn mid-call; moving on", {{"name", pending.front().name}});
        pending.pop_front();
        continue;
      }
      result = std::get<0>(std::move(outcome)).get();
    } else {
      // The arguments are copied into the call, so the report can be sent again.
      result = co_await caller.call(front.name, front.args, front.kind);
    }
    Report& report = pending.front();
    if (auto* value = std::get_if<json>(&result)) {
      if (report.reply) report.reply->send(std::move(*value));
      pending.pop_front();
      continue;
    }
    auto& error = std::get<CallError>(result);
    // Thrown before the report is popped or its tries are raised: it stays in front with its reply
    // open, ready for the next flush.
    if (error.kind() == ErrorKind::Transport) throw Error("delivering " + report.name, error);
    if (error.kind() == ErrorKind::Rejected) {
      kLog.warn("convex rejected a report; dropping it", {{"name", report.name}, {"error", error.message()}});
      if (report.reply) report.reply->send(Refused{ErrorKind::Rejected, error.message()});
      pending.pop_front();
      continue;
    }
    report.tries += 1;
    // Failures one and two are retried and the third drops the report, so it gets three calls that
    // end in a server error. A single_attempt report is dropped after its first.
    if (report.tries <= 2 && !report.single_attempt) {
      kLog.warn("convex function failed; retrying the report",
                {{"name", report.name}, {"error", error.message()}, {"attempt", std::to_string(report.tries)}});
      co_await sleep_for(retry_delay);
      continue;
    }
    kLog.warn("convex function kept failing; dropping the report",
              {{"name", report.name}, {"error", error.message()}, {"attempts", std::to_string(report.tries)}});
    if (report.reply) report.reply->send(Refused{ErrorKind::ServerError, error.message()});
    pending.pop_front();
  }
}

// Reads either an array, machine id then team id, or an object with named fields, where extra
// fields are ignored.
RegisterResult RegisterResult::read(const json& j) {
  RegisterResult r;
  if (j.is_array()) {
    if (j.size() != 2) throw Error("invalid length " + std::to_string(j.size()) + ", expected struct RegisterResult with 2 elements");
    if (!j[0].is_string() || !j[1].is_string()) throw Error("invalid type: expected a string");
    return {j[0].get<std::string>(), j[1].get<std::string>()};
  }
  if (!j.is_object()) throw Error("invalid type: " + std::string(j.type_name()) + ", expected struct RegisterResult");
  for (auto [key, field] : {std::pair{"machineId", &r.machine_id}, {"teamId", &r.team_id}}) {
    // Must come before the lookups below: indexing a const JSON object with a missing key is
    // undefined.
    if (!j.contains(key)) throw Error(std::string("missing field `") + key + "`");
    if (!j[key].is_string()) throw Error(std::string("invalid type: ") + j[key].type_name() + ", expected a string for `" + key + "`");
    *field = j[key].get<std::string>();
  }
  return r;
}

}  // namespace agent::control
