/*
 * Builds a small vision-tower checkpoint from seeded random tensors. addTo appends to a checkpoint
 * the caller owns, so the tower can share a file with a text encoder, while write starts from an
 * empty one and saves it. Each tensor takes the next seed, so inserting or reordering a call
 * changes the values of the tensors after it.
 */
#include "Fixtures/Model/TinyQwen3VLVision.hpp"

#include <cmath>

namespace fixtures {
namespace {

// Seeded tensors with a fresh seed each, scaled so that activations stay near unit size.
class Filler {
 public:
  Filler(TinyCheckpoint& tiny, std::string prefix, at::ScalarType dtype, uint64_t seed)
      : tiny_(tiny), prefix_(std::move(prefix)), dtype_(dtype), seed_(seed) {}

  void random(const std::string& name, at::IntArrayRef shape, double scale, double offset = 0) {
    tiny_.add(prefix_ + name, (randomTensor(shape, at::kFloat, seed_++) * scale + offset).to(dtype_));
  }
  // The weight is divided by the root of its input width, so a sum over many inputs does not grow
  // with that width: 128 inputs give a factor of about 0.088.
  void linear(const std::string& name, int64_t out, int64_t in) {
    random(name + ".weight", {out, in}, 1.0 / std::sqrt(static_cast<double>(in)));
    random(name + ".bias", {out}, 0.1);
  }
  void norm(const std::string& name, int64_t width) {
    random(name + ".weight", {width}, 0.1, 1.0);
    random(name + ".bias", {width}, 0.1);
  }

 private:
  TinyCheckpoint& tiny_;
  std::string prefix_;
  at::ScalarType dtype_;
  uint64_t seed_;
};

}  // namespace

TinyCheckpoint& TinyQwen3VLVision::addTo(TinyCheckpoint& tiny, const std::string& prefix) const {
  Filler f(tiny, prefix, dtype, seed);
  // 1536 is the kernel's fan-in, 3 * 2 * 16 * 16.
  f.random("visual.patch_embed.proj.weight", {hidden, 3, 2, 16, 16}, 1.0 / std::sqrt(1536.0));
  f.random("visual.patch_embed.proj.bias", {hidden}, 0.1);
  f.random("visual.pos_embed.weight", {gridSide * gridSide, hidden}, 0.5);
  for (int64_t i = 0; i < blocks; ++i) {
    const std::string p = "visual.blocks." + std::to_string(i);
    f.norm(p + ".norm1", hidden);
    f.norm(p + ".norm2", hidden);
    f.linear(p + ".attn.qkv", 3 * hidden, hidden);
    f.linear(p + ".attn.proj", hidden, hidden);
    f.linear(p + ".mlp.linear_fc1", mlp, hidden);
    f.linear(p + ".mlp.linear_fc2", hidden, mlp);
  }
  // Four patch vectors side by side: 512 wide at the default hidden of 128.
  const int64_t joined = 4 * hidden;
  // The two kinds of merger differ in the norm's width alone: the final one normalizes single
  // patches (128 by default), the deepstack ones the joined vector (512).
  const auto merger = [&](const std::string& p, int64_t normWidth) {
    f.norm(p + ".norm", normWidth);
    f.linear(p + ".linear_fc1", joined, joined);
    f.linear(p + ".linear_fc2", out, joined);
  };
  merger("visual.merger", hidden);
  for (int64_t k = 0; k < deepstackMergers; ++k) {
    merger("visual.deepstack_merger_list." + std::to_string(k), joined);
  }
  return tiny;
}

void TinyQwen3VLVision::write(const std::filesystem::path& file, const std::string& prefix) const {
  TinyCheckpoint tiny;
  addTo(tiny, prefix).write(file);
}

}  // namespace fixtures
