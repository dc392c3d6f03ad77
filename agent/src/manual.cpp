/*
 * Starts ComfyUI or Velmora by hand, without connecting the agent. run() prepares the folders, for
 * ComfyUI fetches the model files of the families asked for, and finally replaces this process
 * with the chosen program. The files come from a catalogue query whose answer is read strictly,
 * expanded to a list without duplicates and checked for unsafe paths before the first download.
 * Each file lands in a staging folder and is then renamed into the models folder. Failures are
 * thrown as Error with the step that failed as context.
 */
#include "manual.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <system_error>

#include "Support/Subprocess.hpp"
#include "config.hpp"
#include "error.hpp"
#include "http.hpp"
#include "present.hpp"
#include "strict_json.hpp"
#include "supervisor.hpp"
#include "sysinfo.hpp"
#include "values.hpp"

#ifndef TREVIK_DEFAULT_CONVEX_URL
#error "TREVIK_DEFAULT_CONVEX_URL is set by the build (agent/CMakeLists.txt)"
#endif

namespace agent::manual {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

void create(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error("creating " + dir.string(), std::system_error(ec));
}

// A blank value counts as unset, but one with content is returned untrimmed.
std::optional<std::string> raw_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v || config::trim(v).empty()) return std::nullopt;
  return std::string(v);
}

// Progress goes to standard error, which keeps it out of standard output.
void say(const std::string& line) { std::cerr << "trevik-agent: " << line << "\n" << std::flush; }

std::string joined(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

FamilyFile read_file(const json& j) {
  // The indexes below follow the order of this name list, so a change to one needs the same change
  // in the other. The other readers here work the same way.
  strict_json::Fields f(j, "struct FamilyFile", {"repo", "remote", "local"});
  return {strict_json::read_text(f.required(0)), strict_json::read_text(f.required(1)),
          strict_json::read_text(f.required(2))};
}

Family read_family(const json& j) {
  strict_json::Fields f(j, "struct Family", {"name", "files", "fetchesWith", "alsoFetches"});
  Family family;
  family.name = strict_json::read_text(f.required(0));
  family.files = strict_json::read_list<FamilyFile>(f.required(1), read_file);
  // An absent member and a null one both leave the field unset, at this level and for the member
  // inside.
  if (auto* with = f.get(2); with && !with->is_null()) {
    strict_json::Fields w(*with, "struct FetchesWith", {"comfyui"});
    if (auto* comfy = w.get(0); comfy && !comfy->is_null()) family.fetches_with_comfyui = strict_json::read_text(*comfy);
  }
  if (auto* also = f.get(3)) family.also_fetches = strict_json::read_texts(*also);
  return family;
}

struct Reply {
  std::string status;
  // Stays unset when the answer has no value, which catalog() refuses, unlike an empty list.
  std::optional<std::vector<Family>> value;
  std::string error_message;
};

Reply read_reply(const std::string& body) {
  auto j = values::parse_json(body);
  strict_json::Fields f(j, "struct Reply", {"status", "value", "errorMessage"});
  Reply reply;
  reply.status = strict_json::read_text(f.required(0));
  if (auto* v = f.get(1); v && !v->is_null()) reply.value = strict_json::read_list<Family>(*v, read_family);
  if (auto* m = f.get(2); m && !m->is_null()) reply.error_message = strict_json::read_text(*m);
  return reply;
}

// A catalogue path the agent may join to the models root: safe, and never into the agent's own
// dot folders there.
void check_path(const std::string& path, bool local) {
  if (!present::safe_relative(path) || (local && path[0] == '.'))
    throw Error("trevik's catalog lists an unsafe path " + quoted(path) + "; refusing it");
}

// The pointer refers into the given list and is valid while that list is unchanged. With duplicate
// names the first entry wins.
const Family* find(const std::vector<Family>& families, const std::string& name) {
  for (auto& f : families)
    if (f.name == name) return &f;
  return nullptr;
}

[[noreturn]] void exec_plan(const Plan& p) {
  // Set before execvp, which hands the current environment to the new program and also searches
  // its PATH. An existing value is overwritten.
  for (auto& [k, v] : p.env) ::setenv(k.c_str(), v.c_str(), 1);
  if (p.dir && ::chdir(p.dir->c_str()) != 0)
    throw Error("running " + p.program, std::system_error(errno, std::generic_category()));
  // The pointers borrow the plan's strings, so the plan must stay alive and unchanged until the
  // call. The casts only suit execvp's signature, and the list has to end in a null pointer.
  std::vector<char*> argv{const_cast<char*>(p.program.c_str())};
  for (auto& a : p.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execvp(p.program.c_str(), argv.data());
  // Reached only on failure, since a successful execvp doesn't return.
  throw Error("running " + p.program, std::system_error(errno, std::generic_category()));
}

}  // namespace

std::string mode_name(Mode mode) { return mode == Mode::ComfyUI ? "ComfyUI" : "Velmora"; }

std::optional<Mode> mode(const std::vector<std::string>& args) {
  // No mode means the normal agent run; an empty first argument counts as none given.
  if (args.empty() || args[0].empty()) return std::nullopt;
  if (args[0] == "comfyui") return Mode::ComfyUI;
  if (args[0] == "velmora") return Mode::Velmora;
  throw Error("unknown command " + quoted(args[0]) +
              ": run with no arguments for the trevik agent, or `comfyui` or `velmora` for manual use");
}

Places Places::from_env() {
  Places p;
  if (auto root = raw_var("TREVIK_TEST_WORKSPACE")) p.root = *root;
  if (auto start = raw_var("TREVIK_TEST_VELMORA_START")) p.velmora_start = *start;
  return p;
}

fs::path Places::workspace(Mode mode) const { return root / (mode == Mode::ComfyUI ? "comfyui" : "velmora"); }

fs::path models_dir(const Places& places) {
  auto v = config::read_var("TREVIK_MODELS_DIR");
  return v ? fs::path(*v) : places.root / "models";
}

// Names are trimmed and empty ones skipped: "a, b,," gives a and b. Order and repeats are kept,
// and files_for() drops the repeated files.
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
  // Velmora gets by with the two folders; the subfolders and the path file below are for ComfyUI.
  if (mode == Mode::Velmora) return create(workspace);
  for (auto& name : supervisor::model_folders()) create(models / name);
  for (auto name : {"input", "output", "user"}) create(workspace / name);
  auto yaml = workspace / "extra_model_paths.yaml";
  // Rewritten on each start, so the file follows a changed models folder.
  std::ofstream out(yaml, std::ios::binary | std::ios::trunc);
  out << supervisor::extra_model_paths_yaml(models);
  // Closed before the check, because buffered text may fail to be written only at that point.
  out.close();
  if (!out) throw Error("writing " + yaml.string(), std::system_error(errno, std::generic_category()));
}

