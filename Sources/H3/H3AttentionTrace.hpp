#pragma once
// What the block-sparse attention decided and ran in every block of one forward
// (VELMORA_H3_ATTN_TRACE=1), printed as one JSON line per forward.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

namespace h3 {

struct H3AttentionTrace {
  struct Collector {
    int64_t forward = -1, block = -1;
    nlohmann::json records = nlohmann::json::array();
    float sigma = 0;
    int64_t tokens = 0;
    bool active = false;

    void begin(float sigma, int64_t tokens);
    void lists(int64_t heads, int64_t blocks, int64_t prefix, int64_t initial, int64_t longest, bool routed,
               bool chunked, int64_t radius, int64_t anchor);
    void attention(int64_t heads, int64_t blocks, int64_t prefix, int64_t rows, int64_t maxK, int64_t qbs,
                   bool staged);
    nlohmann::json finish();
  };

  static bool enabled();
  static Collector& collector();
  static void begin(float sigma, int64_t tokens);
  static void block(int64_t index);
  // Prints "H3 attention trace {...}" and returns the report when enabled.
  static std::optional<nlohmann::json> report();
};

}  // namespace h3
