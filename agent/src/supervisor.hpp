#pragma once
// The supervised local backend: velmora-server or ComfyUI's main.py started in its own process
// group, probed until it answers, restarted after growing delays when it exits or stops
// answering, and stopped at shutdown.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Support/Subprocess.hpp"
#include "async.hpp"
#include "config.hpp"
#include "workers.hpp"

namespace agent::supervisor {

// The model folders the backend is told about, in the order of its paths file.
const std::vector<std::string>& model_folders();

struct SupervisorConfig {
  std::filesystem::path comfyui_dir;
  std::string python = "python";
  std::string url;
  std::filesystem::path models;
  std::filesystem::path outputs = "/opt/trevik/outputs";
  std::filesystem::path extra_model_paths = "/opt/trevik/extra_model_paths.yaml";
  std::string server_bin;
  std::filesystem::path data;
  Duration ready_timeout = 120s;
  Duration probe_interval = 10s;
  // "Bearer <token>"; sensitive.
  std::optional<std::string> token;
  uint32_t max_failures = 5;
  bool velmora = false;
  // The wait between probes until the backend first answers, the unit of the restart delays
  // and the SIGTERM grace; shortened only by tests.
  Duration first_wait = 1s;
  Duration restart_step = 5s;
  Duration stop_grace = 3s;

  // `root` holds ComfyUI's output folder and paths file.
  static SupervisorConfig from_config(const config::Config& config, const std::filesystem::path& root = "/opt/trevik");
};

// The explicit port of the URL, else its scheme's default; 8188 for anything else.
uint16_t port_of(const std::string& url);
// "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
std::string status_text(const support::ExitStatus& status);
std::string extra_model_paths_yaml(const std::filesystem::path& models);

std::vector<std::string> argv_of(const SupervisorConfig& config);
void prepare(const SupervisorConfig& config);
support::Subprocess start(const SupervisorConfig& config);
// SIGTERM to the child's group, then SIGKILL to it once `grace` has passed; reaps the child.
void stop_group(support::Subprocess& child, Duration grace);

class Supervisor {
 public:
  struct State {
    Watch<bool>::Sender shutdown{false};
    std::exception_ptr error;
    Task task;
  };
  // Sets the shutdown cell and waits until the backend is stopped and the task has ended.
  awaitable<void> shutdown();
  std::shared_ptr<State> state;
};

Supervisor spawn(asio::any_io_executor ex, SupervisorConfig config);
awaitable<void> supervise(SupervisorConfig config, Watch<bool>::Receiver shutdown);
// Throws once the supervisor ended on its own; never completes without one.
awaitable<void> gave_up(const std::optional<Supervisor>& supervisor);

}  // namespace agent::supervisor
