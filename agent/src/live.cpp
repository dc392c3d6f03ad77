/*
 * Keeps a store of tokens and latest values in step with a WebSocket service. The LiveLink methods
 * change the State under its lock and then wake the task; run waits until there is a URL with an
 * unexpired token, connects, and hands the socket to session. There a detached reader reports
 * through an Inbox while the loop sends unsent frames, pings and checks for silence. When a
 * session ends, run waits out a back-off and starts over, with the whole store marked unsent so
 * that the new connection gets it all.
 */
#include "live.hpp"

#include "Support/Text.hpp"
#include "error.hpp"
#include "logging.hpp"
#include "web_socket.hpp"

namespace agent::live {
using nlohmann::ordered_json;
using namespace asio::experimental::awaitable_operators;
namespace {

const Log kLog("live");
constexpr uint16_t kServiceRestart = 1012;

struct Address {
  bool tls = false;
  std::string host, port, target;
};

Address parse_address(const std::string& url) {
  Address a;
  auto sep = url.find("://");
  if (sep == std::string::npos) throw Error("not a WebSocket URL");
  auto scheme = support::toLower(url.substr(0, sep));
  // The http schemes are taken as aliases: https means TLS like wss, http means none like ws.
  if (scheme == "wss" || scheme == "https") a.tls = true;
  else if (scheme != "ws" && scheme != "http") throw Error("not a WebSocket URL");
  auto rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  a.target = end == std::string::npos ? "/" : rest.substr(end);
  // A query straight after the host still needs a path, and a fragment is not sent: "?x=1#y"
  // becomes "/?x=1".
  if (a.target[0] != '/') a.target = "/" + a.target;
  if (auto hash = a.target.find('#'); hash != std::string::npos) a.target.erase(hash);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  auto colon = authority.rfind(':');
  // A colon with a "]" after it lies inside a bracketed IPv6 literal and does not start a port.
  // The brackets themselves come off further down.
  if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    a.host = authority.substr(0, colon);
    a.port = authority.substr(colon + 1);
  }
  else a.host = authority;
  if (a.port.empty()) a.port = a.tls ? "443" : "80";
  if (a.host.size() > 1 && a.host.front() == '[') a.host = a.host.substr(1, a.host.size() - 2);
  if (a.host.empty()) throw Error("not a WebSocket URL");
  return a;
}

// A plain WebSocket handshake to the URL, unchanged, within `limit`.
awaitable<std::shared_ptr<WebSocket>> connect(const std::string& url, Duration limit, std::shared_ptr<Clock::time_point> heard) {
  auto a = parse_address(url);
  WebSocket::Options options;
  options.limit = limit;
  // The link keeps time itself: pings every 10 s and the 20 s silence rule.
  options.on_control = [heard] { *heard = Clock::now(); };
  co_return co_await WebSocket::connect(a.host, a.port, a.target, a.tls, std::move(options));
}

// Runs a write or ping; past `limit` the socket is shut, which fails it. False on failure.
awaitable<bool> guarded(std::shared_ptr<WebSocket> socket, Duration limit, bool ping, std::string text = {}) {
  asio::steady_timer guard(co_await asio::this_coro::executor, limit);
  // Cancelling the timer runs this handler with an error code, so the socket is shut only when the
  // limit really passed. The handler holds its own reference to the socket.
  guard.async_wait([socket](boost::system::error_code ec) {
    if (!ec) socket->shut();
  });
  bool ok = true;
  try {
    if (ping) co_await socket->ping();
    else co_await socket->write(text);
  } catch (const std::exception&) {
    ok = false;
  }
  guard.cancel();
  co_return ok;
}

// What the reader saw; `ended` once the stream failed, closed or was refused.
struct Inbox {
  std::shared_ptr<Clock::time_point> heard = std::make_shared<Clock::time_point>(Clock::now());
  bool ended = false;
  bool service_restart = false;
  Signal changed;
};

awaitable<void> read_frames(std::shared_ptr<WebSocket> socket, std::shared_ptr<Inbox> inbox) {
  try {
    for (;;) {
      auto frame = co_await socket->read();
      *inbox->heard = Clock::now();
      // Any frame counts as a sign of life, but only text ones are parsed; text that is not JSON
      // is skipped without ending the connection.
      if (!frame.text) continue;
      ordered_json j;
      try {
        j = ordered_json::parse(frame.data);
      } catch (const std::exception&) {
        continue;
      }
      if (j.is_object() && j.contains("op") && j["op"] == "err") {
        kLog.warn("the live service refused something; reconnecting", {{"frame", frame.data}});
        break;
      }
    }
  } catch (const boost::system::system_error& e) {
    // Only a proper close with this code counts as a restart notice; any other end leaves the flag
    // false and gets the normal back-off.
    if (WebSocket::closed(e.code())) inbox->service_restart = socket->close_code() == kServiceRestart;
  } catch (const std::exception&) {
  }
  inbox->ended = true;
  inbox->changed.notify_all();
}

awaitable<void> sleep_until(Clock::time_point when) {
  asio::steady_timer t(co_await asio::this_coro::executor, when);
  co_await t.async_wait(use_awaitable);
}

// One open connection; answers whether it ended on the service's restart notice.
awaitable<bool> session(std::shared_ptr<LiveLink::Shared> shared, std::shared_ptr<WebSocket> socket,
                        std::shared_ptr<Inbox> inbox) {
  const auto& timing = shared->timing;
  shared->up = true;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, read_frames(socket, inbox), asio::detached);
  // Both times start as already due, so the first pass pings and checks at once. The silence clock
  // is reset too, so that time spent connecting does not count, and the notice makes the first
  // pass send the store that run marked unsent.
  auto next_ping = Clock::now(), next_check = Clock::now();
  *inbox->heard = Clock::now();
  shared->wake.notify();
  for (;;) {
    // Tried in a random order each time, so that none starves the others.
    size_t first = random_index(4);
    for (size_t i = 0; i < 4; ++i) {
      switch ((first + i) % 4) {
        case 0:
          if (shared->wake.take()) {
            std::vector<std::string> batch;
            {
              // The lock covers only the copying out: the writes below suspend the coroutine, and
              // callers on other threads need the mutex meanwhile.
              std::lock_guard g(shared->lock);
              batch = shared->state.take_unsent();
            }
            for (auto& text : batch)
              if (!co_await guarded(socket, timing.send, false, text)) co_return false;
          }
          break;
        case 1:
          if (Clock::now() >= next_ping) {
            if (!co_await guarded(socket, timing.send, true)) co_return false;
            next_ping = Clock::now() + timing.ping;
          }
          break;
        case 2:
          if (Clock::now() >= next_check) {
            if (Clock::now() - *inbox->heard >= timing.silence) {
              kLog.info("the live service went silent; reconnecting");
              co_return false;
            }
            std::lock_guard g(shared->lock);
            shared->state.drop_expired(Clock::now());
            // Without a token left there is nothing to stay connected for; run then waits for a
            // wake-up instead of connecting.
            if (shared->state.tokens.empty()) co_return false;
            next_check = Clock::now() + timing.check;
          }
          break;
        default:
          if (inbox->ended) co_return inbox->service_restart;
      }
    }
    // Whichever finishes first cancels the others. The wait lasts at most until the next ping or
    // check, and the loop then looks at all four cases again.
    co_await (shared->wake.wait() || inbox->changed.wait() || sleep_until(std::min(next_ping, next_check)));
  }
}

}  // namespace

