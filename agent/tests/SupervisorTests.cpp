/*
 * Checks how a backend process, ComfyUI or velmora-server, is configured, started, probed,
 * restarted and stopped. Process tests stand a small shell script in for the backend and, where it
 * must answer probes, a FakeBackend behind the configured url. The supervisor's coroutines run on
 * an io_context that the test itself pumps, so they advance only while the test runs it. Results
 * are read from captured log lines, error text and files the scripts write beside themselves.
 * Tests that spawn a supervisor shut it down or wait until it gives up, then drain the context
 * before it is destroyed.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "Support/AtomicFile.hpp"
#include "error.hpp"
#include "fakes/async_run.hpp"
#include "fakes/captured_logs.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/temp_dir.hpp"
#include "supervisor.hpp"

using namespace agent;
using namespace agent::supervisor;

namespace {

// The body sees its own full path as $0, which is how scripts below leave files such as "$0.argv"
// where the test can find them. Without the owner's execute bit the spawn would fail.
std::filesystem::path script(const fakes::TempDir& dir, const std::string& name, const std::string& body) {
  auto path = dir.write(name, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// Running or sleeping: a zombie nobody reaped has ended too.
bool alive(pid_t pid) {
  // The state letter stands two characters after the closing parenthesis of the program name. The
  // name may itself contain parentheses, hence rfind: in "12 (a) b) S 1" the last one leads to S.
  // A process that is gone has no stat file, the text stays empty and the answer is false.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Scaled timings: the watch probes every 20 ms until up, restarts grow by 30 ms.
SupervisorConfig quick(SupervisorConfig c) {
  c.first_wait = 20ms;
  c.probe_interval = 40ms;
  c.restart_step = 30ms;
  c.stop_grace = 300ms;
  // Far above the probe intervals, so a test that wants the readiness timeout to strike has to
  // lower it itself.
  c.ready_timeout = 5s;
  return c;
}

// Runs a supervisor until it gives up and returns the whole error chain as text. If gave_up
// returns without throwing, the result is "(no error)", which no expectation here matches.
std::string run_to_error(SupervisorConfig config) {
  asio::io_context io;
  auto s = spawn(io.get_executor(), config);
  std::optional<Supervisor> held = s;
  std::string error = "(no error)";
  try {
    fakes::run(io, gave_up(held));
  } catch (const std::exception& e) {
    error = chain_text(e);
  }
  fakes::drain(io);
  return error;
}

}  // namespace

TEST(Supervisor, PortsArgvAndPathsFile) {
  struct Case {
    const char* url;
    uint16_t port;
  } cases[] = {{"http://127.0.0.1:8188", 8188}, {"http://127.0.0.1", 80},   {"https://box", 443}, {"WS://h/", 80},
               {"ftp://h", 21},                 {"gopher://h", 8188},       {"not a url", 8188},  {"http://h:99999", 8188},
               {"http://user@[::1]:9000/x", 9000}, {"http://h:/", 80},      {"http://:80", 8188}};
  for (auto& c : cases) EXPECT_EQ(port_of(c.url), c.port) << c.url;

  SupervisorConfig comfy;
  comfy.url = "http://127.0.0.1:8190";
  comfy.comfyui_dir = "/opt/ComfyUI";
  using V = std::vector<std::string>;
  EXPECT_EQ(argv_of(comfy), (V{"python", "main.py", "--listen", "127.0.0.1", "--port", "8190", "--disable-auto-launch",
                              "--output-directory", "/opt/trevik/outputs", "--extra-model-paths-config",
                              "/opt/trevik/extra_model_paths.yaml"}));
  // The copy keeps the url, so both backends must derive port 8190 from the same setting while the
  // rest of the command line differs.
  auto server = comfy;
  server.velmora = true;
  server.server_bin = "velmora-server";
  server.data = "/d";
  server.models = "/m";
  EXPECT_EQ(argv_of(server), (V{"velmora-server", "--host", "127.0.0.1", "--port", "8190", "--data", "/d", "--models", "/m",
                               "--download-models", "off"}));

  auto yaml = extra_model_paths_yaml("/models");
  // Four lines come before the first folder (the comment, trevik, base_path and is_default), which
  // leaves 24 of the 28 for folders.
  EXPECT_EQ(std::count(yaml.begin(), yaml.end(), '\n'), 28);
  // The first "/\n" is the end of the audio_encoders line, since "/models" has no slash before its
  // line break. The compared text therefore stops after the first folder.
  EXPECT_EQ(yaml.substr(0, yaml.find("/\n") + 2),
            "# Written by the trevik agent.\ntrevik:\n    base_path: /models\n    is_default: true\n    audio_encoders: "
            "audio_encoders/\n");
  EXPECT_NE(yaml.find("    vae_approx: vae_approx/\n"), std::string::npos);

  // The fields are exit code, signal and core flag. A process ended by a signal carries -1 as its
  // code, and the text then names the signal.
  support::ExitStatus exited{1, 0}, killed{-1, 9}, cored{-1, 6, true};
  EXPECT_EQ(status_text(exited), "exit status: 1");
  EXPECT_EQ(status_text(killed), "signal: 9 (SIGKILL)");
  EXPECT_EQ(status_text(cored), "signal: 6 (SIGABRT) (core dumped)");
}

TEST(Supervisor, ConfigFromTheAgentsSettings) {
  config::Config c;
  c.backend = config::Backend::Velmora;
  c.velmora_server_token = "tok";
  c.parent_pid = 1;
  auto s = SupervisorConfig::from_config(c, "/tmp/root");
  EXPECT_EQ(s.outputs, "/tmp/root/outputs");
  EXPECT_EQ(s.extra_model_paths, "/tmp/root/extra_model_paths.yaml");
  // The token is stored as the complete Authorization value, with the scheme in front.
  EXPECT_EQ(s.token, "Bearer tok");
  EXPECT_TRUE(s.velmora);
  EXPECT_EQ(s.max_failures, 5u);
  // 0x7f is the DEL control character, which an HTTP header value may not contain, so the setting
  // is refused before any request is built.
  c.velmora_server_token = "a\x7f";
  try {
    SupervisorConfig::from_config(c);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "VELMORA_SERVER_TOKEN must be a valid HTTP credential");
  }
}

TEST(Supervisor, PreparesComfyFoldersAndFailsOnAnUnwritablePlace) {
  fakes::TempDir dir;
  SupervisorConfig c;
  c.models = dir.path / "models";
  c.outputs = dir.path / "out";
  c.extra_model_paths = dir.path / "etc/paths.yaml";
  prepare(c);
  for (auto& n : model_folders()) EXPECT_TRUE(std::filesystem::is_directory(c.models / n)) << n;
  EXPECT_TRUE(std::filesystem::is_directory(c.outputs));
  EXPECT_EQ(support::readFile(c.extra_model_paths), extra_model_paths_yaml(c.models));

  dir.write("file", "x");
  // "file" is a regular file, so no folder can be made beneath it.
  c.models = dir.path / "file/models";
  c.python = "true";
  // rfind with position 0 is a prefix test. The text starts with "creating", not with "failed 6
  // times": a failed preparation ends supervision at once instead of using up restarts.
  EXPECT_EQ(run_to_error(quick(c)).rfind("creating " + (dir.path / "file/models/audio_encoders").string() + ": ", 0), 0u);
}

TEST(Supervisor, JobServerIsProbedUntilUpQueueStartedOnceAndStoppedAtShutdown) {
  fakes::TempDir dir;
  fakes::FakeBackend local;
  auto started = std::chrono::steady_clock::now();
  local.on_http([&](const std::string&, const std::string& target, const std::string&) -> fakes::HttpResponse {
    // Answers 503 for the first 300 ms, so the supervisor has to keep probing a server that
    // responds but is not ready.
    if (target == "/api/status") return {std::chrono::steady_clock::now() - started > 300ms ? 200 : 503, "{}"};
    return {200, "{}"};
  });
  // Records its arguments and environment, then waits on a background sleep. The backend is thus a
  // group of two processes when shutdown comes.
  auto bin = script(dir, "server", "echo \"$@\" > \"$0.argv\"\nenv > \"$0.env\"\nsleep 1000 &\nwait\n");
  ::setenv("VELMORA_SERVER_TOKEN", "", 1);
  ::setenv("TREVIK_MACHINE_KEY", "mk-secret", 1);
  SupervisorConfig c;
  c.velmora = true;
  c.url = local.url();
  c.server_bin = bin.string();
  c.models = dir.path / "models";
  c.data = dir.path / "data";
  c.token = "Bearer sekrit";
  c = quick(c);
  fakes::CapturedLogs logs;
  asio::io_context io;
  auto s = spawn(io.get_executor(), c);
  // Pumps the context in 10 ms slices until the condition holds, for at most 10 s. The final
  // pred() tells success from a timeout.
  auto until = [&](auto pred) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!pred() && std::chrono::steady_clock::now() < end) io.run_for(10ms);
    return pred();
  };
  ASSERT_TRUE(until([&] { return logs.count("velmora-server is up") == 1; }));
  // Waits for a dozen status probes, so the single queue start counted below is measured over many
  // rounds.
  ASSERT_TRUE(until([&] {
    size_t n = 0;
    for (auto& r : local.http_requests()) n += r.target == "/api/status";
    return n >= 12;
  }));
  size_t starts = 0;
  for (auto& r : local.http_requests()) {
    starts += r.target == "/api/queue/start";
    EXPECT_EQ(r.headers["authorization"], "Bearer sekrit");
  }
  EXPECT_EQ(starts, 1u);
  EXPECT_EQ(support::readFile(bin.string() + ".argv"),
            "--host 127.0.0.1 --port " + std::to_string(local.port()) + " --data " + c.data.string() + " --models " +
                c.models.string() + " --download-models off\n");
  auto env = support::readFile(bin.string() + ".env");
  // The server gets the bare token: the "Bearer " of the configured value is cut off for the
  // environment.
  EXPECT_NE(env.find("VELMORA_SERVER_TOKEN=sekrit\n"), std::string::npos);
  EXPECT_NE(env.find("VELMORA_PARENT_PID=" + std::to_string(::getpid()) + "\n"), std::string::npos);
  // The machine key was set in the agent's own environment, so its absence here means it was
  // removed for the child.
  EXPECT_EQ(env.find("mk-secret"), std::string::npos);
  ::unsetenv("TREVIK_MACHINE_KEY");
  ::unsetenv("VELMORA_SERVER_TOKEN");

  fakes::run(io, s.shutdown());
  fakes::drain(io);
  EXPECT_EQ(logs.count("stopped velmora-server"), 1u);
  // A stop that was asked for must not be taken for a failure, which would bring the backend back
  // up.
  EXPECT_EQ(logs.count("restarting"), 0u);
}

TEST(Supervisor, RestartDelaysGrowAndTheSixthFailureGivesUp) {
  fakes::TempDir dir;
  SupervisorConfig c;
  // The script below ends its error output with a padded line and a blank one. The reason must
  // skip the blank line and trim the other.
  c.comfyui_dir = dir.path;
  // What the backend said last before it exited is the reason's end.
  c.python = script(dir, "python", "echo starting >&2\necho ' port 8188 is in use ' >&2\necho >&2\nexit 1\n").string();
  c.models = dir.path / "models";
  c.outputs = dir.path / "out";
  c.extra_model_paths = dir.path / "paths.yaml";
  c.url = "http://127.0.0.1:1";
  fakes::CapturedLogs logs;
  EXPECT_EQ(run_to_error(quick(c)),
            "ComfyUI failed 6 times in a row; last: ComfyUI exited with exit status: 1: port 8188 is in use");
  EXPECT_EQ(logs.count("reason=ComfyUI exited with exit status: 1: port 8188 is in use restart=5"), 1u);
  // The delay is (failures - 1) times the 30 ms step: 0 after the first failure, 120 ms after the
  // fifth. The sixth ends it, so there are five restarts.
  for (auto delay : {"0ns", "30ms", "60ms", "90ms", "120ms"})
    EXPECT_EQ(logs.count(std::string("restarting ComfyUI in ") + delay + " "), 1u) << delay;
  EXPECT_EQ(logs.count("restarting ComfyUI"), 5u);

  // A program that cannot be started at all counts toward the same limit as one that exits.
  c.python = (dir.path / "missing").string();
  EXPECT_EQ(run_to_error(quick(c)).rfind("ComfyUI failed 6 times in a row; last: starting " + c.python + " main.py in ", 0), 0u);
}

TEST(Supervisor, ABackendThatStopsAnsweringIsRestartedWithoutDelayAndANeverReadyOneTimesOut) {
  fakes::TempDir dir;
  fakes::FakeBackend local;
  std::atomic<int> probes{0};
  // Up at the first probe, then misses: two misses are forgiven, a third in a row is not.
  local.on_http([&](const std::string&, const std::string&, const std::string&) -> fakes::HttpResponse {
    int n = ++probes;
    // Probe 1 brings the backend up, probe 2 misses, and probe 3 succeeds and clears the count.
    // Probes 4, 5 and 6 are then three misses in a row and cause the restart. Everything later
    // answers 500, so the second process is never ready.
    return {n == 1 || n == 3 ? 200 : 500, ""};
  });
  SupervisorConfig c;
  c.comfyui_dir = dir.path;
  // exec puts sleep in place of the shell, so the supervised pid is the sleeping process itself.
  c.python = script(dir, "python", "exec sleep 1000\n").string();
  c.models = dir.path / "models";
  c.outputs = dir.path / "out";
  c.extra_model_paths = dir.path / "paths.yaml";
  c.url = local.url();
  c = quick(c);
  // Replaces the 5 s of quick, so the second start runs out of time soon.
  c.ready_timeout = 200ms;
  fakes::CapturedLogs logs;
  asio::io_context io;
  auto s = spawn(io.get_executor(), c);
  auto end = std::chrono::steady_clock::now() + 10s;
  while (logs.count("restarting ComfyUI") < 2 && std::chrono::steady_clock::now() < end) io.run_for(10ms);
  fakes::run(io, s.shutdown());
  fakes::drain(io);
  EXPECT_EQ(logs.count("restarting ComfyUI in 0ns reason=ComfyUI stopped answering: HTTP status 500 restart=1"), 1u)
      << logs.lines.size();
  // The second process never came up, so its failure follows directly on the first: restart 2
  // waits one step of 30 ms.
  EXPECT_EQ(logs.count("restarting ComfyUI in 30ms reason=ComfyUI didn't answer within 200ms: HTTP status 500 restart=2"), 1u);
  EXPECT_EQ(logs.count("ComfyUI is up"), 1u);
}

TEST(Supervisor, StopGroupKillsAGroupThatIgnoresSigterm) {
  fakes::TempDir dir;
  // An ignored signal stays ignored in child processes, so the background sleep shrugs off SIGTERM
  // too. Its pid goes into the .child file.
  auto bin = script(dir, "stubborn", "trap '' TERM\nsleep 1000 &\necho $! > \"$0.child\"\nwait\nwait\n");
  support::SpawnOptions o;
  o.argv = {bin.string()};
  // The child leads its own group, which lets one signal reach the sleep as well as the shell.
  o.newProcessGroup = true;
  auto child = support::Subprocess::spawn(o);
  auto pid = child.pid();
  auto marker = bin.string() + ".child";
  for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(10ms);
  // The shell creates the marker before echo writes into it. Reading it too early could hand stoi
  // an empty string, which throws.
  std::this_thread::sleep_for(50ms);
  pid_t grandchild = std::stoi(support::readFile(marker));
  auto started = std::chrono::steady_clock::now();
  stop_group(child, 300ms);
  auto took = std::chrono::steady_clock::now() - started;
  // SIGTERM has no effect here, so the full grace of 300 ms has to pass before the group is
  // killed.
  EXPECT_GE(took, 300ms);
  EXPECT_TRUE(child.reaped());
  EXPECT_FALSE(alive(pid));
  // The sleep is not a child of this process, so the test cannot wait for it and polls for up to a
  // second instead.
  for (int i = 0; i < 100 && alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(grandchild));
}

TEST(Supervisor, AShutdownDuringARestartDelayStartsNothing) {
  fakes::TempDir dir;
  SupervisorConfig c;
  c.comfyui_dir = dir.path;
  c.python = script(dir, "python", "echo run >> \"$0.runs\"\nexit 3\n").string();
  c.models = dir.path / "models";
  c.outputs = dir.path / "out";
  c.extra_model_paths = dir.path / "paths.yaml";
  c.url = "http://127.0.0.1:1";
  c = quick(c);
  // The first restart has no delay and only the second waits a step. Ten seconds leave ample time
  // to shut down in the middle of it.
  c.restart_step = 10s;
  fakes::CapturedLogs logs;
  asio::io_context io;
  auto s = spawn(io.get_executor(), c);
  auto end = std::chrono::steady_clock::now() + 10s;
  while (logs.count("restarting ComfyUI in 10s") < 1 && std::chrono::steady_clock::now() < end) io.run_for(10ms);
  auto t0 = std::chrono::steady_clock::now();
  fakes::run(io, s.shutdown());
  fakes::drain(io);
  // Far less than the 10 s step, so shutdown has to interrupt the delay, not sit it out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(support::readFile(c.python + ".runs"), "run\nrun\n");
  // No process was running during the delay, so there was nothing to report as stopped.
  EXPECT_EQ(logs.count("stopped ComfyUI"), 0u);
}

TEST(Supervisor, TheJobServerGetsTheTokenOnlyAsTheAgentsOwnAndAlwaysWatchesTheAgent) {
  fakes::TempDir dir;
  auto bin = script(dir, "server", "env > \"$0.env\"\n");
  // A blank variable is no token for the agent, so the server must not see one either.
  ::setenv("VELMORA_SERVER_TOKEN", " ", 1);
  SupervisorConfig c;
  c.velmora = true;
  c.server_bin = bin.string();
  c.url = "http://127.0.0.1:1";
  // Calls start directly, with no supervisor or probes around it. The script exits on its own, so
  // wait returns once the environment file is complete.
  auto child = start(c);
  child.wait();
  ::unsetenv("VELMORA_SERVER_TOKEN");
  auto env = support::readFile(bin.string() + ".env");
  EXPECT_EQ(env.find("VELMORA_SERVER_TOKEN"), std::string::npos) << env;
  // Without a parent of its own to watch, the agent is still the server's to outlive.
  EXPECT_NE(env.find("VELMORA_PARENT_PID=" + std::to_string(::getpid()) + "\n"), std::string::npos) << env;
  // Being leader of its own group is what lets a later stop signal reach the server's children
  // without touching the agent.
  EXPECT_EQ(child.processGroup(), child.pid());
}
