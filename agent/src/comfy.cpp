#include "comfy.hpp"

#include <algorithm>

#include "Support/AtomicFile.hpp"
#include "config.hpp"
#include "error.hpp"
#include "logging.hpp"

namespace agent::comfy {
using nlohmann::json;
namespace {
const Log kLog("comfy");

std::string seconds_text(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1fs", ms / 1000.0);
  return buf;
}
}  // namespace

ComfyClient ComfyClient::make(std::string base) {
  ComfyClient c;
  if (!base.empty() && base.back() == '/') base.pop_back();
  c.base_ = std::move(base);
  return c;
}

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

http::Response ComfyClient::get(const std::string& path) const {
  http::Request r;
  r.url = base_ + path;
  r.timeout = timeout;
  if (authorization_) r.headers["Authorization"] = *authorization_;
  return http::send(r);
}

std::vector<std::string> ComfyClient::object_info_classes() const {
  auto res = get("/object_info");
  if (!res.success()) throw Error("HTTP status " + std::to_string(res.status) + " for " + base_ + "/object_info");
  json body = json::parse(res.body);
  if (!body.is_object()) throw Error("invalid type: expected a map of node classes");
  std::vector<std::string> names;
  for (auto& [k, v] : body.items()) names.push_back(k);
  std::sort(names.begin(), names.end());
  return names;
}

std::string ComfyClient::version() const {
  if (version_file_) {
    try {
      return "velmora " + config::trim(support::readFile(*version_file_));
    } catch (const std::exception& e) {
      throw Error("reading " + version_file_->string(), e);
    }
  }
  auto res = get("/system_stats");
  if (!res.success()) throw Error("HTTP status " + std::to_string(res.status) + " for " + base_ + "/system_stats");
  json body = json::parse(res.body);
  if (!body.is_object() || !body.contains("system") || !body["system"].is_object() ||
      !body["system"].contains("comfyui_version") || !body["system"]["comfyui_version"].is_string())
    throw Error("no system.comfyui_version in /system_stats");
  return body["system"]["comfyui_version"].get<std::string>();
}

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
          return "unknown";
        }
      };
      auto version = co_await run_blocking(std::move(read_version));
      co_return std::pair{std::move(attempt.first), std::move(version)};
    }
    auto now = std::chrono::steady_clock::now();
    if (!last_note || now - *last_note >= note_every) {
      kLog.info("waiting for the backend", {{"url", base_}, {"waited", seconds_text(now - started)},
                                            {"error", attempt.second}, {"backend", velmora_ ? "velmora" : "comfyui"}});
      last_note = now;
    }
    co_await sleep_for(interval);
  }
}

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
    if (wanted->size() >= 2 && (*wanted)[1].is_object()) (*wanted)[1].erase("default");
  }
}

}  // namespace agent::comfy
