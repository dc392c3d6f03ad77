/*
 * Keeps this machine's lease at claimd in step with what the `want` channel asks for, and reports
 * on the `held` channel whether jobs may be claimed. run() is the loop that owns the lease id; it
 * goes through Client, which opens a new local socket connection per request and exchanges JSON,
 * one value per line. Lease::spawn() ties a handle to a running loop through the two channels.
 * `held` becomes true only after a grant or a confirmed heartbeat while the lease is wanted, and
 * goes back to false before a release is sent.
 */
#include "claim.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <system_error>

#include "Support/Subprocess.hpp"
#include "Support/AtomicFile.hpp"
#include "Support/Uuid.hpp"
#include "config.hpp"
#include "error.hpp"
#include "values.hpp"
#include "logging.hpp"

namespace agent::claim {
using nlohmann::json;
using nlohmann::ordered_json;
using stream = asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;

namespace {

const Log kLog("claim");

struct Line {
  explicit Line(asio::any_io_executor ex) : socket(ex) {}
  stream::socket socket;
  asio::streambuf buffer;
};

awaitable<std::unique_ptr<Line>> open(const ClaimConfig& config) {
  auto line = std::make_unique<Line>(co_await asio::this_coro::executor);
  try {
    // The path needs room for its closing null byte: with Linux's 108-byte sun_path, 107
    // characters are the longest that pass.
    if (config.socket.string().size() >= sizeof(sockaddr_un::sun_path))
      throw std::system_error(std::make_error_code(std::errc::filename_too_long));
    co_await line->socket.async_connect(stream::endpoint(config.socket.string()), use_awaitable);
    // A child process that inherited the socket would keep the connection open after this Line is
    // gone.
    support::closeOnExec(line->socket.native_handle());
  } catch (const std::exception& e) {
    throw Error("connecting to claimd at " + config.socket.string(), e);
  }
  co_return line;
}

awaitable<void> write_line(Line& line, const ordered_json& request) {
  // A named local, because asio::buffer only points at the text and it must outlive the write.
  // dump() escapes line feeds inside strings, so the request stays one line.
  std::string text = request.dump() + "\n";
  co_await asio::async_write(line.socket, asio::buffer(text), use_awaitable);
}

// Reads one answer. The read may fetch bytes past the line feed; only n are consumed, and the rest
// waits in line.buffer for the next call.
awaitable<json> next(Line& line) {
  boost::system::error_code ec;
  size_t n = co_await asio::async_read_until(line.socket, line.buffer, '\n', asio::redirect_error(use_awaitable, ec));
  std::string text;
  // An answer cut off from its line feed by the end of the connection is still parsed; an error
  // with nothing buffered counts as a closed connection.
  if (ec) {
    if (line.buffer.size() == 0) throw Error("claimd closed the connection");
    n = line.buffer.size();
  }
  text.assign(asio::buffers_begin(line.buffer.data()), asio::buffers_begin(line.buffer.data()) + n);
  line.buffer.consume(n);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  try {
    co_return values::parse_json(text);
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}

std::string text_at(const json& j, const char* a, const char* b) {
  if (!j.contains(a) || !j[a].is_object() || !j[a].contains(b) || !j[a][b].is_string()) return "?";
  return j[a][b].get<std::string>();
}

std::string type_of(const json& answer) {
  return answer.is_object() && answer.contains("type") && answer["type"].is_string() ? answer["type"].get<std::string>() : "";
}

}  // namespace

ordered_json Client::envelope(ordered_json request) const {
  request["display"] = config_.display;
  if (config_.token) request["token"] = *config_.token;
  return request;
}

ordered_json Client::take_request(bool wait) const {
  ordered_json r;
  r["op"] = "take";
  r["resource"] = config_.resource;
  r["reason"] = "trevik machine serving jobs";
  r["kind"] = "explicit";
  // Whole seconds, rounded down: 90.5 s is sent as 90.
  r["ttl_s"] = std::chrono::duration_cast<std::chrono::seconds>(config_.ttl).count();
  r["owner_key"] = config_.owner_key;
  r["wait"] = wait;
  return envelope(std::move(r));
}

// Returns the lease id, or nothing when a take that does not wait finds the resource busy or
// blocked. With `wait`, the connection stays open through "queued" answers until a grant, and no
// time limit is set here; run() abandons the wait when `want` changes.
awaitable<std::optional<std::string>> Client::take(bool wait) const {
  auto line = co_await open(config_);
  co_await write_line(*line, take_request(wait));
  bool logged = false;
  for (;;) {
    json answer = co_await next(*line);
    auto type = type_of(answer);
    if (type == "granted") {
      if (!answer.contains("lease") || !answer["lease"].is_object() || !answer["lease"].contains("id") ||
          !answer["lease"]["id"].is_string())
        throw Error("grant without an id");
      co_return answer["lease"]["id"].get<std::string>();
    }
    if (type == "queued") {
      // Later "queued" answers on this connection are not logged again.
      if (!logged)
        kLog.info("waiting for the lease before claiming jobs",
                  {{"resource", config_.resource}, {"holder", text_at(answer, "holder", "display")},
                   {"reason", text_at(answer, "holder", "reason")}});
      logged = true;
      continue;
    }
    if (!wait && type == "busy") co_return std::nullopt;
    if (!wait && type == "error" && answer.contains("code") && answer["code"] == "blocked") co_return std::nullopt;
    throw Error("claimd refused the take: " + answer.dump());
  }
}

awaitable<Answer> Client::call(const std::string& op, const std::string& lease) const {
  ordered_json request;
  request["op"] = op;
  request["lease"] = lease;
  request = envelope(std::move(request));
  // The coroutine reads its captures from the lambda object, so that object has a name and lives
  // until the await below is over. The time limit covers connecting, writing and reading together.
  auto exchange = [this, request]() -> awaitable<json> {
    auto line = co_await open(config_);
    co_await write_line(*line, request);
    co_return co_await next(*line);
  };
  auto answer = co_await with_timeout(exchange(), config_.answer_limit);
  if (!answer)
    throw Error("claimd didn't answer " + op + " within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(config_.answer_limit).count()) + "s");
  auto type = type_of(*answer);
  if (type == "ok") co_return Answer{true, ""};
  // These two codes mean the lease is not ours to use, which is an answer for the caller; other
  // replies throw and may be retried.
  if (type == "error" && answer->contains("code") && ((*answer)["code"] == "not_found" || (*answer)["code"] == "forbidden")) {
    // On a missing key operator[] adds a null, so is_string() is what turns a missing message into
    // an empty string.
    auto& m = (*answer)["message"];
    co_return Answer{false, answer->contains("message") && m.is_string() ? m.get<std::string>() : ""};
  }
  throw Error("claimd answered " + answer->dump());
}

// Sleeps, but wakes early when `want` changes. True only if changed() returned false, which tells
// run() to end.
awaitable<bool> pause(Duration delay, Want::Receiver& want) {
  auto outcome = co_await (sleep_for(delay) || want.changed());
  co_return outcome.index() == 1 && !std::get<1>(outcome);
}

// `wanted` has three states: true takes and keeps a lease, false releases it, and empty equals
// neither, so a lease already found is kept alive but not reported as held. `looked` records that
// claimd has been asked once whether a lease can be had without waiting.
awaitable<void> run(ClaimConfig config, Want::Receiver want, Held::Sender held) {
  Client client(config);
  std::optional<std::string> lease;
  bool looked = false;
  auto set_held = [&](bool v) { held.send_if_modified(v); };
  for (;;) {
    auto wanted = want.borrow_and_update();
    if (wanted == true && !lease) {
      set_held(false);
      // caught() turns a failure into a result: the || operator waits for one side to succeed, so
      // a plain exception would leave this waiting on `want` alone.
      auto outcome = co_await (caught(client.take(true)) || want.changed());
      if (outcome.index() == 1) {
        if (!std::get<1>(outcome)) co_return;
        continue;
      }
      auto& taken = std::get<0>(outcome);
      if (!taken.error) {
        looked = true;
        lease = *taken.value;
        kLog.info("holding the lease", {{"lease", *lease}, {"resource", config.resource}});
        set_held(true);
        continue;
      }
      kLog.warn("taking the lease failed; claiming no jobs", {{"error", chain_text(taken.error)}});
      if (co_await pause(config.retry, want)) co_return;
    } else if (wanted == false && lease) {
      set_held(false);
      auto released = co_await caught(client.call("release", *lease));
      // A refusal also counts as done, since the lease is no longer ours; only a failed call keeps
      // the id for another try.
      if (!released.error) {
        if (released.value->confirmed) kLog.info("released the lease", {{"lease", *lease}});
        lease.reset();
        continue;
      }
      kLog.warn("releasing the lease failed; retrying", {{"error", chain_text(released.error)}});
      if (co_await pause(config.retry, want)) co_return;
    } else if (lease) {
      bool is_held = held.borrow();
      // False was handled above, so `wanted` tests for a value here: a lease that is wanted but
      // unconfirmed is tried at the retry pace, the others at the heartbeat pace.
      Duration delay = is_held ? config.heartbeat : wanted ? config.retry : config.heartbeat;
      if (co_await pause(delay, want)) co_return;
      // The wish may have turned to false during the pause; going round again releases the lease
      // instead of renewing it.
      if (want.peek() == false) continue;
      try {
        auto answer = co_await client.call("heartbeat", *lease);
        // Read after the call, because the wish can change while claimd answers.
        bool wants = want.peek() == true;
        if (answer.confirmed) {
          if (wants && !held.borrow()) kLog.info("lease confirmed; claiming jobs", {{"lease", *lease}});
          set_held(wants);
        } else {
          kLog.warn("the lease is gone; taking it again", {{"lease", *lease}, {"why", answer.why}});
          lease.reset();
          set_held(false);
        }
      } catch (const std::exception& e) {
        kLog.warn("heartbeat failed; claiming no jobs until it works", {{"error", chain_text(e)}});
        // The id is kept, so a later heartbeat can confirm the same lease without a new take.
        set_held(false);
      }
    } else if (!looked) {
      set_held(false);
      auto found = co_await caught(client.take(false));
      if (!found.error) {
        // May be empty, when the resource is busy or blocked; `looked` then stops further looks
        // and the loop waits for a wish.
        lease = *found.value;
        looked = true;
        continue;
      }
      kLog.warn("looking for this machine's lease failed; retrying", {{"error", chain_text(found.error)}});
      if (co_await pause(config.retry, want)) co_return;
    } else {
      set_held(false);
      if (!co_await want.changed()) co_return;
    }
  }
}

// Makes both channels without starting run(): the caller gets the handle and the ends that run()
// would otherwise use. The wish starts empty and `held` starts false.
std::pair<Lease, Lease::Ends> Lease::manual() {
  auto want = std::make_shared<Want::Sender>(std::nullopt);
  Held::Sender held(false);
  auto held_receiver = held.subscribe();
  Lease::Ends ends{want->subscribe(), std::move(held)};
  return {Lease(want, held_receiver), std::move(ends)};
}

Lease Lease::spawn(asio::any_io_executor executor, ClaimConfig config) {
  auto [lease, ends] = manual();
  asio::co_spawn(executor, run(std::move(config), std::move(ends.want), std::move(ends.held)), asio::detached);
  return lease;
}

// Returns the key stored under the models folder, so that a restart sends claimd the same one. An
// unreadable or blank file leads to a new key.
std::string owner_key(const std::filesystem::path& models) {
  auto dir = models / ".trevik";
  auto file = dir / "claim-owner-key";
  try {
    auto text = config::trim(support::readFile(file));
    if (!text.empty()) return text;
  } catch (const std::exception&) {
  }
  std::string uuid = support::uuidV4();
  std::string key;
  // Dropping the four dashes turns a 36-character UUID into 32 digits.
  for (char c : uuid)
    if (c != '-') key += c;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw Error("creating " + dir.string(), std::system_error(ec));
  // Whole or not at all: a crash mid-write must not leave an empty key that a restart replaces.
  try {
    support::writeFileAtomically(file, key, 0600);
  } catch (const std::exception& e) {
    throw Error("writing " + file.string(), e);
  }
  return key;
}

}  // namespace agent::claim
