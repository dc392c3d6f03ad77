#include "attempt.hpp"

#include "strict_json.hpp"

namespace agent::executor {
using namespace strict_json;

namespace {

LiveAccess read_live(const json& j) {
  Fields f(j, "struct LiveAccess", {"url", "token", "topic"}, kObjectOnly);
  return {read_text(f.required(0)), read_text(f.required(1)), read_text(f.required(2))};
}

}  // namespace

Duration Claim::deadline() const {
  using namespace std::chrono;
  uint64_t seconds = std::max<uint64_t>(timeout_sec, 1);
  // Far beyond any render: the clock's end stands in for "never".
  constexpr uint64_t kMax = 100ull * 365 * 24 * 3600;
  return duration_cast<Duration>(std::chrono::seconds(std::min(seconds, kMax)));
}

Claim read_claim(const json& j) {
  // Objects only: a claim is one object of named fields, never a list of values in order.
  Fields f(j, "struct Claim", {"attemptId", "jobId", "jobType", "version", "graph", "media", "timeoutSec", "live"},
           kObjectOnly);
  Claim c;
  c.attempt_id = read_text(f.required(0));
  c.job_id = read_text(f.required(1));
  c.job_type = read_text(f.required(2));
  c.version = static_cast<uint32_t>(read_unsigned(f.required(3), kU32, "u32"));
  c.graph = read_text(f.required(4));
  c.media = read_list<inputs::MediaInput>(f.required(5), inputs::read_media_input);
  c.timeout_sec = read_unsigned(f.required(6), kU64, "u64");
  if (auto* live = f.get(7)) c.live = read_nullable<LiveAccess>(*live, read_live);
  return c;
}

Claim read_claim_text(std::string_view text) { return read_claim(parse_record(text)); }

}  // namespace agent::executor
