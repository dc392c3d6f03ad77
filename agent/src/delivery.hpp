#pragma once
// The delivery of a rendered attempt: its kept outputs uploaded one after another (at most two
// attempts upload at once), the delivered files removed, and the outcome reported.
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
