// The built trevik-agent's downloads worker against a fake of trevik's backend and a fake model
// hub program, with no local backend started.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "Support/Subprocess.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/fake_hf.hpp"
#include "fakes/temp_dir.hpp"

using fakes::Reply;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Leaves bytes out when the size is unknown instead of sending null. The remote path keeps just
// the file name: vae/b.safetensors is fetched from r/b.safetensors.
json file(const std::string& local, std::optional<uint64_t> bytes = std::nullopt) {
  json f = {{"repo", "owner/name"}, {"remote", "r/" + fs::path(local).filename().string()}, {"local", local}};
  if (bytes) f["bytes"] = *bytes;
  return f;
}

}  // namespace

// Runs the real program with one FakeBackend standing in for both trevik and the local backend,
// then checks the calls it received, the files on disk, what the hub program saw and the agent's
// log.
TEST(DownloadEndToEnd, TheAgentFetchesFamiliesThenFilesAndReportsEachToTrevik) {
  fakes::TempDir dir;
  fakes::FakeBackend convex;
  // The echoed line is there to be found in the agent's log later, which shows that the hub
  // program's output is passed on with an "hf: " prefix.
  fakes::FakeHf hf(dir.path / "bin", "echo \"fetching $remote\"\n" + fakes::FakeHf::writes());
  auto models = dir.path / "models", log = dir.path / "agent.log";
  convex.on_function([](const fakes::Call& c) {
    if (c.path == "trevik/agent:register") return Reply::of({{"machineId", "m1"}, {"teamId", "t1"}});
    // Z is refused, as if another machine had claimed it first; the agent has to go on to B.
    if (c.path == "trevik/agent:claimDownload") return Reply::of(c.args["requestId"] != "Z");
    if (c.path == "trevik/agent:downloadCredentials") return Reply::of({{"hfToken", "hf_TheUsersToken77"}});
    return Reply::of(nullptr);
  });
  // The local backend's catalogue, which registration waits for.
  convex.on_http([](const std::string&, const std::string& target, const std::string&) -> fakes::HttpResponse {
    if (target == "/object_info") return {200, "{}"};
    return {404, ""};
  });
  // One request for each path: A has a known size and no token, Z loses its claim, B has no size
  // and needs a token, and F is a single file. F comes last because families are served before
  // files.
  json view = {{"machineId", "m1"}, {"name", "box"}, {"knownFiles", {"diffusion_models/a.safetensors"}}, {"claimable", 0},
               {"cancel", json::array()},
               {"downloads",
                {{{"requestId", "A"}, {"family", "fam-a"}, {"files", {file("diffusion_models/a.safetensors", 7)}}, {"needsToken", false}},
                 {{"requestId", "Z"}, {"family", "fam-z"}, {"files", json::array()}, {"needsToken", false}},
                 {{"requestId", "B"}, {"family", "fam-b"}, {"files", {file("vae/b.safetensors")}}, {"needsToken", true}}}},
               {"fileDownloads",
                {{{"requestId", "F"}, {"kind", "lora"}, {"source", "hf"}, {"local", "loras/f.safetensors"}, {"repo", "o/f"},
                  {"remote", "f.safetensors"}, {"needsToken", false}}}}};
  convex.set_query("trevik/agent:view", view);
  support::SpawnOptions o;
  // The shell takes $0 as the agent and $1 as the log file. exec replaces the shell with the
  // agent, so the process this test kills is the agent and not a shell around it. TREVIK_AGENT_BIN
  // has to be set for the tests.
  o.argv = {"sh", "-c", "exec \"$0\" > \"$1\" 2>&1", getenv("TREVIK_AGENT_BIN"), log.string()};
  o.stdinMode = support::StreamMode::null;
  // HF_TOKEN is planted here so the check on the first hub run means something: the agent has a
  // token in its own environment and must still not pass it on.
  o.setEnvironment = {{"TREVIK_MACHINE_KEY", "mk-secret"}, {"TREVIK_CONVEX_URL", convex.url()},
                      {"COMFYUI_URL", convex.url()},         {"START_COMFYUI", "false"},
                      {"TREVIK_MODELS_DIR", models.string()}, {"HF_BIN", hf.program.string()},
                      {"HF_TOKEN", "inherited"},             {"TREVIK_PARENT_PID", std::to_string(::getpid())},
                      {"SPDLOG_LEVEL", "info"}};
  // A child inherits what isn't unset, so these keep settings from the shell that runs the tests
  // from changing the agent's behaviour.
  o.unsetEnvironment = {"TREVIK_GLOBAL", "TREVIK_CLAIM_SOCKET", "TREVIK_AGENT_BACKEND"};
  auto agent = support::Subprocess::spawn(o);
  auto output = [&] {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto downloads = [&] {
    std::vector<std::string> out;
    // The prefix doesn't match claimDownload, which needs its own test. The 13 characters cut off
    // are "trevik/agent:".
    for (auto& c : convex.calls())
      if (c.path.rfind("trevik/agent:download", 0) == 0 || c.path == "trevik/agent:claimDownload")
        out.push_back(c.path.substr(13) + " " + c.args.value("requestId", ""));
    return out;
  };
  // Three and not four, since Z is never done. The log is printed on a timeout because it is the
  // best trace of where the agent stopped.
  ASSERT_TRUE(convex.wait_until([&] { return convex.calls_to("trevik/agent:downloadDone").size() == 3; },
                                std::chrono::seconds(30)))
      << output();
  agent.kill();
  std::vector<std::string> progress_free;
  // How many progress reports arrive depends on timing, so they are left out before the exact
  // order is compared.
  for (auto& d : downloads())
    if (d.rfind("downloadProgress", 0) != 0) progress_free.push_back(d);
  // Z stops after its claim. Credentials are asked for after the claim and just for B, the one
  // request that needs a token.
  EXPECT_EQ(progress_free, (std::vector<std::string>{"claimDownload A", "downloadDone A", "claimDownload Z", "claimDownload B",
                                                     "downloadCredentials B", "downloadDone B", "claimDownload F",
                                                     "downloadDone F"}));
  EXPECT_NE(output().find("another machine has this download"), std::string::npos);
  auto claim = convex.calls_to("trevik/agent:claimDownload").at(0);
  EXPECT_EQ(claim.args["key"], "mk-secret");
  // The third report is F's, sent when all three files are on disk. a.safetensors is in knownFiles
  // and is listed by name; f.safetensors isn't, so it is listed with its size. The file under vae
  // appears in neither list.
  auto done = convex.calls_to("trevik/agent:downloadDone").at(2);
  EXPECT_EQ(done.args["presentFiles"], json({"diffusion_models/a.safetensors"}));
  EXPECT_EQ(done.args["otherFiles"], json::parse(R"([{"bytes":7,"path":"loras/f.safetensors"}])"));
  for (auto local : {"diffusion_models/a.safetensors", "vae/b.safetensors", "loras/f.safetensors"})
    EXPECT_TRUE(fs::exists(models / local)) << local;
  // The hub program ran with its own token only, never the agent's secrets.
  EXPECT_EQ(hf.var(1, "HF_TOKEN"), "<unset>");
  // Runs are counted from 1 and Z started none, so run 1 is A's and run 2 is B's.
  EXPECT_EQ(hf.var(2, "HF_TOKEN"), "hf_TheUsersToken77");
  EXPECT_EQ(hf.var(1, "TREVIK_MACHINE_KEY"), "<unset>");
  EXPECT_NE(output().find("hf: fetching r/a.safetensors"), std::string::npos) << output();
  // The handed-out token reached the hub program but must not reach the log.
  EXPECT_EQ(output().find("TheUsersToken77"), std::string::npos);
  EXPECT_FALSE(fs::exists(models / ".trevik/download.lock"));
}

namespace {

// In /proc/<pid>/stat the state follows the program name in parentheses. The name may itself
// contain spaces or parentheses, so the search is for the last ')': in "12 (sh) S 1" it is at 6
// and the state at 8. A zombie counts as ended, since it stays listed until its parent collects
// it. A missing file reads as empty and gives false.
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Gives 0 when the file is missing or holds no number.
pid_t read_pid(const fs::path& p) {
  std::ifstream in(p);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

}  // namespace

// Covers the recovery path between two agents. The first is killed while its hub program hangs;
// the second has to learn from the lock left behind which process group to end before it fetches
// the file.
TEST(DownloadEndToEnd, AKilledAgentsHubProgramDiesAndTheNextAgentFinishesTheDownload) {
  fakes::TempDir dir;
  fakes::FakeBackend convex;
  // The first run hangs with a child of its own in its group; later runs fetch the file.
  fakes::FakeHf hf(dir.path / "bin", "if [ ! -f \"$rec/hung\" ]; then touch \"$rec/hung\"; echo $$ > \"$rec/leader\"\n"
                                     "  sleep 60 & echo $! > \"$rec/child\"; wait; fi\n" +
                                         fakes::FakeHf::writes());
  auto models = dir.path / "models";
  convex.on_function([](const fakes::Call& c) {
    if (c.path == "trevik/agent:register") return Reply::of({{"machineId", "m1"}, {"teamId", "t1"}});
    if (c.path == "trevik/agent:claimDownload") return Reply::of(true);
    return Reply::of(nullptr);
  });
  convex.on_http([](const std::string&, const std::string& target, const std::string&) -> fakes::HttpResponse {
    // Both branches name HttpResponse because a braced list can't be an operand of ?:.
    return target == "/object_info" ? fakes::HttpResponse{200, "{}"} : fakes::HttpResponse{404, ""};
  });
  convex.set_query("trevik/agent:view",
                   {{"machineId", "m1"}, {"name", "box"}, {"knownFiles", json::array()}, {"claimable", 0}, {"cancel", json::array()},
                    {"downloads",
                     {{{"requestId", "A"}, {"family", "fam-a"}, {"files", {file("diffusion_models/a.safetensors")}},
                       {"needsToken", false}}}}});
  // Starts an agent with its own log, so the second one's messages can be told apart from the
  // first one's. Both share the models folder, and with it the lock.
  auto start = [&](const std::string& log) {
    support::SpawnOptions o;
    o.argv = {"sh", "-c", "exec \"$0\" > \"$1\" 2>&1", getenv("TREVIK_AGENT_BIN"), (dir.path / log).string()};
    o.stdinMode = support::StreamMode::null;
    o.setEnvironment = {{"TREVIK_MACHINE_KEY", "mk-secret"}, {"TREVIK_CONVEX_URL", convex.url()},
                        {"COMFYUI_URL", convex.url()}, {"START_COMFYUI", "false"}, {"TREVIK_MODELS_DIR", models.string()},
                        {"HF_BIN", hf.program.string()}, {"SPDLOG_LEVEL", "info"}};
    o.unsetEnvironment = {"TREVIK_GLOBAL", "TREVIK_CLAIM_SOCKET", "TREVIK_AGENT_BACKEND", "TREVIK_PARENT_PID"};
    return support::Subprocess::spawn(o);
  };
  auto first = start("first.log");
  // The script writes leader before child, so the leader's pid is already on disk when child
  // appears.
  ASSERT_TRUE(convex.wait_until([&] { return fs::exists(hf.rec / "child"); }, std::chrono::seconds(30)));
  pid_t leader = read_pid(hf.rec / "leader"), child = read_pid(hf.rec / "child");
  // The lock names the running program's group for whoever comes next.
  ASSERT_TRUE(convex.wait_until([&] {
    std::ifstream in(models / ".trevik/download.lock");
    return std::string(std::istreambuf_iterator<char>(in), {}).find("\"hfGroup\":" + std::to_string(leader)) !=
           std::string::npos;
  }, std::chrono::seconds(5)));
  // Killing waits until the lock holds the group, because that entry is all the second agent has
  // to find the sleeping child with. The kill gives the agent no chance to remove the lock.
  first.kill();
  EXPECT_TRUE(convex.wait_until([&] { return !running(leader); }, std::chrono::seconds(3)));

  auto second = start("second.log");
  EXPECT_TRUE(convex.wait_until([&] { return !convex.calls_to("trevik/agent:downloadDone").empty(); },
                                std::chrono::seconds(30)));
  // The child outlives neither the cleanup nor the second download; left alone, its sleep would
  // last 60 seconds.
  EXPECT_FALSE(running(child));
  std::ifstream log(dir.path / "second.log");
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(log), {}).find("ended the hub program an abandoned download left running"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(models / "diffusion_models/a.safetensors"));
  // One hanging run and one that fetched the file. A third would mean the second agent repeated a
  // download that had succeeded.
  EXPECT_EQ(hf.runs(), 2);
  second.kill();
}
