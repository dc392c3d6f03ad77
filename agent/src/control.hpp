#pragma once
// The agent's door to the backend: calls with the machine key and a time limit, the report
// channel the workers queue their calls on, and the delivery of pending reports.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "async.hpp"
#include "convex.hpp"
#include "values.hpp"

namespace agent::control {

using values::json;

enum class CallKind { Mutation, Action };
enum class ErrorKind { Rejected, ServerError, Transport };

// A call that gave no value. Its text form is complete and names no further cause.
class CallError : public std::exception {
 public:
  CallError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)), text_(make_text()) {}
  static CallError transport(const std::exception& error);
  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string make_text() const;
  ErrorKind kind_;
  std::string message_;
  std::string text_;
};

using CallResult = std::variant<json, CallError>;

// Why an asker's report gave no value; its text form is the message alone.
struct Refused {
  ErrorKind kind;
  std::string message;
};
using Answer = std::variant<json, Refused>;

// The one-shot reply channel between the session and one waiting asker.
struct ReplyState {
  std::optional<Answer> answer;
  bool sender_alive = true;
  bool receiver_alive = true;
  Signal signal;
};

class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplyState> s) : s_(std::move(s)) {}
  ReplySender(ReplySender&& o) noexcept : s_(std::move(o.s_)) {}
  ReplySender& operator=(ReplySender&& o) noexcept;
  ~ReplySender() { close(); }
  void send(Answer answer);
  bool receiver_alive() const { return s_ && s_->receiver_alive; }
  // Completes when the asker stops waiting.
  awaitable<void> receiver_gone() const;

 private:
  void close();
  std::shared_ptr<ReplyState> s_;
};

class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<ReplyState> s) : s_(std::move(s)) {}
  ReplyReceiver(ReplyReceiver&& o) noexcept : s_(std::move(o.s_)) {}
  ~ReplyReceiver();
  // Nullopt when the channel closed unanswered.
  awaitable<std::optional<Answer>> receive();

 private:
  std::shared_ptr<ReplyState> s_;
};

struct Report {
  std::optional<ReplySender> reply;
  std::string name;
  json args;
  uint32_t tries = 0;
  CallKind kind = CallKind::Mutation;
  bool single_attempt = false;

  static Report mutation(std::string name, json args);
  static Report action(std::string name, json args);
  static std::pair<Report, ReplyReceiver> with_reply(Report report);
};

// The bounded report channel: many senders, one receiver.
class ReportChannel {
 public:
  static constexpr size_t kCapacity = 64;
  size_t size() const { return queue_.size(); }
  bool closed() const { return closed_; }
  bool senders_gone() const { return senders_ == 0; }
  // False when the receiving end is gone; the report is dropped then.
  awaitable<bool> send(Report report);
  bool try_send(Report& report);
  // Nullopt when every sender is gone and the queue is empty.
  awaitable<std::optional<Report>> receive();
  // A report is waiting or the channel has ended; waiting takes nothing, so a select may drop
  // this wait without losing a report.
  bool ready() const { return !queue_.empty() || senders_ == 0 || closed_; }
  awaitable<void> wait_ready();
  // The next report without waiting: nullopt when none is queued.
  std::optional<Report> try_receive();
  // The receiving end goes away: queued reports are dropped, waiting senders wake.
  void close();

  size_t senders_ = 0;
  Signal changed_;

 private:
  std::deque<Report> queue_;
  bool closed_ = false;
};

struct Patience {
  Duration retry = 30s;
  Duration limit = 6h;
};

class Reporter {
 public:
  explicit Reporter(std::shared_ptr<ReportChannel> channel, Patience patience = {});
  awaitable<void> tell(Report report) const;
  bool try_tell(Report report) const;
  awaitable<Answer> ask_why(Report report) const;
  // A refusal comes back as its message text (thrown as agent::Error).
  awaitable<json> ask(Report report) const;
  // The value, or the last refusal's message (thrown as agent::Error).
  awaitable<json> ask_patiently(std::function<Report()> make) const;
  awaitable<void> tell_patiently(std::function<Report()> make) const;

 private:
  struct Token;
  std::shared_ptr<ReportChannel> channel_;
  std::shared_ptr<Token> token_;
  Patience patience_;
};

// The receiving end, owned by the agent; closing it is the agent shutting down.
class ReportReceiver {
 public:
  explicit ReportReceiver(std::shared_ptr<ReportChannel> channel) : channel_(std::move(channel)) {}
  ReportReceiver(ReportReceiver&&) = default;
  ~ReportReceiver() { if (channel_) channel_->close(); }
  ReportChannel& channel() { return *channel_; }

 private:
  std::shared_ptr<ReportChannel> channel_;
};

std::pair<Reporter, ReportReceiver> report_channel(Patience patience = {});

// What delivery needs of the backend.
class Caller {
 public:
  virtual ~Caller() = default;
  virtual awaitable<CallResult> call(const std::string& name, json args, CallKind kind) = 0;
};

CallResult classify(convex::FunctionResult raw);

class ConvexControl : public Caller {
 public:
  static awaitable<std::unique_ptr<ConvexControl>> connect_to(const std::string& url, const std::string& key,
                                                              Duration limit = 30s);
  ConvexControl(std::string key, std::shared_ptr<convex::Client> client, Duration limit = 30s)
      : key_(std::move(key)), client_(std::move(client)), limit_(limit) {}
  awaitable<CallResult> call_json(const std::string& name, json args, CallKind kind);
  awaitable<CallResult> mutation_json(const std::string& name, json args) {
    return call_json(name, std::move(args), CallKind::Mutation);
  }
  awaitable<CallResult> call(const std::string& name, json args, CallKind kind) override {
    return call_json(name, std::move(args), kind);
  }
  // The arguments with "key" set, as a backend object; throws agent::Error.
  values::Object with_key(json args) const;
  convex::Client& client() { return *client_; }
  Duration limit() const { return limit_; }

 private:
  std::string key_;
  std::shared_ptr<convex::Client> client_;
  Duration limit_;
};

// The duration's short form: "30s", "450ms", "2m".
std::string short_duration(Duration d);
// Whole seconds and "s" ("15s"); below a second the short form.
std::string seconds_text(Duration d);

// Delivers the pending queue in order; throws agent::Error ("delivering <name>") on a
// transport failure, leaving that report at the front.
awaitable<void> flush_pending(Caller& caller, std::deque<Report>& pending, Duration retry_delay = 1s);

struct RegisterResult {
  std::string machine_id;
  std::string team_id;
  // Throws agent::Error with the reader's text.
  static RegisterResult read(const json& j);
};

}  // namespace agent::control
