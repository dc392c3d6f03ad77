#pragma once
// VELMORA_H3_BLOCK_TRACE=<root>: a bounded sample of the hidden rows after the embedding and
// after selected blocks of one forward call, written to <root>/call_NNNN/ with a layout.json,
// to compare row by row with reference dumps. At most 256 rows per segment kind.
#include <ATen/ATen.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "H3/H3Layout.hpp"

namespace h3 {

class H3BlockTrace {
 public:
  // Nothing when the root is unset. Reads the provenance file named by
  // VELMORA_H3_TRACE_PROVENANCE; a bad setup throws std::runtime_error naming the file or folder.
  static std::unique_ptr<H3BlockTrace> make(const H3Layout& layout, float sigma, int64_t call);
  static std::optional<std::string> root();

  H3BlockTrace(std::filesystem::path directory, const H3Layout& layout, float sigma, nlohmann::json provenance,
               std::string runManifest, int64_t call);

  void observe(const at::Tensor& hidden, const std::string& block);
  void finish();
  // Self-test on a small layout in a temporary folder; prints its PASS line or throws.
  static void validateSmallCapture();

  std::filesystem::path directory;
  std::vector<int32_t> indices;
  nlohmann::json metadata;
  std::map<std::string, at::Tensor> arrays;
};

}  // namespace h3
