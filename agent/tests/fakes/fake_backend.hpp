#pragma once
// A backend on loopback that speaks the sync protocol over WebSocket (Connect, ModifyQuerySet,
// Mutation, Action; Transition, MutationResponse, ActionResponse) and answers plain HTTP
// requests, among them POST /api/query. Functions and queries are scripted per test.
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fakes {

using json = nlohmann::json;

struct Reply {
  enum class Kind { Value, Error, AppError, Silence, Drop } kind = Kind::Value;
  json value;            // the value (wire JSON) or the application error's data
  std::string message;
  std::chrono::milliseconds delay{0};
  static Reply of(json v) { return {Kind::Value, std::move(v), "", {}}; }
  static Reply error(std::string m) { return {Kind::Error, nullptr, std::move(m), {}}; }
  static Reply app_error(std::string m, json data) { return {Kind::AppError, std::move(data), std::move(m), {}}; }
  static Reply silence() { return {Kind::Silence, nullptr, "", {}}; }
  static Reply drop() { return {Kind::Drop, nullptr, "", {}}; }
};

struct Call {
  std::string type;  // "Mutation", "Action", "Query", "HttpQuery"
  std::string path;
  json args;         // the first argument object, as sent on the wire
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::map<std::string, std::string> headers = {};  // further response headers, such as Location
};

// A plain HTTP request as the fake received it.
struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class FakeBackend {
 public:
  FakeBackend();
  ~FakeBackend();
  std::string url() const;  // "http://127.0.0.1:<port>"
  int port() const;

  // Answers functions by path; unscripted functions answer null.
  void on_function(std::function<Reply(const Call&)> script);
  // Plain HTTP routes other than the sync socket.
  void on_http(std::function<HttpResponse(const std::string& method, const std::string& target, const std::string& body)> h);
  // The current value of a query (wire JSON), pushed to every subscriber.
  void set_query(const std::string& path, json value);
  void fail_query(const std::string& path, const std::string& message);
  // A text frame to every connection as it stands, for messages no script can form.
  void send_raw(std::string text);
  // Queries that answer only once set (no result is pushed at subscription before then).
  void hold_queries(bool hold);
  // Closes every connection.
  void drop_connections();

  std::vector<HttpRequest> http_requests() const;
  std::vector<Call> calls() const;
  std::vector<Call> calls_to(const std::string& path) const;
  std::vector<json> connects() const;
  size_t connections() const;
  // Polls until pred holds or the time passes.
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace fakes