void State::drop_expired(Clock::time_point now) {
  for (auto it = tokens.begin(); it != tokens.end();) it = it->second.expires <= now ? tokens.erase(it) : std::next(it);
}

// Call with the lock held. Tokens come out before values, so that a topic's auth frame reaches the
// service ahead of what is published under it.
std::vector<std::string> State::take_unsent() {
  std::vector<std::string> out;
  for (auto& [topic, t] : tokens) {
    if (t.sent) continue;
    t.sent = true;
    ordered_json m;
    m["op"] = "auth";
    m["token"] = t.token;
    out.push_back(m.dump());
  }
  for (auto& [pair, v] : values) {
    if (v.sent) continue;
    v.sent = true;
    ordered_json m;
    m["op"] = "pub";
    m["topic"] = pair.first;
    m["key"] = pair.second;
    m["value"] = v.value;
    out.push_back(m.dump());
  }
  for (auto& [topic, key] : forgotten) {
    ordered_json m;
    m["op"] = "del";
    m["topic"] = topic;
    m["key"] = key;
    out.push_back(m.dump());
  }
  forgotten.clear();
  return out;
}

void State::mark_all_unsent() {
  for (auto& [k, t] : tokens) t.sent = false;
  for (auto& [k, v] : values) v.sent = false;
  // Pending deletions are not carried over to a new connection; their values have already left the
  // store, so they are not published again.
  forgotten.clear();
}

void Notify::notify() {
  // Set before signalling, so that a woken waiter finds the notice. Nothing here locks, which is
  // why wake() hands the call to the link's executor.
  pending_ = true;
  signal_.notify_all();
}

bool Notify::take() {
  bool was = pending_;
  pending_ = false;
  return was;
}

awaitable<void> Notify::wait() {
  while (!pending_) co_await signal_.wait();
}

