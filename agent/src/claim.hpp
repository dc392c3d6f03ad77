#pragma once
// The machine lease held from the local lease daemon over its Unix socket (JSON lines).
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "async.hpp"

namespace agent::claim {

struct ClaimConfig {
  std::filesystem::path socket;
  std::string resource = "spark";
  std::string display = "trevik-agent";
  std::string owner_key;
  std::optional<std::string> token;
  Duration ttl = 120s;
  Duration heartbeat = 30s;
  Duration retry = 5s;
  Duration answer_limit = 10s;
};

// The daemon's answer to a heartbeat or a release.
struct Answer {
  bool confirmed = true;
  std::string why;  // the reason when the lease is gone
};

using Want = Watch<std::optional<bool>>;
using Held = Watch<bool>;

class Lease {
 public:
  struct Ends {
    Want::Receiver want;
    Held::Sender held;
  };
  static Lease spawn(asio::any_io_executor executor, ClaimConfig config);
  // The handle and the task's ends, without a task.
  static std::pair<Lease, Ends> manual();
  bool held() const { return held_.peek(); }
  // Wakes the lease task only when the value changes.
  void want(bool value) const { want_->send_if_modified(value); }
  std::optional<bool> wanted() const { return want_->borrow(); }
  Held::Receiver held_receiver() const { return held_; }

 private:
  Lease(std::shared_ptr<Want::Sender> want, Held::Receiver held) : want_(std::move(want)), held_(std::move(held)) {}
  std::shared_ptr<Want::Sender> want_;
  Held::Receiver held_;
};

class Client {
 public:
  explicit Client(const ClaimConfig& config) : config_(config) {}
  // The lease id, none when a look-up found no lease; throws agent::Error.
  awaitable<std::optional<std::string>> take(bool wait) const;
  awaitable<Answer> call(const std::string& op, const std::string& lease) const;
  nlohmann::ordered_json envelope(nlohmann::ordered_json request) const;
  nlohmann::ordered_json take_request(bool wait) const;

 private:
  const ClaimConfig& config_;
};

// Waits for the delay or a change of want; true when the want's senders are all gone.
awaitable<bool> pause(Duration delay, Want::Receiver& want);
awaitable<void> run(ClaimConfig config, Want::Receiver want, Held::Sender held);

// Reads or creates <models>/.trevik/claim-owner-key (32 hex digits, mode 0600).
std::string owner_key(const std::filesystem::path& models);

}  // namespace agent::claim
