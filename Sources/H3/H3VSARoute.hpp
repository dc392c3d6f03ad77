#pragma once
// A time route: which prompt text applies to which time spans of the clip (and to which
// stream), plus an optional chunking of the clip that limits which video blocks see each
// other. The sparse attention plans turn it into per-block routing data.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace h3 {

struct H3VSARoute {
  enum class Audience { all, video, audio };
  static const char* rawValue(Audience audience);
  static std::optional<Audience> audience(const std::string& raw);

  struct Span {
    double start = 0, end = 0;  // seconds from the first video frame; end exclusive
  };
  struct Chunk {
    double seconds = 0;
    int64_t radius = 0, count = 0, anchor = 0;
  };
  struct Clock {
    double split = 0, shift = 0;  // times at or after split move by shift
  };

  static constexpr size_t kMaxSpans = 32;  // span membership travels in 32-bit masks

  // textSeg: per text token 0 (unrouted) or span + 1. Without audiences every span speaks to
  // all. Throws std::invalid_argument for more than 32 spans or an audience count that differs
  // from the span count.
  H3VSARoute(std::vector<int32_t> textSeg, std::vector<Span> spans,
             std::optional<std::vector<Audience>> audiences = std::nullopt, bool textSeesAll = false,
             std::optional<Chunk> chunk = std::nullopt);

  std::vector<int32_t> textSeg;
  std::vector<Span> spans;
  bool textSeesAll = false;
  std::vector<Audience> audiences;
  std::optional<Chunk> chunk;
  std::optional<Clock> clock;

  // Bit s for every span s that holds the time and speaks to `to` (or to all).
  int32_t mask(double seconds, Audience to) const;
  // floor(seconds / chunk seconds) within 0 ..< count; throws std::logic_error without chunking.
  int64_t chunkIndex(double seconds) const;
  // Spans moved earlier by x seconds; no chunking and no clock.
  H3VSARoute shifted(double x) const;
};

}  // namespace h3