Plan plan(Mode mode, const fs::path& models, const fs::path& workspace, const Places& places) {
  Plan p;
  if (mode == Mode::Velmora) {
    p.program = places.velmora_start;
    p.env["VELMORA_MODELS"] = models.string();
    p.env["VELMORA_SERVER_DATA"] = workspace.string();
    // Stays "off" unless the user sets the variable.
    p.env["VELMORA_DOWNLOAD_MODELS"] = raw_var("VELMORA_DOWNLOAD_MODELS").value_or("off");
    return p;
  }
  auto ws = workspace.string();
  p.program = "python";
  // "main.py" is relative, so this depends on the folder change in exec_plan(). The paths under
  // the workspace must match those that prepare() creates.
  p.args = {"main.py", "--listen", "0.0.0.0", "--port", "8188", "--disable-auto-launch", "--extra-model-paths-config",
            ws + "/extra_model_paths.yaml", "--input-directory", ws + "/input", "--output-directory", ws + "/output",
            "--user-directory", ws + "/user"};
  p.dir = fs::path(raw_var("COMFYUI_DIR").value_or("/opt/ComfyUI"));
  return p;
}

std::string default_deployment() { return TREVIK_DEFAULT_CONVEX_URL; }

std::vector<Family> catalog(const std::string& base_url) {
  // A base address ending in slashes would otherwise give a doubled slash before "api".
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
    // Thrown inside the try so that an HTTP error gets the same context as a failed connection.
    if (res.status >= 400) throw Error("HTTP status " + std::to_string(res.status));
  } catch (const std::exception& e) {
    throw Error("asking " + address + " for trevik's families", e);
  }
  Reply reply;
  try {
    reply = read_reply(res.body);
  } catch (const std::exception& e) {
    throw Error("reading trevik's families", Error(e.what()));
  }
  // A "success" without a value is refused as well, which makes the dereference below valid.
  if (reply.status != "success" || !reply.value)
    throw Error("trevik's catalog answered " + reply.status + ": " + reply.error_message);
  return std::move(*reply.value);
}

std::vector<Family> fetch_families() { return catalog(raw_var("TREVIK_CONVEX_URL").value_or(default_deployment())); }

