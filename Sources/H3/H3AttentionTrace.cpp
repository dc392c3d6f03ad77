/*
 * Gathers attention records for one forward at a time in a process-wide collector and prints them
 * as JSON when the environment switch is on. A forward starts with begin, which clears the
 * previous records; block then sets the index stamped on later entries, and report closes the
 * forward and returns it. Entries arriving outside that span are dropped.
 */
#include "H3/H3AttentionTrace.hpp"

#include <cstdlib>
#include <cstring>
#include <iostream>

namespace h3 {

// The count starts at -1, so the first forward reports 0. Block goes back to -1, which marks
// entries recorded before block() is called.
void H3AttentionTrace::Collector::begin(float sigma_, int64_t tokens_) {
  forward += 1;
  block = -1;
  records = nlohmann::json::array();
  sigma = sigma_;
  tokens = tokens_;
  active = true;
}

void H3AttentionTrace::Collector::lists(int64_t heads, int64_t blocks, int64_t prefix, int64_t initial,
                                        int64_t longest, bool routed, bool chunked, int64_t radius,
                                        int64_t anchor) {
  if (!active) return;
  records.push_back({{"kind", "lists"}, {"block", block}, {"heads", heads}, {"blocks", blocks},
                     {"prefix", prefix}, {"initial", initial}, {"longest", longest},
                     {"rebuilt", initial != longest}, {"routed", routed}, {"chunked", chunked},
                     {"radius", radius}, {"anchor", anchor}});
}

void H3AttentionTrace::Collector::attention(int64_t heads, int64_t blocks, int64_t prefix, int64_t rows,
                                            int64_t maxK, int64_t qbs, bool staged) {
  if (!active) return;
  records.push_back({{"kind", "attention"}, {"block", block}, {"heads", heads}, {"blocks", blocks},
                     {"prefix", prefix}, {"rows", rows}, {"maxK", maxK}, {"qbs", qbs}, {"staged", staged}});
}

// Only stops recording: the records stay until the next begin, so a second report repeats the same
// forward.
nlohmann::json H3AttentionTrace::Collector::finish() {
  active = false;
  return {{"forward", forward}, {"sigma", static_cast<double>(sigma)}, {"tokens", tokens}, {"records", records}};
}

bool H3AttentionTrace::enabled() {
  // Read once per process; later changes to the environment go unnoticed.
  static const bool v = [] {
    const char* e = std::getenv("VELMORA_H3_ATTN_TRACE");
    return e && std::strcmp(e, "1") == 0;
  }();
  return v;
}

H3AttentionTrace::Collector& H3AttentionTrace::collector() {
  static Collector c;
  return c;
}

void H3AttentionTrace::begin(float sigma, int64_t tokens) {
  if (enabled()) collector().begin(sigma, tokens);
}

void H3AttentionTrace::block(int64_t index) {
  if (enabled()) collector().block = index;
}

std::optional<nlohmann::json> H3AttentionTrace::report() {
  if (!enabled()) return std::nullopt;
  nlohmann::json r = collector().finish();
  std::cout << "H3 attention trace " << r.dump() << std::endl;
  return r;
}

}  // namespace h3
