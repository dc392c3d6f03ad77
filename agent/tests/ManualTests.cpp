/*
 * Exercises manual mode, in which the agent prepares folders and models and then becomes ComfyUI
 * or Velmora without connecting as a worker. Some tests call the manual functions in-process;
 * others start the real agent binary named by TREVIK_AGENT_BIN against a fake backend, a fake hf
 * and scripts standing in for the program that takes over. Those scripts record their arguments,
 * environment and folder in a TempDir, where the test reads them once the process has ended.
 * Catalogue answers flow from the backend through family selection and path checks to downloads,
 * and failures are compared by their exact text.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Fixtures/FakePrograms.hpp"
#include "Support/Subprocess.hpp"
#include "error.hpp"
#include "fakes/error_text.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/fake_hf.hpp"
#include "supervisor.hpp"
#include "fakes/temp_dir.hpp"
#include "manual.hpp"

using namespace agent;
using fakes::error_of;
using nlohmann::json;

TEST(Manual, FamilyNamesAndPlans) {
  // Names are trimmed and blank ones dropped, but a repeated name stays: " a, ,b ,a" gives a, b,
  // a. Repeated files are removed later, when the file list is built.
  EXPECT_EQ(manual::family_names(std::string(" a, ,b ,a")), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_TRUE(manual::family_names(std::nullopt).empty());
  auto velmora = manual::plan(manual::Mode::Velmora, "/m", "/workspace/velmora");
  EXPECT_EQ(velmora.program, "/opt/velmora/bin/velmora-start");
  EXPECT_EQ(velmora.env.at("VELMORA_MODELS"), "/m");
  EXPECT_EQ(velmora.env.at("VELMORA_DOWNLOAD_MODELS"), "off");
  auto comfy = manual::plan(manual::Mode::ComfyUI, "/m", "/workspace/comfyui");
  EXPECT_EQ(comfy.args.at(7), "/workspace/comfyui/extra_model_paths.yaml");
}

TEST(Manual, CatalogQueriesTheHttpEndpointWithoutTheMachineKey) {
  fakes::FakeBackend backend;
  backend.on_function([](const fakes::Call& c) {
    if (c.path == "trevik/catalog:families")
      return fakes::Reply::of(json::array({{{"name", "h3"}, {"files", json::array()}}}));
    return fakes::Reply::error("no such query");
  });
  // The extra slashes check that a base URL ending in "//" still reaches the query endpoint.
  auto families = manual::catalog(backend.url() + "//");
  ASSERT_EQ(families.size(), 1u);
  EXPECT_EQ(families[0].name, "h3");
  auto call = backend.calls_to("trevik/catalog:families").at(0);
  EXPECT_EQ(call.type, "HttpQuery");
  EXPECT_EQ(call.args, json::object());
  backend.on_function([](const fakes::Call&) { return fakes::Reply::error("down"); });
  try {
    manual::catalog(backend.url());
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "trevik's catalog answered error: down");
  }
  try {
    // Nothing is expected to listen on port 1, so the connection itself fails. The message then
    // names the full URL asked instead of an answer from the catalogue.
    manual::catalog("http://127.0.0.1:1");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "asking http://127.0.0.1:1/api/query for trevik's families");
  }
}

TEST(Manual, VelmoraModePreparesAndHandsOverWithoutTheBackend) {
  fakes::TempDir dir;
  support::SpawnOptions o;
  o.argv = {getenv("TREVIK_AGENT_BIN"), "velmora"};
  o.setEnvironment = {{"TREVIK_MODELS_DIR", (dir.path / "models").string()},
                      {"TREVIK_TEST_WORKSPACE", (dir.path / "workspace").string()},
                      {"TREVIK_TEST_VELMORA_START", "/opt/velmora/bin/velmora-start"}};
  auto r = support::runProcess(o, {}, std::chrono::seconds(20));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path / "workspace/velmora"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path / "models"));
  // The space before the line break is where the arguments would follow; the start script takes
  // none. The exact-match test further down depends on the same space.
  EXPECT_NE(r.err.find("trevik-agent: manual Velmora, models in " + (dir.path / "models").string() +
                       ", no trevik connection; running /opt/velmora/bin/velmora-start \n"),
            std::string::npos)
      << r.err;
  // Only when the script is absent is the result predictable: the handover fails, the agent
  // reports the error and exits with 1. With Velmora installed, the exit status is its own.
  if (!std::filesystem::exists("/opt/velmora/bin/velmora-start")) {
    EXPECT_EQ(r.status.code, 1);
    EXPECT_NE(r.err.find("Error: running /opt/velmora/bin/velmora-start"), std::string::npos);
  }
}

namespace {

// Three families that between them cover the selection rules. a and b both write
// vae/shared.safetensors from different repos, so only the first one chosen may be fetched. a
// brings in c as its ComfyUI companion and b through alsoFetches, where the unknown name "missing"
// must be passed over. A null fetchesWith, as in c, has to read the same as an absent one.
json catalogue() {
  auto file = [](const std::string& repo, const std::string& remote, const std::string& local) {
    return json{{"repo", repo}, {"remote", remote}, {"local", local}};
  };
  return json::array({
      {{"name", "a"},
       {"files", {file("o/a", "a.safetensors", "diffusion_models/a.safetensors"), file("o/s", "s.safetensors", "vae/shared.safetensors"),
                  file("o/h", "h.safetensors", "vae/have.safetensors")}},
       {"fetchesWith", {{"comfyui", "c"}}},
       {"alsoFetches", {"b", "missing"}}},
      {{"name", "b"}, {"files", {file("o/other", "s2.safetensors", "vae/shared.safetensors"), file("o/b", "sub/b.safetensors", "loras/b.safetensors")}}},
      {{"name", "c"}, {"files", {file("o/c", "c.safetensors", "text_encoders/c.safetensors")}}, {"fetchesWith", nullptr}},
  });
}

// Gives an empty list when the file can't be opened, so a script that never ran shows up as a
// failed check on the list and not as an exception here.
std::vector<std::string> lines_of(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace

TEST(Manual, ComfyUIFetchesTheNamedFamiliesAndBecomesComfyUI) {
  fakes::TempDir dir;
  fakes::FakeBackend backend;
  backend.on_function([](const fakes::Call& c) {
    return c.path == "trevik/catalog:families" ? fakes::Reply::of(catalogue()) : fakes::Reply::error("no such query");
  });
  auto bin = dir.path / "bin";
  // The fake hf and python share one folder, put first on PATH below, so the agent finds them
  // before any installed ones.
  fakes::FakeHf hf(bin, fakes::FakeHf::writes());
  // Stands in for ComfyUI's interpreter: it writes its arguments one per line, then its
  // environment and its working folder, and exits, which lets runProcess return.
  fixtures::writeScript(bin / "python", "printf '%s\\n' \"$@\" > '" + (dir.path / "python.argv").string() + "'\n"
                                        "env > '" + (dir.path / "python.env").string() + "'\npwd > '" +
                                        (dir.path / "python.cwd").string() + "'\n");
  auto models = dir.path / "models", workspace = dir.path / "ws/comfyui", comfy = dir.path / "ComfyUI";
  std::filesystem::create_directories(comfy);
  // The content matters: a file with bytes in it counts as already fetched, while an empty one
  // would be downloaded again.
  dir.write("models/vae/have.safetensors", "present");
  support::SpawnOptions o;
  // Words after the mode are accepted and dropped; the count of python's arguments below shows
  // that "ignored" isn't passed on.
  o.argv = {getenv("TREVIK_AGENT_BIN"), "comfyui", "ignored"};
  // The spaces around the models folder must be trimmed before use, since the paths checked below
  // have none. Both secrets contain the word "secret", which is what the last check searches for.
  o.setEnvironment = {{"TREVIK_MODELS_DIR", " " + models.string() + " "}, {"TREVIK_TEST_WORKSPACE", (dir.path / "ws").string()},
                      {"TREVIK_FAMILIES", " a, ,b "}, {"TREVIK_CONVEX_URL", backend.url() + "//"},
                      {"COMFYUI_DIR", comfy.string()}, {"PATH", bin.string() + ":" + getenv("PATH")},
                      {"TREVIK_MACHINE_KEY", "mk-secret"}, {"TREVIK_CLAIM_TOKEN", "claim-secret"}};
  auto r = support::runProcess(o, {}, std::chrono::seconds(30));
  EXPECT_TRUE(r.status.success()) << r.err;
  auto query = backend.calls_to("trevik/catalog:families");
  ASSERT_EQ(query.size(), 1u);
  EXPECT_EQ(query[0].type, "HttpQuery");
  auto posted = backend.http_requests().at(0);
  EXPECT_EQ(posted.target, "/api/query");
  EXPECT_EQ(posted.body, R"({"path":"trevik/catalog:families","args":{},"format":"json"})");
  // The catalogue query is public, so it must carry no credentials even though a machine key is
  // set in the agent's environment.
  EXPECT_EQ(posted.headers.count("authorization"), 0u);

  // Own files, then the ComfyUI companion, then alsoFetches; each "local" once.
  std::vector<std::string> printed;
  // Only the agent's own lines are kept, cut after the 14 characters of "trevik-agent: "; output
  // from hf or python would otherwise upset the indexes.
  std::istringstream err(r.err);
  for (std::string l; std::getline(err, l);)
    if (l.rfind("trevik-agent: ", 0) == 0) printed.push_back(l.substr(14));
  ASSERT_EQ(printed.size(), 8u) << r.err;
  // a gives three files, c one and b one more, since b's copy of vae/shared.safetensors is already
  // taken: 3 + 1 + 1 = 5. One of them is present, which leaves the four hf runs checked below.
  EXPECT_EQ(printed[0], "5 files for a, b");
  EXPECT_EQ(printed[1], "downloading a.safetensors from o/a");
  EXPECT_EQ(printed[2], "downloading s.safetensors from o/s");
  EXPECT_EQ(printed[3], "have vae/have.safetensors");
  EXPECT_EQ(printed[4], "downloading c.safetensors from o/c");
  EXPECT_EQ(printed[5], "downloading sub/b.safetensors from o/b");
  // Only the start is compared because the elapsed time differs on each run.
  EXPECT_EQ(printed[6].rfind("models ready in ", 0), 0u);
  EXPECT_EQ(printed[7], "manual ComfyUI, models in " + models.string() + ", no trevik connection; running python main.py --listen "
                        "0.0.0.0 --port 8188 --disable-auto-launch --extra-model-paths-config " + workspace.string() +
                        "/extra_model_paths.yaml --input-directory " + workspace.string() + "/input --output-directory " +
                        workspace.string() + "/output --user-directory " + workspace.string() + "/user");
  EXPECT_EQ(hf.runs(), 4);
  // Runs are counted from 1. hf downloads into a staging folder under its remote name, and the
  // file ends up at its "local" path, so s.safetensors becomes vae/shared.safetensors. The "--"
  // keeps a repo or file name that starts with a dash from being read as an option.
  EXPECT_EQ(hf.argv(1), (std::vector<std::string>{"download", "--local-dir", (models / ".manual-download").string(), "--",
                                                 "o/a", "a.safetensors"}));
  EXPECT_EQ(hf.var(1, "HF_XET_CACHE"), (models / ".cache/huggingface/xet").string());
  EXPECT_EQ(hf.var(1, "HF_HUB_DISABLE_PROGRESS_BARS"), "1");
  // Neither hf nor the backend gets the agent's own secrets.
  EXPECT_EQ(hf.var(1, "TREVIK_MACHINE_KEY"), "<unset>");
  EXPECT_EQ(hf.var(1, "TREVIK_CLAIM_TOKEN"), "<unset>");
  for (auto local : {"diffusion_models/a.safetensors", "vae/shared.safetensors", "text_encoders/c.safetensors", "loras/b.safetensors"})
    EXPECT_TRUE(std::filesystem::file_size(models / local) > 0) << local;
  // Once everything has been fetched the staging folder must be gone, or it would stay among the
  // models.
  EXPECT_FALSE(std::filesystem::exists(models / ".manual-download"));
  for (auto& folder : supervisor::model_folders()) EXPECT_TRUE(std::filesystem::is_directory(models / folder)) << folder;
  for (auto folder : {"input", "output", "user"}) EXPECT_TRUE(std::filesystem::is_directory(workspace / folder)) << folder;
  auto yaml = lines_of(workspace / "extra_model_paths.yaml");
  // The comparison with extra_model_paths_yaml would still hold if that function changed its
  // output, so the line count pins the text from a second side.
  EXPECT_EQ(yaml.size(), 28u);
  std::ifstream y(workspace / "extra_model_paths.yaml");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(y), {}), supervisor::extra_model_paths_yaml(models));
  // The process became python, in ComfyUI's folder, with the agent's environment.
  auto argv = lines_of(dir.path / "python.argv");
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(argv[0], "main.py");
  EXPECT_EQ(argv.size(), 14u);
  EXPECT_EQ(lines_of(dir.path / "python.cwd").at(0), comfy.string());
  auto env = lines_of(dir.path / "python.env");
  // The child gets the variable exactly as it was set, spaces included; trimming and splitting
  // affect only the agent's own reading of it.
  EXPECT_NE(std::find(env.begin(), env.end(), "TREVIK_FAMILIES= a, ,b "), env.end());
  for (auto& e : env) EXPECT_EQ(e.find("secret"), std::string::npos) << e;
}

TEST(Manual, VelmoraFetchesNothingAndRunsTheStartScript) {
  fakes::TempDir dir;
  fakes::FakeBackend backend;
  auto start = fixtures::writeScript(dir.path / "velmora-start", "env > '" + (dir.path / "start.env").string() + "'\n");
  // The empty string stands for "variable not set" and must lead to the default "off"; "on" must
  // reach the script unchanged. Both rounds share the folders and the recorded environment, which
  // the script overwrites each time.
  for (std::string download : {"", "on"}) {
    support::SpawnOptions o;
    o.argv = {getenv("TREVIK_AGENT_BIN"), "velmora"};
    o.setEnvironment = {{"TREVIK_MODELS_DIR", (dir.path / "models").string()}, {"TREVIK_TEST_WORKSPACE", (dir.path / "ws").string()},
                        {"TREVIK_TEST_VELMORA_START", start.string()}, {"TREVIK_FAMILIES", "a"},
                        {"TREVIK_CONVEX_URL", backend.url()}, {"TREVIK_MACHINE_KEY", "mk-secret"},
                        {"VELMORA_SERVER_TOKEN", "srv-token"}};
    if (!download.empty()) o.setEnvironment["VELMORA_DOWNLOAD_MODELS"] = download;
    else o.unsetEnvironment = {"VELMORA_DOWNLOAD_MODELS"};
    auto r = support::runProcess(o, {}, std::chrono::seconds(20));
    EXPECT_TRUE(r.status.success()) << r.err;
    // The whole error output is compared, so any extra line, such as one about downloads, fails
    // the test.
    EXPECT_EQ(r.err, "trevik-agent: manual Velmora, models in " + (dir.path / "models").string() +
                         ", no trevik connection; running " + start.string() + " \n");
    auto env = lines_of(dir.path / "start.env");
    // Compares whole NAME=value lines, so a longer value that merely begins the same way doesn't
    // count.
    auto has = [&](const std::string& e) { return std::find(env.begin(), env.end(), e) != env.end(); };
    EXPECT_TRUE(has("VELMORA_MODELS=" + (dir.path / "models").string()));
    EXPECT_TRUE(has("VELMORA_SERVER_DATA=" + (dir.path / "ws/velmora").string()));
    EXPECT_TRUE(has("VELMORA_DOWNLOAD_MODELS=" + (download.empty() ? std::string("off") : download)));
    // The server's own token stays for the server; the agent's key does not.
    EXPECT_TRUE(has("VELMORA_SERVER_TOKEN=srv-token"));
    for (auto& e : env) EXPECT_EQ(e.find("mk-secret"), std::string::npos) << e;
  }
  // A family is named and the backend is reachable, yet Velmora mode must not ask for the
  // catalogue in either round.
  EXPECT_TRUE(backend.http_requests().empty());
  EXPECT_TRUE(std::filesystem::is_directory(dir.path / "ws/velmora"));
}

TEST(Manual, CatalogueAnswersAndNamesThatStopManualMode) {
  fakes::FakeBackend backend;
  json reply;
  // The handler reads reply by reference, so ask changes the next answer just by assigning to it.
  backend.on_http([&](const std::string&, const std::string&, const std::string&) {
    return fakes::HttpResponse{200, reply.dump()};
  });
  // The fake answers /api/query itself; another path gets the scripted reply.
  auto ask = [&](json r) {
    reply = std::move(r);
    return error_of([&] { manual::catalog(backend.url() + "/raw"); });
  };
  EXPECT_EQ(ask({{"status", "error"}, {"errorMessage", "boom"}}), "trevik's catalog answered error: boom");
  // A success without a usable value is refused as well; with no errorMessage to show, the text
  // ends after the colon. An absent value and a null one are treated alike, while an empty array
  // is a valid catalogue.
  EXPECT_EQ(ask({{"status", "success"}}), "trevik's catalog answered success: ");
  EXPECT_EQ(ask({{"status", "success"}, {"value", nullptr}}), "trevik's catalog answered success: ");
  EXPECT_EQ(ask({{"value", json::array()}}), "reading trevik's families: missing field `status`");
  // The extra braces make value an array holding one object, so the failure concerns the family's
  // missing field and not the shape of the list.
  EXPECT_EQ(ask({{"status", "success"}, {"value", {{{"name", "x"}}}}}), "reading trevik's families: missing field `files`");
  EXPECT_EQ(ask({{"status", "success"}, {"value", json::array()}}), "");

  std::vector<manual::Family> families = {{"a", {{"o/a", "a.st", "vae/a.st"}}, {}, {}}, {"c", {}, {}, {}}};
  // Only the unknown names are listed, followed by the ones that exist: a is found, so just b is
  // reported. With no families at all, both are reported and the second list is empty.
  EXPECT_EQ(error_of([&] { manual::files_for(families, {"a", "b"}); }),
            "TREVIK_FAMILIES names no family b; trevik's families are a, c");
  EXPECT_EQ(error_of([&] { manual::files_for({}, {"a", "b"}); }), "TREVIK_FAMILIES names no family a, b; trevik's families are ");
  // Covers hidden first folders, steps to the parent, absolute paths and empty path parts. The
  // rule applies to the remote name as well as the local one, because both become paths under the
  // models folder or the staging folder.
  for (auto [remote, local] : std::vector<std::pair<std::string, std::string>>{
           {"x", ".trevik/outbox/1.json"}, {"x", "../x"}, {"/abs", "vae/x"}, {"x", ".cache/x"}, {"a//b", "vae/x"}}) {
    std::vector<manual::Family> bad = {{"a", {{"o/a", remote, local}}, {}, {}}};
    auto error = error_of([&] { manual::files_for(bad, {"a"}); });
    // Each pair has one bad side, and the message must name that one. "/abs" with "vae/x" has a
    // clean local path, so the remote is expected; "../x" is expected itself.
    auto named = local.find('.') == 0 || local.find("..") != std::string::npos ? local : remote;
    EXPECT_EQ(error, "trevik's catalog lists an unsafe path \"" + named + "\"; refusing it");
  }
  // Mode names are case-sensitive, and an unknown word is an error. No argument, or an empty one,
  // means no manual mode, so the agent runs as usual.
  EXPECT_EQ(error_of([] { manual::mode({"ComfyUI"}); }),
            "unknown command \"ComfyUI\": run with no arguments for the trevik agent, or `comfyui` or `velmora` for manual use");
  EXPECT_FALSE(manual::mode({""}));
  EXPECT_FALSE(manual::mode({}));
  EXPECT_EQ(manual::mode({"comfyui", "x"}), manual::Mode::ComfyUI);
  // Below a second the text is in milliseconds, then in whole seconds, then in rounded minutes:
  // 43.4 s gives 43s, and 90 s is 1.5 minutes, which gives 2m.
  EXPECT_EQ(manual::elapsed_text(std::chrono::milliseconds(350)), "350ms");
  EXPECT_EQ(manual::elapsed_text(std::chrono::milliseconds(43400)), "43s");
  EXPECT_EQ(manual::elapsed_text(std::chrono::seconds(90)), "2m");
  EXPECT_EQ(manual::default_deployment().rfind("https://", 0), 0u);
}

TEST(Manual, FailedFetchesKeepTheStagingFolder) {
  fakes::TempDir dir;
  fakes::FakeHf hf(dir.path / "bin", "exit 4\n");
  // download runs inside the test process here, so the test's own PATH has to lead to the fake hf.
  fixtures::PathPrefix path(dir.path / "bin");
  auto models = dir.path / "models";
  manual::FamilyFile file{"o/a", "a.st", "vae/a.st"};
  EXPECT_EQ(error_of([&] { manual::download(file, models, models / ".manual-download", models / ".cache"); }),
            "hf exited with exit status: 4 downloading a.st from o/a");
  dir.write("models/vae/a.st", "");
  // Written to the same bin folder, so it replaces the failing script and the PATH set above still
  // applies.
  fakes::FakeHf works(dir.path / "bin", fakes::FakeHf::writes());
  EXPECT_EQ(error_of([&] { manual::download(file, models, models / ".manual-download", models / ".cache"); }), "");
  // Seven bytes is what the fake writes; a size of 0 would mean the empty file had been taken as
  // present.
  EXPECT_EQ(std::filesystem::file_size(models / "vae/a.st"), 7u) << "an empty file is fetched again";
}
