/*
 * Runs the program from its arguments to its exit status. main_entry sets up logging, answers the
 * version flag or a manual mode, and otherwise lets run_agent drive agent_mode on a
 * single-threaded io_context. agent_mode builds one Agent from the configuration; the workers
 * subscribe to its view sender and report through a channel whose receiver it holds. It then waits
 * for the session loop, a shutdown signal or the supervisor giving up, and takes the pieces down
 * in order.
 */
#include "startup.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <iostream>

#include "claim.hpp"
#include "cleanup.hpp"
#include "delivery.hpp"
#include "downloads.hpp"
#include "executor.hpp"
#include "config.hpp"
#include "error.hpp"
#include "logging.hpp"
#include "live.hpp"
#include "manual.hpp"
#include "session.hpp"
#include "supervisor.hpp"
#include "sysinfo.hpp"

namespace agent {
using namespace asio::experimental::awaitable_operators;
namespace {

const Log kStartupLog("main");

// At every start fresh download settings: the configured hub program and the agent's volume.
std::function<Task()> downloads_worker(asio::any_io_executor ex, const Agent& agent, control::Reporter reporter) {
  // The factory keeps a reference to the Agent, not a copy, so the Agent must outlive every start.
  // Each start subscribes anew and so gets a view receiver of its own.
  return [ex, &agent, reporter] {
    auto config = downloads::DownloadConfig::make(agent.config.models_dir);
    config.hf = agent.config.hf_bin;
    config.volume = agent.volume;
    auto view = agent.views.subscribe();
    return Task::spawn(ex, [config, view, reporter]() { return downloads::run(config, view, reporter); });
  };
}

// At every start a fresh executor over the same held attempts and upload slots.
std::function<Task()> executor_worker(asio::any_io_executor ex, const Agent& agent, control::Reporter reporter,
                                      executor::ExecutorConfig config) {
  // Made outside the lambda, so a restarted executor finds the attempts and slots of the one
  // before it; inside, each restart would begin with none held.
  auto held = std::make_shared<executor::SharedHeld>();
  auto slots = std::make_shared<executor::UploadSlots>(2);
  return [ex, &agent, reporter, config, held, slots] {
    auto executor = std::make_shared<executor::Executor>(agent.backend, reporter, config, held, slots);
    auto view = agent.views.subscribe();
    return Task::spawn(ex, [executor, view]() { return executor->run(view); });
  };
}

// Returns normally after a shutdown signal. An error from the session loop or the supervisor is
// rethrown only after the cleanup, and run_agent turns it into status 1.
awaitable<void> agent_mode() {
  auto ex = co_await asio::this_coro::executor;
  // Must come before the secrets leave the environment; from here on they are taken from this
  // object.
  auto config = config::Config::from_env();
  // Read once; no child of the agent inherits the secrets.
  for (auto& name : sysinfo::secret_variables()) ::unsetenv(name.c_str());
  kStartupLog.info("trevik agent starting", {{"version", kVersion}, {"image_tag", config.image_tag}, {"convex", config.convex_url},
                                      {"models", config.models_dir.string()}, {"mounted", config.mounted ? "true" : "false"},
                                      {"boot_id", sysinfo::boot_id()}});
  bool velmora = config.backend == config::Backend::Velmora;
  auto agent = std::make_unique<Agent>();
  agent->config = config;
  agent->backend = comfy::ComfyClient::make(config.comfyui_url);
  if (velmora) {
    // Each call takes the client made so far and returns its replacement, so the second must build
    // on the first to keep both settings.
    agent->backend = comfy::ComfyClient::with_velmora(agent->backend, config.velmora_version_file);
    agent->backend = comfy::ComfyClient::with_server_token(agent->backend, config.velmora_server_token);
  }
  auto outbox = outbox::Outbox(config.models_dir, outbox::Outbox::owner_of(config.convex_url, config.machine_key));
  auto live_link = live::LiveLink::spawn(ex);

  std::filesystem::path input_dir = velmora ? config.velmora_data / "input" : config.comfyui_dir / "input";
  std::optional<supervisor::SupervisorConfig> supervised;
  if (config.start_backend) supervised = supervisor::SupervisorConfig::from_config(config, config.trevik_root);
  // The ComfyUI the agent starts writes where its supervisor tells it to, so that folder is the
  // one the executor reads and cleans.
  std::optional<std::filesystem::path> output_dir;
  if (velmora) output_dir = config.velmora_data / "output";
  else if (supervised) output_dir = supervised->outputs;
  // A supervised ComfyUI always passes this test. With Velmora the output folder is set even when
  // the agent doesn't start it, but the folders may then be in use, so nothing is swept. The sweep
  // comes before the supervisor is spawned, so it can't remove files of the backend about to
  // start.
  if (output_dir && (!velmora || (config.global && config.start_backend))) {
    cleanup::sweep_inputs(input_dir);
    cleanup::sweep_outputs(*output_dir);
  }
  std::optional<supervisor::Supervisor> backend_supervisor;
  if (supervised) backend_supervisor = supervisor::spawn(ex, *supervised);

  auto [reporter, receiver] = control::report_channel();
  agent->reports = std::make_unique<control::ReportReceiver>(std::move(receiver));
  std::optional<claim::Lease> lease;
  if (config.claim_socket) {
    claim::ClaimConfig cc;
    cc.socket = *config.claim_socket;
    cc.resource = config.claim_resource;
    cc.display = config.claim_name;
    cc.owner_key = claim::owner_key(config.models_dir);
    cc.token = config.claim_token;
    kStartupLog.info("claiming jobs only while holding the lease from claimd",
              {{"socket", cc.socket.string()}, {"resource", cc.resource}});
    // cc is moved away here, so the log line that reads it has to come first.
    lease = claim::Lease::spawn(ex, std::move(cc));
  }
  executor::ExecutorConfig executor_config;
  executor_config.input_dir = input_dir;
  executor_config.output_dir = output_dir;
  executor_config.outbox = outbox;
  executor_config.lease = lease;
  executor_config.remove_job_folders = config.global && velmora;
  executor_config.live = live_link;
  agent->workers = std::make_unique<Workers>(std::vector<std::pair<std::string, std::function<Task()>>>{
      {"executor", executor_worker(ex, *agent, reporter, executor_config)}, {"downloads", downloads_worker(ex, *agent, reporter)}});
  // Start-up keeps no reporter of its own: the workers that report hold theirs.
  { auto dropped = std::move(reporter); }

  // The || operator waits for the first branch that succeeds, so a branch that threw would not end
  // the wait by itself. caught turns the error into a result, and get() rethrows it below. The
  // index follows the order written: 0 the session loop, 1 the signal, 2 the supervisor.
  auto outcome = co_await (caught([&]() -> awaitable<bool> {
                             co_await run(*agent);
                             co_return true;
                           }()) ||
                           shutdown_signal(config.parent_pid) ||
                           caught([&]() -> awaitable<bool> {
                             co_await supervisor::gave_up(backend_supervisor);
                             co_return true;
                           }()));
  if (outcome.index() == 1) kStartupLog.info("shutting down");
  agent->workers->abort_all();
  // The workers are stopped first, so they aren't using the backend while it goes down. If the
  // supervisor itself ended the wait, there is no shutdown to ask of it.
  if (backend_supervisor && outcome.index() != 2) co_await backend_supervisor->shutdown();
  if (outcome.index() == 0) std::get<0>(outcome).get();
  if (outcome.index() == 2) std::get<2>(outcome).get();
}

int run_agent() {
  asio::io_context io(1);
  std::exception_ptr failure;
  asio::co_spawn(io, agent_mode(), [&](std::exception_ptr e) {
    failure = e;
    // Other coroutines may still have work queued on the context; without the stop, run() would go
    // on serving them and not return.
    io.stop();
  });
  io.run();
  if (!failure) return 0;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::cerr << error_report(e) << std::flush;
  }
  return 1;
}

}  // namespace

// Only the version flag returns to the caller; the normal path ends the process at the bottom.
int main_entry(const std::vector<std::string>& args) {
  install_logging(log_filter(config::read_var(kLogFilterVariable)));
  if (!args.empty() && args[0] == "--version") {
    std::cout << "trevik-agent " << kVersion << "\n" << std::flush;
    return 0;
  }
  int status;
  try {
    auto mode = manual::mode(args);
    if (mode) manual::run(*mode);
    status = run_agent();
  } catch (const std::exception& e) {
    std::cerr << error_report(e) << std::flush;
    status = 1;
  }
  // _exit runs no destructors and flushes no streams, so log lines and buffered output must be
  // written out first.
  spdlog::default_logger_raw()->flush();
  std::fflush(nullptr);
  // Blocking requests still in flight (a backend that does not answer) must not hold up the exit.
  ::_exit(status);
}

}  // namespace agent
