/*
 * Runs the built agent binary as a child process and judges it from outside, by its exit code, its
 * output and the calls it makes to fake servers. Short runs go through run_agent, which waits for
 * the exit and returns both output streams. The full start uses Subprocess::spawn instead, because
 * the test has to wait for a call from the running agent and then signal it.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "Support/AtomicFile.hpp"
#include "Support/Subprocess.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/temp_dir.hpp"

using fakes::Reply;
using nlohmann::json;

namespace {

// TREVIK_AGENT_BIN must be set before the tests run, since a std::string can't be built from a
// null pointer.
std::string agent_bin() { return getenv("TREVIK_AGENT_BIN"); }

support::RunResult run_agent(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  support::SpawnOptions o;
  o.argv = {agent_bin()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // Dropped so that values in the developer's own shell can't decide a test. A name that also
  // appears in setEnvironment still reaches the agent, which the credential test below depends on.
  o.unsetEnvironment = {"TREVIK_MACHINE_KEY", "TREVIK_CONVEX_URL", "SPDLOG_LEVEL"};
  o.setEnvironment = std::move(env);
  return support::runProcess(o, {}, std::chrono::seconds(20));
}

}  // namespace

TEST(Program, VersionAndModeWords) {
  // The first word decides the mode, so a word after --version is ignored, while the same two
  // words swapped make an unknown command.
  auto version = run_agent({"--version", "extra"});
  EXPECT_EQ(version.status.code, 0);
  EXPECT_EQ(version.out, "trevik-agent 0.1.0\n");
  auto unknown = run_agent({"extra", "--version"});
  EXPECT_EQ(unknown.status.code, 1);
  EXPECT_EQ(unknown.err,
            "Error: unknown command \"extra\": run with no arguments for the trevik agent, or `comfyui` or `velmora` for "
            "manual use\n");
}

TEST(Program, RefusesToStartWithoutARequiredVariable) {
  // The URL is given so that the machine key is the one missing variable the error can name.
  auto r = run_agent({""}, {{"TREVIK_CONVEX_URL", "http://127.0.0.1:1"}});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.err, "Error: TREVIK_MACHINE_KEY is not set\n");
}

TEST(Program, AServerTokenNoHeaderCanCarryStopsTheStartWithTheClientsText) {
  fakes::TempDir models;
  // A line feed can't stand in an HTTP header value. The other settings are usable, so the start
  // gets as far as checking this token.
  auto r = run_agent({}, {{"TREVIK_MACHINE_KEY", "k"}, {"TREVIK_CONVEX_URL", "http://127.0.0.1:1"},
                          {"TREVIK_MODELS_DIR", models.path.string()}, {"TREVIK_AGENT_BACKEND", "velmora"},
                          {"VELMORA_SERVER_TOKEN", "line\nfeed"}});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_NE(r.err.find("VELMORA_SERVER_TOKEN is not a valid HTTP credential"), std::string::npos) << r.err;
}

TEST(Program, FollowsTheViewWithAGarbageLogFilterAndStopsOnSigterm) {
  fakes::TempDir models;
  fakes::FakeBackend convex, local;
  local.on_http([](const std::string&, const std::string& target, const std::string&) -> fakes::HttpResponse {
    if (target == "/object_info") return {200, R"({"A":{}})"};
    if (target == "/system_stats") return {200, R"({"system":{"comfyui_version":"0.3"}})"};
    return {404, ""};
  });
  // Registration needs both ids in its answer. Null is answer enough for the other calls,
  // reportFiles among them.
  convex.on_function([](const fakes::Call& c) {
    if (c.path == "trevik/agent:register") return Reply::of({{"machineId", "m1"}, {"teamId", "t1"}});
    return Reply::of(nullptr);
  });
  convex.set_query("trevik/agent:view", {{"machineId", "m1"}, {"name", "box"}, {"knownFiles", json::array()},
                                         {"claimable", 0}, {"cancel", json::array()}, {"downloads", json::array()}});
  // The machine's tools record what they were given.
  fakes::TempDir bin;
  // Each stub dumps its environment to a file beside itself, for example ffmpeg.env, which the end
  // of the test reads back.
  for (auto tool : {"ffmpeg", "ffprobe", "nvidia-smi"}) {
    auto script = bin.write(tool, std::string("#!/bin/sh\nenv > \"$0.env\"\n"));
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  support::SpawnOptions o;
  o.argv = {agent_bin()};
  o.stdoutMode = support::StreamMode::pipe;
  o.stderrMode = support::StreamMode::pipe;
  // The stub directory leads PATH and so hides real tools, while the old PATH stays behind it
  // because the stubs still need to find env.
  o.setEnvironment = {{"TREVIK_MACHINE_KEY", "mk-secret"}, {"TREVIK_CONVEX_URL", convex.url()}, {"COMFYUI_URL", local.url()},
                      {"START_COMFYUI", "false"}, {"TREVIK_MODELS_DIR", models.path.string()},
                      {"COMFYUI_DIR", models.path.string()}, {"SPDLOG_LEVEL", "=== not a filter"},
                      {"TREVIK_CLAIM_TOKEN", "claim-secret"}, {"VELMORA_SERVER_TOKEN", "server-secret"},
                      {"PATH", bin.path.string() + ":" + getenv("PATH")}};
  auto child = support::Subprocess::spawn(o);
  // Limits that only catch a hang: a loaded machine takes its time to start the agent's tools.
  ASSERT_TRUE(convex.wait_until([&] { return !convex.calls_to("trevik/agent:reportFiles").empty(); },
                                std::chrono::seconds(60)));
  // Files are reported after registration, so the signal meets a session that is already running.
  child.signal(SIGTERM);
  auto status = child.waitFor(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  std::string out;
  char buf[4096];
  // The agent has exited by now, so read hands over what is left in the pipe and then returns 0.
  ssize_t n;
  while ((n = read(child.stdoutFd(), buf, sizeof buf)) > 0) out.append(buf, n);
  for (auto text : {"trevik agent starting", "registered machine_id=m1", "following view name=box", "reported files",
                    "shutting down"})
    EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
  // An unreadable log filter must not silence the agent: INFO lines still appear.
  EXPECT_NE(out.find("INFO trevik_agent::main"), std::string::npos);
  // A requested stop must not be logged as a lost session.
  EXPECT_EQ(out.find("session ended; reconnecting"), std::string::npos) << out;
  for (auto tool : {"ffmpeg", "ffprobe", "nvidia-smi"}) {
    auto env = support::readFile(bin.path / (std::string(tool) + ".env"));
    EXPECT_NE(env.find("TREVIK_CONVEX_URL="), std::string::npos) << tool;
    // The tools inherit the ordinary environment, as the URL shows, but not the credentials. The
    // search is by value, so a credential passed on under another name would be caught too.
    for (auto secret : {"mk-secret", "claim-secret", "server-secret"}) EXPECT_EQ(env.find(secret), std::string::npos) << tool;
  }
}