Duration backoff(uint32_t failures, bool service_restart, Duration jitter, const Timing& timing) {
  if (service_restart) return jitter;
  // With the default timing, 0 failures give 1 s, 3 give 8 s, and 4 give 16 s, cut to 10 s; a
  // jitter of 250 ms makes that 10.25 s. Capping the exponent keeps the shift in range however
  // large the count grows.
  auto step = timing.backoff_unit * (uint64_t{1} << std::min<uint32_t>(failures, 8));
  return std::min<Duration>(step, timing.backoff_cap) + jitter;
}

Duration jitter() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (ns < 0) return Duration::zero();
  // A clock reading that ends in 123456789 ns gives 789 ms; the result lies between 0 and 999 ms.
  return std::chrono::milliseconds((ns % 1000000000) % 1000);
}

LiveLink LiveLink::spawn(asio::any_io_executor ex, Timing timing) {
  LiveLink link;
  link.shared_ = std::make_shared<Shared>();
  link.shared_->ex = ex;
  link.shared_->timing = timing;
  // run has no return and holds its own reference to Shared, so the task does not end when the
  // LiveLink handles are gone.
  asio::co_spawn(ex, run(link.shared_), asio::detached);
  return link;
}

void LiveLink::wake() const {
  // The wake-up belongs to the link's executor; callers on other threads hand it over.
  auto shared = shared_;
  asio::dispatch(shared->ex, [shared] { shared->wake.notify(); });
}

void LiveLink::add_token(const std::string& url, const std::string& topic, const std::string& token, Duration ttl) const {
  auto now = Clock::now();
  // Adding a huge ttl to now would overflow, so one that reaches past the clock's range is held at
  // its last time point. The new url counts from the next connection on; an open session does not
  // look at it.
  auto room = Clock::time_point::max() - now;
  auto expires = ttl >= room ? Clock::time_point::max() : now + ttl;
  {
    std::lock_guard g(shared_->lock);
    shared_->state.url = url;
    shared_->state.tokens[topic] = TokenEntry{token, expires, false};
  }
  wake();
}

void LiveLink::publish(const std::string& topic, const std::string& key, ordered_json value) const {
  {
    std::lock_guard g(shared_->lock);
    // Replaces the entry whole: values 10, 11 and 12 published before the link's task gets to run
    // go out as one frame with 12.
    shared_->state.values[{topic, key}] = ValueEntry{std::move(value), false};
  }
  wake();
}

void LiveLink::forget(const std::string& topic, const std::string& key) const {
  {
    std::lock_guard g(shared_->lock);
    auto& s = shared_->state;
    s.values.erase({topic, key});
    s.forgotten.emplace_back(topic, key);
    // The last token stays until it expires, so the connection is there for the next attempt.
    if (s.tokens.size() >= 2) s.tokens.erase(topic);
  }
  wake();
}

awaitable<void> run(std::shared_ptr<LiveLink::Shared> shared) {
  const auto& timing = shared->timing;
  uint32_t failures = 0;
  for (;;) {
    std::optional<std::string> url;
    {
      std::lock_guard g(shared->lock);
      shared->state.drop_expired(Clock::now());
      if (!shared->state.tokens.empty() && shared->state.url) {
        shared->state.mark_all_unsent();
        url = shared->state.url;
      }
    }
    if (!url) {
      // A change made since the lock was released has left its notice pending, so this returns at
      // once instead of missing it.
      co_await shared->wake.wait();
      shared->wake.take();
      continue;
    }
    bool restart = false;
    // A fresh inbox for each try, so that a reader left over from the last socket cannot mark the
    // new session as ended.
    auto inbox = std::make_shared<Inbox>();
    std::shared_ptr<WebSocket> socket;
    try {
      socket = co_await connect(*url, timing.connect, inbox->heard);
    } catch (const boost::system::system_error& e) {
      if (WebSocket::timed_out(e.code())) kLog.debug("connecting to the live service timed out");
      else kLog.debug("couldn't reach the live service", {{"error", e.what()}});
    } catch (const std::exception& e) {
      kLog.debug("couldn't reach the live service", {{"error", chain_text(e)}});
    }
    if (socket) {
      auto started = Clock::now();
      restart = co_await session(shared, socket, inbox);
      // Also fails a read the detached reader is still waiting in, which lets it finish.
      socket->shut();
      shared->up = false;
      // Only a session that lasted resets the count; one dropped soon after connecting adds to it,
      // so the delays keep growing. The delay is taken before the count goes up, so the first one
      // uses 0.
      if (Clock::now() - started >= timing.long_session) failures = 0;
    }
    auto delay = backoff(failures, restart, jitter(), timing);
    if (failures < UINT32_MAX) ++failures;
    co_await sleep_for(delay);
  }
}

}  // namespace agent::live
