#pragma once
// A PDD file for a tiny H3 tower and the reference folder ("h3_pdd") the render checks it
// against. The file holds the head bank (`fineSteps` video and audio output heads of the
// tower's widths), trunk LoRA factors on block 0 (rank 4 on the projections, rank 8 on the
// adaLN projection in the ordinary tower's 96 time-embedding features) and the tower it was
// made for in its metadata. The folder holds video_out_<tower>.safetensors for both stock
// towers, the tiny tower's own video_out weight under `name`, and basis_<trunk> fitted to its
// adaLN table (none for a tower without one).
#include <cstdint>
#include <filesystem>
#include <string>

#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "Fixtures/Model/TinyH3Transformer.hpp"

namespace fixtures {

struct TinyH3PDD {
  TinyH3Transformer tower;
  int64_t fineSteps = 32;
  std::string partition = "ref2va";  // empty for none
  int64_t headWidth = 0;             // the heads' input width; the tower's hidden when 0
  uint64_t seed = 41;

  TinyCheckpoint checkpoint() const;
  void write(const std::filesystem::path& file) const { checkpoint().write(file); }
};

void writeH3PDDReferences(const std::filesystem::path& folder, const TinyH3Transformer& tower,
                          const std::string& name = "ref2va", const std::string& trunk = "ref2va");

}  // namespace fixtures
