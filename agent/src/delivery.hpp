#pragma once
// The delivery of a rendered attempt: its kept outputs uploaded one after another (at most two
// attempts upload at once), the delivered files removed, and the outcome reported; and the
// reports of an attempt's end, a result through the outbox, a failure patiently.
#include <memory>
#include <string>

#include "executor.hpp"
#include "upload.hpp"

namespace agent::executor {

// At most `permits` holders at once; waiting takes nothing from anyone.
class UploadSlots {
 public:
  explicit UploadSlots(size_t permits = 2) : free_(permits) {}
  bool try_take();
  awaitable<void> take();
  void give_back();

 private:
  size_t free_;
  Signal freed_;
};

// The attemptFailed report: {"attemptId", "error", "bootId"}.
control::Report failed_report(const std::string& attempt, const std::string& message);
// Queues the failure and keeps asking patiently in a task of its own.
awaitable<void> send_failure(const control::Reporter& reporter, const std::string& attempt, const std::string& message);
// The same; once trevik took the failure, the last 16000 characters of the log follow as
// attemptLog, worth one try.
awaitable<void> send_failure_with_log(const control::Reporter& reporter, const std::string& attempt,
                                      const std::string& message, const std::string& log);

// Sends the success until trevik takes it; with `save` the entry is written to the outbox
// first, and it leaves the outbox once taken.
awaitable<void> send_result(control::Reporter reporter, std::string attempt, nlohmann::ordered_json args,
                            std::optional<outbox::Outbox> outbox, bool save);

struct DeliveryConfig {
  std::optional<std::filesystem::path> output_dir;
  std::optional<outbox::Outbox> outbox;
  Duration report_interval = 2s;
  bool remove_job_folders = false;
  upload::Timing upload;
};

awaitable<void> upload_task(Rendered rendered, std::string attempt, DeliveryConfig config, comfy::ComfyClient comfy,
                            control::Reporter reporter, std::shared_ptr<SharedHeld> held,
                            std::shared_ptr<UploadSlots> slots, std::shared_ptr<SharedThrottle> throttle);

}  // namespace agent::executor
