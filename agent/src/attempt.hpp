#pragma once
// One claimed render attempt as trevik hands it out, read strictly: a reply that does not fit
// is refused whole, naming the key.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async.hpp"
#include "inputs.hpp"

namespace agent::executor {

struct LiveAccess {
  std::string url;
  std::string token;
  std::string topic;
  bool operator==(const LiveAccess&) const = default;
};

struct Claim {
  std::string attempt_id;
  std::string job_id;
  std::string job_type;
  uint32_t version = 0;
  std::string graph;  // JSON text, parsed by the render
  std::vector<inputs::MediaInput> media;
  uint64_t timeout_sec = 0;
  std::optional<LiveAccess> live;
  bool operator==(const Claim&) const = default;

  bool is_stitch() const { return job_type == "h3-stitch"; }
  // max(timeoutSec, 1) seconds, saturating where the clock's range ends.
  Duration deadline() const;
};

// The claim reply as it arrives from trevik (whole floats already integers).
Claim read_claim(const nlohmann::json& j);
// The same from JSON text, where a repeated key and "600.0" are refused as well.
Claim read_claim_text(std::string_view text);

}  // namespace agent::executor
