/*
 * Answers two questions about a moment of the clip: which spans reach a given stream, as a bit
 * mask, and which chunk it falls in. The constructor makes audiences run parallel to spans, and
 * mask relies on that.
 */
#include "H3/H3VSARoute.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace h3 {

const char* H3VSARoute::rawValue(Audience audience) {
  switch (audience) {
    case Audience::all: return "all";
    case Audience::video: return "video";
    case Audience::audio: return "audio";
  }
  return "";
}

std::optional<H3VSARoute::Audience> H3VSARoute::audience(const std::string& raw) {
  for (Audience a : {Audience::all, Audience::video, Audience::audio})
    if (raw == rawValue(a)) return a;
  return std::nullopt;
}

H3VSARoute::H3VSARoute(std::vector<int32_t> textSeg_, std::vector<Span> spans_,
                       std::optional<std::vector<Audience>> audiences_, bool textSeesAll_,
                       std::optional<Chunk> chunk_)
    : textSeg(std::move(textSeg_)), spans(std::move(spans_)), textSeesAll(textSeesAll_), chunk(chunk_) {
  if (spans.size() > kMaxSpans)
    throw std::invalid_argument("time route with " + std::to_string(spans.size()) + " spans (at most 32)");
  if (audiences_ && audiences_->size() != spans.size())
    throw std::invalid_argument("time route with " + std::to_string(audiences_->size()) + " audiences for " +
                                std::to_string(spans.size()) + " spans");
  audiences = audiences_ ? *audiences_ : std::vector<Audience>(spans.size(), Audience::all);
}

// With spans [0, 2) and [1, 3) open to all, 1.5 s gives 3 and 2.0 s gives 2.
int32_t H3VSARoute::mask(double seconds, Audience to) const {
  uint32_t bits = 0;
  // The second bound keeps the shift below 32 even if the public spans vector has grown since
  // construction. Span 31 sets the sign bit, so a nonzero mask can be negative.
  for (size_t s = 0; s < spans.size() && s < kMaxSpans; ++s) {
    if (!(spans[s].start <= seconds && seconds < spans[s].end)) continue;
    if (audiences[s] == Audience::all || audiences[s] == to) bits |= 1u << s;
  }
  return static_cast<int32_t>(bits);
}

int64_t H3VSARoute::chunkIndex(double seconds) const {
  if (!chunk) throw std::logic_error("chunkIndex of a time route without chunks");
  double q = std::floor(seconds / chunk->seconds);
  if (!(q > 0)) return 0;  // also NaN
  // The upper clamp comes before the cast because a huge double does not fit int64_t. With 2 s
  // chunks and a count of 3, 7.3 s gives 3, clamped to 2.
  return std::max<int64_t>(0, static_cast<int64_t>(std::min(q, static_cast<double>(chunk->count - 1))));
}

H3VSARoute H3VSARoute::shifted(double x) const {
  std::vector<Span> moved;
  // Span order is kept, so the span numbers in textSeg still hold.
  for (const Span& s : spans) moved.push_back({s.start - x, s.end - x});
  return H3VSARoute(textSeg, moved, audiences, textSeesAll, std::nullopt);
}

}  // namespace h3
