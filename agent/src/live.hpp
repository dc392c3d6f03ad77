#pragma once
// The live link: the agent's one WebSocket to the live service, where each running attempt's
// latest progress is published under its topic. Callers only change a last-value store and wake
// the link's task, which owns the socket, sends what changed, pings, and reconnects with back-off.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async.hpp"

namespace agent::live {

using Clock = std::chrono::steady_clock;

struct TokenEntry {
  std::string token;
  Clock::time_point expires;
  bool sent = false;
};

struct ValueEntry {
  nlohmann::ordered_json value;
  bool sent = false;
};

struct State {
  std::optional<std::string> url;
  std::map<std::string, TokenEntry> tokens;
  std::map<std::pair<std::string, std::string>, ValueEntry> values;
  std::vector<std::pair<std::string, std::string>> forgotten;

  void drop_expired(Clock::time_point now);
  // The auth, pub and del frames not yet sent on this connection, marked sent.
  std::vector<std::string> take_unsent();
  void mark_all_unsent();
};

// A wake-up that keeps one pending notice when nobody waits. Waiting takes nothing, so a select
// may drop the wait without losing the notice; `take` consumes it.
class Notify {
 public:
  void notify();
  bool take();
  awaitable<void> wait();

 private:
  bool pending_ = false;
  Signal signal_;
};

// Shortened only by tests.
struct Timing {
  Duration connect = 10s;
  Duration send = 10s;
  Duration ping = 10s;
  Duration check = 1s;
  Duration silence = 20s;
  Duration long_session = 30s;
  Duration backoff_unit = 1s;
  Duration backoff_cap = 10s;
};

// min(2^min(n, 8), cap) units plus the jitter; the jitter alone after a service restart.
Duration backoff(uint32_t failures, bool service_restart, Duration jitter, const Timing& timing = {});
// The sub-second part of the wall clock modulo 1000, as milliseconds.
Duration jitter();

class LiveLink {
 public:
  struct Shared {
    std::mutex lock;
    State state;
    Notify wake;
    std::atomic<bool> up{false};
    asio::any_io_executor ex;
    Timing timing;
  };

  static LiveLink spawn(asio::any_io_executor ex, Timing timing = {});

  void add_token(const std::string& url, const std::string& topic, const std::string& token, Duration ttl) const;
  void publish(const std::string& topic, const std::string& key, nlohmann::ordered_json value) const;
  void forget(const std::string& topic, const std::string& key) const;
  bool is_up() const { return shared_->up; }

 private:
  void wake() const;
  std::shared_ptr<Shared> shared_;
};

awaitable<void> run(std::shared_ptr<LiveLink::Shared> shared);

}  // namespace agent::live