std::vector<FamilyFile> files_for(const std::vector<Family>& families, const std::vector<std::string>& wanted) {
  std::vector<std::string> unknown;
  // All unknown names are collected first, so one message reports them together with the valid
  // choices.
  for (auto& name : wanted)
    if (!find(families, name)) unknown.push_back(name);
  if (!unknown.empty()) {
    std::vector<std::string> known;
    for (auto& f : families) known.push_back(f.name);
    std::sort(known.begin(), known.end());
    throw Error("TREVIK_FAMILIES names no family " + joined(unknown, ", ") + "; trevik's families are " +
                joined(known, ", "));
  }
  std::vector<FamilyFile> out;
  std::set<std::string> locals;
  // Files are told apart by their local path, and the first taker wins: if two families list the
  // same local file, it is downloaded once, from the first one's source. A null family, one the
  // catalogue refers to but doesn't list, adds nothing.
  auto take = [&](const Family* family) {
    if (!family) return;
    for (auto& file : family->files)
      if (locals.insert(file.local).second) out.push_back(file);
  };
  for (auto& name : wanted) {
    auto* family = find(families, name);
    take(family);
    // Companions are followed one step deep; their own companions are not taken. The family
    // pointer can't be null here, as unknown names have already thrown.
    if (family->fetches_with_comfyui) take(find(families, *family->fetches_with_comfyui));
    for (auto& also : family->also_fetches) take(find(families, also));
  }
  // The whole list is checked before it is returned, so one bad entry stops the run before any
  // file is fetched.
  for (auto& file : out) {
    check_path(file.local, true);
    check_path(file.remote, false);
  }
  return out;
}

void download(const FamilyFile& file, const fs::path& models, const fs::path& staging, const fs::path& cache) {
  auto target = models / file.local;
  struct stat st {};
  // An empty file counts as missing and is downloaded again; a file with content is accepted by
  // its size alone.
  if (::stat(target.c_str(), &st) == 0 && st.st_size != 0) {
    say("have " + file.local);
    return;
  }
  say("downloading " + file.remote + " from " + file.repo);
  support::SpawnOptions o;
  // The "--" ends the options, so a repo or file name starting with a dash is not read as one.
  o.argv = {"hf", "download", "--local-dir", staging.string(), "--", file.repo, file.remote};
  o.setEnvironment = {{"HF_XET_CACHE", cache.string()}, {"HF_HUB_DISABLE_PROGRESS_BARS", "1"}};
  // With no input to read, hf can't stop to wait for an answer.
  o.stdinMode = support::StreamMode::null;
  support::ExitStatus status;
  try {
    auto child = support::Subprocess::spawn(o);
    status = child.wait();
  } catch (const std::exception& e) {
    throw Error("starting hf", e);
  }
  if (!status.success())
    throw Error("hf exited with " + supervisor::status_text(status) + " downloading " + file.remote + " from " + file.repo);
  create(target.parent_path());
  // hf keeps the repo's folder layout under the local folder, hence the remote path here. As
  // staging lies inside the models folder, the rename normally stays on one file system, and the
  // target name appears only with the complete file.
  auto from = staging / file.remote;
  std::error_code ec;
  fs::rename(from, target, ec);
  if (ec) throw Error("moving " + from.string() + " to " + target.string(), std::system_error(ec));
}

std::string elapsed_text(std::chrono::nanoseconds elapsed) {
  struct Unit {
    const char* name;
    double ns;
  };
  static const Unit units[] = {{"h", 3.6e12}, {"m", 6e10}, {"s", 1e9}, {"ms", 1e6}, {"µs", 1e3}, {"ns", 1}};
  auto ns = static_cast<double>(elapsed.count());
  // Takes the largest unit that fits at least once and rounds to a whole number: 90 seconds become
  // 1.5 minutes and then "2m", and 1500 milliseconds become "2s".
  for (auto& u : units)
    if (ns >= u.ns) return std::to_string(static_cast<long long>(ns / u.ns + 0.5)) + u.name;
  return "0ns";
}

void run(Mode mode) {
  // The backend and hf keep the rest of the environment (a server token is the server's own).
  for (auto& name : sysinfo::agent_secrets()) ::unsetenv(name.c_str());
  auto places = Places::from_env();
  auto models = models_dir(places);
  auto workspace = places.workspace(mode);
  prepare(mode, models, workspace);
  // Families are read only for ComfyUI. With none named, neither the catalogue nor hf is used.
  auto wanted = mode == Mode::ComfyUI ? family_names(raw_var("TREVIK_FAMILIES")) : std::vector<std::string>{};
  if (!wanted.empty()) {
    auto files = files_for(fetch_families(), wanted);
    say(std::to_string(files.size()) + " files for " + joined(wanted, ", "));
    auto started = std::chrono::steady_clock::now();
    // The leading dot keeps this folder out of reach of catalogue files, whose local paths
    // check_path() refuses when they start with one.
    auto staging = models / ".manual-download";
    for (auto& file : files) download(file, models, staging, models / ".cache" / "huggingface" / "xet");
    // A failed clean-up is ignored, because the models are already in place by then.
    std::error_code ec;
    fs::remove_all(staging, ec);
    say("models ready in " + elapsed_text(std::chrono::steady_clock::now() - started));
  }
  auto p = plan(mode, models, workspace, places);
  say("manual " + mode_name(mode) + ", models in " + models.string() + ", no trevik connection; running " + p.program +
      " " + joined(p.args, " "));
  // Doesn't return: either the process becomes the backend or an Error leaves run().
  exec_plan(p);
}

}  // namespace agent::manual
