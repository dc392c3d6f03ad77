#pragma once
// One backend session after another: connect, wait for the local backend, register, follow the
// view, send heartbeats and node reports, and deliver the workers' reports.
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "async.hpp"
#include "comfy.hpp"
#include "config.hpp"
#include "control.hpp"
#include "storage_id.hpp"
#include "view.hpp"
#include "workers.hpp"

namespace agent {

constexpr const char* kVersion = "0.1.0";

// The durations of a session and of the run loop.
struct Timing {
  Duration call_limit = 30s;
  Duration heartbeat = 15s;
  Duration node_info = 60s;
  Duration backoff_base = 2s;
  Duration backoff_cap = 60s;
  Duration long_session = 60s;
  Duration retry_delay = 1s;
  Duration backend_poll = 2s;
};

struct Agent {
  config::Config config;
  comfy::ComfyClient backend;
  std::deque<control::Report> pending;
  std::unique_ptr<Workers> workers;
  view::Sender views{std::nullopt};
  std::shared_ptr<storage_id::VolumeCell> volume = std::make_shared<storage_id::VolumeCell>();
  std::unique_ptr<control::ReportReceiver> reports;
  Timing timing;
};

// The storage description, with the context "storage id in <models>".
storage_id::StorageInfo storage_info(const config::Config& config);
awaitable<void> report_files(control::ConvexControl& control, const config::Config& config,
                             const storage_id::VolumeCell& volume, const std::vector<std::string>& known);
awaitable<void> report_node_info(control::ConvexControl& control, const comfy::ComfyClient& backend,
                                 std::optional<std::string>& last_taken);
// Both "ffmpeg -version" and "ffprobe -version" run and exit 0, each within `limit`.
awaitable<bool> media_tools_present(Duration limit = 10s);

// Runs one session; returns only by throwing the error that ended it.
awaitable<void> session(Agent& agent);
// The delay before the next session after `failures` quick failures.
Duration backoff(const Timing& timing, uint32_t failures);
// Never returns on its own.
awaitable<void> run(Agent& agent);
// Completes on SIGTERM, Ctrl-C or the parent's end.
awaitable<void> shutdown_signal(std::optional<int> parent_pid, Duration parent_poll = 2s);

}  // namespace agent
