#include "manual.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <system_error>

#include "config.hpp"
#include "error.hpp"
#include "values.hpp"
#include "http.hpp"

namespace agent::manual {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

// The deployment manual mode asks when TREVIK_CONVEX_URL is unset.
constexpr const char* kDefaultDeployment = "https://trevik.convex.cloud";

void create(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error("creating " + dir.string(), std::system_error(ec));
}

std::optional<std::string> raw_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v || config::trim(v).empty()) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string mode_name(Mode mode) { return mode == Mode::ComfyUI ? "ComfyUI" : "Velmora"; }

std::optional<Mode> mode(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty()) return std::nullopt;
  if (args[0] == "comfyui") return Mode::ComfyUI;
  if (args[0] == "velmora") return Mode::Velmora;
  throw Error("unknown command " + quoted(args[0]) +
              ": run with no arguments for the trevik agent, or `comfyui` or `velmora` for manual use");
}

fs::path models_dir() {
  auto v = config::read_var("TREVIK_MODELS_DIR");
  return v ? fs::path(*v) : fs::path("/workspace/models");
}

std::vector<std::string> family_names(const std::optional<std::string>& value) {
  std::vector<std::string> out;
  if (!value) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = value->find(',', start);
    auto name = config::trim(value->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!name.empty()) out.push_back(name);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

void prepare(Mode mode, const fs::path& models, const fs::path& workspace) {
  create(models);
  if (mode == Mode::Velmora) return create(workspace);
  throw Error("manual ComfyUI preparation is not available in this build");
}

Plan plan(Mode mode, const fs::path& models, const fs::path& workspace) {
  Plan p;
  if (mode == Mode::Velmora) {
    p.program = "/opt/velmora/bin/velmora-start";
    p.env["VELMORA_MODELS"] = models.string();
    p.env["VELMORA_SERVER_DATA"] = workspace.string();
    p.env["VELMORA_DOWNLOAD_MODELS"] = raw_var("VELMORA_DOWNLOAD_MODELS").value_or("off");
    return p;
  }
  auto ws = workspace.string();
  p.program = "python";
  p.args = {"main.py", "--listen", "0.0.0.0", "--port", "8188", "--disable-auto-launch", "--extra-model-paths-config",
            ws + "/extra_model_paths.yaml", "--input-directory", ws + "/input", "--output-directory", ws + "/output",
            "--user-directory", ws + "/user"};
  p.dir = fs::path(raw_var("COMFYUI_DIR").value_or("/opt/ComfyUI"));
  return p;
}

json catalog(const std::string& base_url) {
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string address = base + "/api/query";
  http::Request r;
  r.method = "POST";
  r.url = address;
  r.headers["Content-Type"] = "application/json";
  r.body = R"({"path":"trevik/catalog:families","args":{},"format":"json"})";
  http::Response res;
  try {
    res = http::send(r);
    if (res.status >= 400) throw Error("HTTP status " + std::to_string(res.status));
  } catch (const std::exception& e) {
    throw Error("asking " + address + " for trevik's families", e);
  }
  json reply;
  try {
    reply = values::parse_json(res.body);
  } catch (const std::exception& e) {
    throw Error("reading trevik's families", Error(e.what()));
  }
  if (!reply.is_object() || reply.value("status", json()) != "success" || !reply.contains("value"))
    throw Error("trevik's catalog answered " + (reply.is_object() && reply.contains("status") && reply["status"].is_string() ? reply["status"].get<std::string>() : "") + ": " +
                (reply.is_object() && reply.contains("errorMessage") && reply["errorMessage"].is_string() ? reply["errorMessage"].get<std::string>() : ""));
  return reply["value"];
}

void run(Mode mode) {
  auto models = models_dir();
  fs::path workspace = mode == Mode::ComfyUI ? "/workspace/comfyui" : "/workspace/velmora";
  prepare(mode, models, workspace);
  auto p = plan(mode, models, workspace);
  std::string args;
  for (size_t i = 0; i < p.args.size(); ++i) args += (i ? " " : "") + p.args[i];
  std::cerr << "trevik-agent: manual " << mode_name(mode) << ", models in " << models.string()
            << ", no trevik connection; running " << p.program << " " << args << "\n" << std::flush;
  for (auto& [k, v] : p.env) ::setenv(k.c_str(), v.c_str(), 1);
  if (p.dir && ::chdir(p.dir->c_str()) != 0)
    throw Error("running " + p.program, std::system_error(errno, std::generic_category()));
  std::vector<char*> argv{const_cast<char*>(p.program.c_str())};
  for (auto& a : p.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execvp(p.program.c_str(), argv.data());
  throw Error("running " + p.program, std::system_error(errno, std::generic_category()));
}

}  // namespace agent::manual
