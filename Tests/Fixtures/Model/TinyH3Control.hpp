#pragma once
// A tiny H3 control patch in the real tensor names and metadata, shaped for a TinyH3Transformer
// of the same widths: the input and before projections, n control blocks with their adaLN,
// attention, MLP and norms, and one after projection each.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Fixtures/Model/TinyCheckpoint.hpp"

namespace fixtures {

struct TinyH3Control {
  int64_t hidden = 64;
  int64_t heads = 1;
  int64_t mlp = 80;
  int64_t tableWidth = 64;  // the tower's adaln_t_table columns
  int64_t blocks = 2;
  std::optional<std::string> places = "[0, 2]";  // control_blocks_places, verbatim
  std::optional<std::string> form = "adaln_basis";
  int64_t projInWidth = 196;
  bool zeroAfter = false;  // after projections of zeros: the patch then changes nothing
  uint64_t seed = 71;

  TinyCheckpoint checkpoint() const;
  void write(const std::filesystem::path& file) const { checkpoint().write(file); }
};

}  // namespace fixtures
