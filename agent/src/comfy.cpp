/*
 * Talks to the render backend over HTTP, covering job submission, queue state, results, file
 * transfer and the node catalogue. A client is built by make and then passed by value through the
 * with_ functions, after which its methods only read it. All requests start from request(), which
 * adds the base URL, the limit and the authorization header. The methods block, so coroutines run
 * them through run_blocking, as wait_info does. A job goes from submit to check, with queue_place
 * telling whether it still waits or runs.
 */
#include "comfy.hpp"

#include <algorithm>
#include <fstream>

#include "Support/AtomicFile.hpp"
#include "Support/Uuid.hpp"
#include "config.hpp"
#include "control.hpp"
#include "error.hpp"
#include "values.hpp"
#include "logging.hpp"

namespace agent::comfy {
using nlohmann::json;
namespace {
const Log kLog("comfy");

void require_success(const http::Response& res) {
  if (!res.success()) throw Error("HTTP status " + http::status_text(res.status));
}

// Gives null for a body that isn't JSON, so submit can still report the HTTP status and the raw
// text of such an answer.
ordered_json parse_or_null(const std::string& text) {
  try {
    return values::parse_ordered(text);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Queue entries are arrays with the prompt id in second place, as in [7, "<id>", ...]. Entries of
// another shape are passed over, and a missing list counts as not listing the prompt.
bool lists_prompt(const ordered_json& queue, const char* key, const std::string& prompt_id) {
  auto it = queue.is_object() ? queue.find(key) : queue.end();
  if (!queue.is_object() || it == queue.end() || !it->is_array()) return false;
  for (auto& entry : *it)
    if (entry.is_array() && entry.size() >= 2 && entry[1].is_string() && entry[1] == prompt_id) return true;
  return false;
}

}  // namespace

ComfyClient ComfyClient::make(std::string base) {
  ComfyClient c;
  while (!base.empty() && base.back() == '/') base.pop_back();
  c.base_ = std::move(base);
  if (c.base_.rfind("https://", 0) == 0) c.ws_base_ = "wss://" + c.base_.substr(8);
  else if (c.base_.rfind("http://", 0) == 0) c.ws_base_ = "ws://" + c.base_.substr(7);
  else c.ws_base_ = c.base_;
  return c;
}

// The flag changes more than the name: prompt_body asks for previews, version() reads version_file
// instead of asking the backend, and the memory calls take another route.
ComfyClient ComfyClient::with_velmora(ComfyClient client, std::filesystem::path version_file) {
  client.velmora_ = true;
  client.version_file_ = std::move(version_file);
  return client;
}

ComfyClient ComfyClient::with_server_token(ComfyClient client, std::optional<std::string> token) {
  if (!token) return client;
  for (unsigned char c : *token)
    if ((c < 0x20 && c != '\t') || c == 0x7f) throw Error("VELMORA_SERVER_TOKEN is not a valid HTTP credential");
  client.authorization_ = "Bearer " + *token;
  return client;
}

http::Request ComfyClient::request(std::string method, const std::string& path) const {
  http::Request r;
  r.method = std::move(method);
  r.url = base_ + path;
  // This is the client's general limit; view_stream replaces it on its own request.
  r.timeout = timeout;
  r.follow_redirects = true;
  if (authorization_) r.headers["Authorization"] = *authorization_;
  return r;
}

http::Response ComfyClient::get(const std::string& path) const { return http::send(request("GET", path)); }

http::Response ComfyClient::post_json(const std::string& path, const std::string& body) const {
  auto r = request("POST", path);
  r.headers["Content-Type"] = "application/json";
  r.body = body;
  return http::send(r);
}

std::string ComfyClient::prompt_id_for(const std::string& attempt_id) { return support::uuidV5(kPromptNamespace, attempt_id); }

ordered_json ComfyClient::prompt_body(ordered_json graph, const std::string& client_id, const std::string& prompt_id) const {
  ordered_json body;
  body["prompt"] = std::move(graph);
  body["client_id"] = client_id;
  body["prompt_id"] = prompt_id;
  if (velmora_) body["extra_data"] = {{"velmora_preview", true}};
  return body;
}

std::string ComfyClient::submit(ordered_json graph, const std::string& client_id, const std::string& prompt_id) const {
  http::Response res;
  try {
    res = post_json("/prompt", prompt_body(std::move(graph), client_id, prompt_id).dump());
  } catch (const std::exception& e) {
    // Without an answer nobody knows whether the backend queued the prompt, so answered is false
    // here and true in the other failures. A caller should look for the prompt id in the queue or
    // history before submitting again.
    throw SubmitError(Error("POST /prompt", e), false);
  }
  auto answer = parse_or_null(res.body);
  // Node errors are looked for before the status, so an answer that reports them counts as a
  // refusal even when its status is 2xx.
  if (auto errors = node_errors_text(answer, name())) throw SubmitError(Error(*errors), true);
  if (res.success()) {
    auto id = answer.is_object() ? answer.find("prompt_id") : answer.end();
    if (answer.is_object() && id != answer.end() && id->is_string()) return id->get<std::string>();
    throw SubmitError(Error("no prompt_id in the /prompt answer: " + answer.dump()), true);
  }
  // {"error": {"message": "bad graph"}} yields "bad graph". Any other shape, including a body that
  // isn't JSON, puts the whole body in the message.
  std::string message = res.body;
  auto pointer = ordered_json::json_pointer("/error/message");
  if (answer.contains(pointer) && answer[pointer].is_string()) message = answer[pointer].get<std::string>();
  throw SubmitError(Error(name() + " refused the graph (HTTP " + http::status_text(res.status) + "): " + message), true);
}

// The target is truncated before the request starts, so a failed download leaves an empty or
// partial file at path. The caller has to discard it when this throws.
void ComfyClient::view_to_file(const OutputFile& file, const std::filesystem::path& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw Error("creating " + path.string(), std::system_error(errno, std::generic_category()));
  view_stream(file, nullptr, [&out](const char* data, size_t n) {
    out.write(data, static_cast<std::streamsize>(n));
    if (!out) throw Error("writing the file failed");
  });
  // Closing flushes the last buffered bytes, so a full disk may only show up here. Without the
  // check after it, a cut-off file would pass as complete.
  out.close();
  if (!out) throw Error("writing " + path.string(), std::system_error(errno, std::generic_category()));
}

void ComfyClient::view_stream(const OutputFile& file, std::function<void(long, int64_t)> on_head,
                              std::function<void(const char*, size_t)> on_body) const {
  auto r = request("GET", "/view?filename=" + http::escape(file.filename) + "&subfolder=" + http::escape(file.subfolder) +
                              "&type=" + http::escape(file.kind));
  // Large videos can take far longer than the general limit allows, so this request gets half an
  // hour.
  r.timeout = std::chrono::seconds(1800);
  r.on_head = std::move(on_head);
  r.on_body = std::move(on_body);
  try {
    // The status is tested only after the request has ended; a caller that needs it earlier gets
    // it through on_head.
    require_success(http::send(r));
  } catch (const std::exception& e) {
    throw Error("GET /view " + file.filename, e);
  }
}

// This keeps the client's general limit and holds the whole body in memory, so it suits small
// files; large ones belong in view_to_file or view_stream.
std::string ComfyClient::view(const OutputFile& file) const {
  auto r = request("GET", "/view?filename=" + http::escape(file.filename) + "&subfolder=" + http::escape(file.subfolder) +
                              "&type=" + http::escape(file.kind));
  http::Response res;
  try {
    res = http::send(r);
    require_success(res);
  } catch (const std::exception& e) {
    throw Error("GET /view " + file.filename, e);
  }
  return std::move(res.body);
}

std::string ComfyClient::upload_image(const std::string& name, const std::filesystem::path& file) const {
  http::Response res;
  try {
    auto r = request("POST", "/upload/image");
    // With overwrite set, uploading the same name again replaces the stored file instead of adding
    // a renamed copy, so a repeated attempt leaves no duplicates.
    r.form = {{"image", "", name, file}, {"overwrite", "true", std::nullopt}, {"type", "input", std::nullopt}};
    res = http::send(r);
    require_success(res);
  } catch (const std::exception& e) {
    throw Error("POST /upload/image", e);
  }
  ordered_json answer;
  try {
    answer = values::parse_ordered(res.body);
  } catch (const std::exception& e) {
    throw Error("POST /upload/image answered without JSON", e);
  }
  // Graphs must refer to the name the backend reports. The requested name is returned only when
  // the answer doesn't give one.
  auto stored = answer.is_object() ? answer.find("name") : answer.end();
  if (answer.is_object() && stored != answer.end() && stored->is_string()) return stored->get<std::string>();
  return name;
}

// Both flags come from a single /queue answer, so they describe the same moment. A failed request
// or broken JSON throws rather than reading as "not queued".
QueuePlace ComfyClient::queue_place(const std::string& prompt_id) const {
  auto res = get("/queue");
  require_success(res);
  auto queue = values::parse_ordered(res.body);
  return {lists_prompt(queue, "queue_running", prompt_id), lists_prompt(queue, "queue_pending", prompt_id)};
}

bool ComfyClient::in_queue(const std::string& prompt_id) const {
  auto place = queue_place(prompt_id);
  return place.running || place.pending;
}

// The request names no prompt and stops whatever is running, which is why withdraw sends it only
// when the queue lists its own prompt as running.
void ComfyClient::interrupt() const { require_success(post_json("/interrupt", "{}")); }

void ComfyClient::withdraw(const std::string& prompt_id) const {
  auto place = queue_place(prompt_id);
  if (place.pending) require_success(post_json("/queue", ordered_json{{"delete", ordered_json::array({prompt_id})}}.dump()));
  if (place.running) interrupt();
}

Outcome ComfyClient::check(const std::string& prompt_id) const {
  http::Response res;
  try {
    res = get("/history/" + prompt_id);
    require_success(res);
  } catch (const std::exception& e) {
    throw Error("GET /history", e);
  }
  ordered_json answer;
  try {
    answer = values::parse_ordered(res.body);
  } catch (const std::exception& e) {
    throw Error("GET /history answered without JSON", e);
  }
  // The history is keyed by prompt id and has no entry until the job ends. An id the backend has
  // never seen therefore reads as Pending too; in_queue can tell the two apart.
  auto entry = answer.is_object() ? answer.find(prompt_id) : answer.end();
  if (!answer.is_object() || entry == answer.end()) return Pending{};
  return outcome_of(*entry, name());
}

std::vector<std::string> ComfyClient::object_info_classes() const {
  auto res = get("/object_info");
  if (!res.success()) throw Error("HTTP status " + std::to_string(res.status) + " for " + base_ + "/object_info");
  json body = values::parse_json(res.body);
  if (!body.is_object()) throw Error("invalid type: expected a map of node classes");
  std::vector<std::string> names;
  for (auto& [k, v] : body.items()) names.push_back(k);
  // Sorted, so the same set of classes gives the same list whatever order the backend sends.
  std::sort(names.begin(), names.end());
  return names;
}

std::string ComfyClient::version() const {
  // With a version file no request is made, and a file holding "1.4" gives "velmora 1.4". An
  // unreadable file throws and doesn't fall back to /system_stats.
  if (version_file_) {
    try {
      return "velmora " + config::trim(support::readFile(*version_file_));
    } catch (const std::exception& e) {
      throw Error("reading " + version_file_->string(), e);
    }
  }
  auto res = get("/system_stats");
  if (!res.success()) throw Error("HTTP status " + std::to_string(res.status) + " for " + base_ + "/system_stats");
  json body = values::parse_json(res.body);
  if (!body.is_object() || !body.contains("system") || !body["system"].is_object() ||
      !body["system"].contains("comfyui_version") || !body["system"]["comfyui_version"].is_string())
    throw Error("no system.comfyui_version in /system_stats");
  return body["system"]["comfyui_version"].get<std::string>();
}

// Has no limit of its own: it repeats until the class list arrives. The blocking work uses the
// copy in self, but the log line reads base_ and velmora_ from this object, so the client must
// outlive the coroutine.
awaitable<std::pair<std::vector<std::string>, std::string>> ComfyClient::wait_info(Duration interval,
                                                                                   Duration note_every) const {
  auto started = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> last_note;
  auto self = *this;
  for (;;) {
    auto fetch_classes = [self]() -> std::pair<std::vector<std::string>, std::string> {
      try {
        return {self.object_info_classes(), ""};
      } catch (const std::exception& e) {
        // An empty text marks success, so a failure whose message is empty has to be given a
        // placeholder.
        return {{}, chain_text(e).empty() ? "error" : chain_text(e)};
      }
    };
    auto attempt = co_await run_blocking(std::move(fetch_classes));
    if (attempt.second.empty()) {
      auto read_version = [self]() -> std::string {
        try {
          return self.version();
        } catch (const std::exception& e) {
          kLog.warn("couldn't read the ComfyUI version", {{"error", chain_text(e)}});
          // An unreadable version doesn't restart the wait, because the class list already shows
          // that the backend is up.
          return "unknown";
        }
      };
      auto version = co_await run_blocking(std::move(read_version));
      co_return std::pair{std::move(attempt.first), std::move(version)};
    }
    auto now = std::chrono::steady_clock::now();
    // The first failure is logged at once and later ones at most once per note_every. With the
    // defaults, a try every 2 s gives about one line in 30 s.
    if (!last_note || now - *last_note >= note_every) {
      kLog.info("waiting for the backend", {{"url", base_}, {"waited", control::seconds_text(now - started)},
                                            {"error", attempt.second}, {"backend", velmora_ ? "velmora" : "comfyui"}});
      last_note = now;
    }
    co_await sleep_for(interval);
  }
}

// Turns [["a.png", "b.png"], {"default": "a.png"}] into [[], {}], so the catalogue no longer
// changes with the files in the backend's input folder. Other options in the second element stay,
// and entries of an unexpected shape are left as they are.
void strip_input_files(json& catalogue) {
  static const std::pair<const char*, const char*> kInputs[] = {
      {"ReferenceImage", "image"}, {"FrameImage", "image"},      {"GuideImage", "image"},
      {"ReferenceAudio", "audio"}, {"GuideVideo", "video"}, {"InterpolateVideo", "video"}};
  if (!catalogue.is_object()) return;
  for (auto [cls, input] : kInputs) {
    // Classes the backend does not offer are left out rather than invented.
    auto c = catalogue.find(cls);
    if (c == catalogue.end() || !c->is_object()) continue;
    auto in = c->find("input");
    if (in == c->end() || !in->is_object()) continue;
    auto req = in->find("required");
    if (req == in->end() || !req->is_object()) continue;
    auto wanted = req->find(input);
    if (wanted == req->end() || !wanted->is_array() || wanted->empty()) continue;
    (*wanted)[0] = json::array();
    // The default names one of the files just dropped from the list, so it has to go as well.
    if (wanted->size() >= 2 && (*wanted)[1].is_object()) (*wanted)[1].erase("default");
  }
}

}  // namespace agent::comfy
