#pragma once
// The executor's render of one claimed attempt on the local backend and the operations that
// end attempts: withdrawal of a prompt, the lost look, reconciliation with trevik's view and
// the failure reports.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "attempt.hpp"
#include "claim.hpp"
#include "comfy.hpp"
#include "control.hpp"
#include "held.hpp"
#include "live_preview.hpp"
#include "outbox.hpp"
#include "progress_feed.hpp"
#include "throttle.hpp"
#include "view.hpp"

namespace agent::executor {

class UploadSlots;

struct ExecutorConfig {
  std::filesystem::path input_dir;
  std::optional<std::filesystem::path> output_dir;
  Duration poll_interval = 500ms;
  Duration idle_wait = 15s;
  Duration report_interval = 2s;
  // History checks may fail for this long (counted in whole seconds) before the attempt fails.
  Duration stop_answering = 60s;
  // The lost look is made on every n-th pending history answer.
  uint64_t lost_every = 10;
  std::optional<outbox::Outbox> outbox;
  std::optional<claim::Lease> lease;
  bool remove_job_folders = false;
  std::optional<live::LiveLink> live;
  live_preview::Timing live_preview;
  // The limit of the memory release while paused with a lease.
  Duration free_limit = 60s;
  // Prefix of /proc and /sys for the memory reading (tests only).
  std::string system_root;
};

struct Outputs {
  std::vector<comfy::OutputFile> files;  // never empty
};
struct Stitched {
  std::filesystem::path path;
};
using Rendered = std::variant<Outputs, Stitched>;

struct Failed {
  std::string message;
};
struct Cancelled {};
using End = std::variant<Rendered, Failed, comfy::Failure, Cancelled>;

class Executor {
 public:
  Executor(comfy::ComfyClient comfy, control::Reporter reporter, ExecutorConfig config,
           std::shared_ptr<SharedHeld> held, std::shared_ptr<UploadSlots> slots = nullptr);

  // The worker body: claims while the view offers work and the lease allows, renders one
  // attempt at a time and hands its files to a delivery task. Ends when the view closes.
  awaitable<void> run(view::Receiver view);
  awaitable<std::optional<Claim>> claim();
  awaitable<void> run_job(const Claim& claim, view::Receiver& view);

  awaitable<End> render(const Claim& claim, SharedThrottle& throttle, view::Receiver& view);
  // The stitch path of a render: ffmpeg joins the placed clips into "<attempt>-reel.mp4".
  awaitable<End> stitch(const Claim& claim, const nlohmann::ordered_json& graph, SharedThrottle& throttle,
                        view::Receiver& view);
  // Takes the prompt off the backend; logs and goes on when that fails.
  awaitable<void> withdraw(const std::string& prompt_id);
  // The backend has the prompt neither queued nor in its history; a failed look is not lost.
  awaitable<bool> lost(const std::string& prompt_id);
  awaitable<void> reconcile(const view::AgentView& view);
  awaitable<void> failed(const std::string& attempt, const comfy::Failure& failure);

 private:
  awaitable<End> submit(const Claim& claim, nlohmann::ordered_json graph, const std::string& client_id,
                        SharedThrottle& throttle, view::Receiver& view, comfy::ProgressFeed& feed);
  awaitable<End> follow(const Claim& claim, const std::string& prompt_id, SharedThrottle& throttle,
                        view::Receiver& view, comfy::ProgressFeed& feed);
  bool cancelled(const Claim& claim, const std::optional<view::AgentView>& view) const;
  // The media inputs in place; an end when they failed, or when the attempt was cancelled, lost
  // its lease or the agent stopped while they downloaded.
  awaitable<std::optional<End>> place_inputs(const Claim& claim, view::Receiver& view);

  void want_lease(const view::AgentView& view);
  awaitable<void> free_if_paused(const view::AgentView& view);
  awaitable<void> end_dead_render();
  // Sends every result left in the outbox again, each from a task of its own.
  awaitable<void> replay_outbox();

  comfy::ComfyClient comfy_;
  control::Reporter reporter_;
  ExecutorConfig config_;
  std::shared_ptr<SharedHeld> held_;
  Reconciler reconciler_;
  std::shared_ptr<UploadSlots> slots_;
  bool freed_ = false;
};

}  // namespace agent::executor
