#pragma once
// Live previews of a running job-server render: every newest preview notice is fetched from the
// server, uploaded to a presigned URL and announced to trevik with its step. One task per
// attempt beside the render; dropping the handle stops it at once.
#include <string>

#include "comfy.hpp"
#include "control.hpp"
#include "progress_feed.hpp"
#include "upload.hpp"
#include "workers.hpp"

namespace agent::live_preview {

struct Timing {
  Duration fetch = 20s;
  Duration ask = 10s;
  upload::Timing upload;
};

class LivePreview {
 public:
  explicit LivePreview(Task task) : task_(std::move(task)) {}
  LivePreview(LivePreview&&) = default;
  LivePreview& operator=(LivePreview&&) = default;
  ~LivePreview() { task_.abort(); }
  bool done() const { return task_.done(); }

 private:
  Task task_;
};

constexpr uint64_t kMaxBytes = 2097152;

std::unique_ptr<LivePreview> follow(asio::any_io_executor ex, std::string attempt,
                                    comfy::ProgressFeed::Previews::Receiver notices, comfy::ComfyClient comfy,
                                    control::Reporter reporter, Timing timing = {});

}  // namespace agent::live_preview
