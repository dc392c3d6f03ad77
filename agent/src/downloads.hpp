#pragma once
// The downloads worker: picks the view's family and single-file requests one at a time, claims
// each against the other machines, runs it under the storage lock and reports how it ended.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "async.hpp"
#include "control.hpp"
#include "lock.hpp"
#include "storage_id.hpp"
#include "values.hpp"
#include "view.hpp"

namespace agent::downloads {

struct CivitaiConfig {
  std::string base = "https://civitai.com";
  Duration timeout = 60s;
  uint32_t retries = 3;
  bool https_only = true;
  Duration connect_timeout = 30s;
};

struct DownloadConfig {
  std::filesystem::path models;
  std::string hf = "hf";
  CivitaiConfig civitai;
  Duration hf_grace = 60s;
  Duration hf_stall = 15s;
  Duration hf_poll = 1s;
  Duration stop_grace = 3s;
  uint32_t hf_retries = 3;
  Duration progress_every = 5s;
  lock::Timing lock;
  std::shared_ptr<storage_id::VolumeCell> volume = std::make_shared<storage_id::VolumeCell>();
  uint64_t free_margin = 10737418240ull;
  // How long a picked request rests, and how often a held lock is kept fresh.
  Duration cooldown = 600s;
  Duration keep_every = 30s;

  static DownloadConfig make(std::filesystem::path models);
  // Every time of the worker, its runner, its lock and its Civitai fetch times `factor`, for
  // tests; the lock's whole-second limits stay at least a second.
  DownloadConfig scaled(double factor) const;
};

// Bytes transferred so far by one fetch; called from the fetching thread.
using Progress = std::function<void(uint64_t)>;

// The picked request with the view's known files at the time.
struct Next {
  std::variant<view::DownloadRequest, view::FileDownload> request;
  std::vector<std::string> known;
  const std::string& request_id() const;
};

using Clock = std::chrono::steady_clock;
using Cooldown = std::map<std::string, Clock::time_point>;

// One pass over the view: prunes the rests, then picks the first family request without one,
// else the first single file.
std::optional<Next> pick(Cooldown& cooldown, const view::AgentView& view, Clock::time_point now, Duration rest);

awaitable<void> run(DownloadConfig config, view::Receiver views, control::Reporter reporter);
awaitable<void> report_done(const DownloadConfig& config, const std::string& request_id,
                            const std::vector<std::string>& known, const control::Reporter& reporter);
// The arguments of a done report after the request id: present and other files, free and total
// bytes; throws "free space in <models>".
values::json files_report(const std::filesystem::path& models, const std::optional<storage_id::Volume>& volume,
                          const std::vector<std::string>& known);
// The relative path of a single file: under diffusion_models/ or loras/, a .safetensors name.
std::optional<std::filesystem::path> file_local(const std::string& local);
// The relative path of a family's file: safe, and not in a dot folder of the models root.
std::optional<std::filesystem::path> family_local(const std::string& local);

// Offers progress reports of one download without waiting, at most one per `every`.
class ProgressReports {
 public:
  // `ex` is the reporter's executor.
  ProgressReports(asio::any_io_executor ex, control::Reporter reporter, std::string request_id, Duration every);
  // Callable from any thread: the report itself is offered on the reporter's executor.
  void offer(uint64_t done, uint64_t total);

 private:
  asio::any_io_executor ex_;
  control::Reporter reporter_;
  std::string request_id_;
  Duration every_;
  std::mutex lock_;
  std::optional<Clock::time_point> last_;
};

// Family requests.
awaitable<void> download(const DownloadConfig& config, const view::DownloadRequest& request,
                         const std::vector<std::string>& known, const control::Reporter& reporter);
// Single-file requests; the token it obtains goes into `token` for the failure text.
awaitable<void> file_download(const DownloadConfig& config, const view::FileDownload& request,
                              const std::vector<std::string>& known, const control::Reporter& reporter,
                              std::optional<std::string>& token);

// Runs `body` holding the storage lock (waiting for it), kept fresh by a keeper; the lock is
// released whatever the body's outcome.
awaitable<void> locked(const DownloadConfig& config, const std::string& family,
                       std::function<awaitable<void>(std::shared_ptr<lock::DownloadLock>)> body);

// {"requestId": <id>}, the start of every report about one request.
values::json request_args(const std::string& request_id);
// "creating <dir>" around the system error.
void create_dirs(const std::filesystem::path& dir);
// (free bytes) of the models root under the view's volume, with the context "free space in".
uint64_t free_bytes(const DownloadConfig& config);
// a + b, or the largest count when that does not fit: sizes from trevik may be anything.
uint64_t add_bytes(uint64_t a, uint64_t b);
// Bytes to whole GiB, up for what is needed and down for what is free.
uint64_t gib_up(uint64_t bytes);
uint64_t gib_down(uint64_t bytes);

}  // namespace agent::downloads
