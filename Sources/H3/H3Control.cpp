/*
 * Loads a control patch against an already loaded tower and builds the tensors a control run
 * starts from. The constructor checks the patch's form, the placement of its blocks and the shapes
 * of its weights, so a patch that doesn't fit the tower is refused at load time and not in the
 * middle of a forward pass. At run time, rows turns control latents into fixed-width rows, start
 * merges them with the tower's embedded rows, and rowWeights gives a strength for each row. The
 * last two walk the same layout segments, so their rows line up.
 */
#include "H3/H3Control.hpp"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <system_error>

#include "H3/H3Pack.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/CheckpointShapes.hpp"
#include "VelmoraCore/Eval.hpp"

namespace h3 {
namespace {

using core::LoadError;
using Kind = H3Layout::Kind;

std::string listText(const std::vector<int64_t>& values) {
  std::string s = "[";
  for (size_t i = 0; i < values.size(); ++i) s += (i ? ", " : "") + std::to_string(values[i]);
  return s + "]";
}

std::string shapeOf(const core::LinearLayer& l) {
  return "[" + std::to_string(l.outFeatures()) + ", " + std::to_string(l.inFeatures()) + "]";
}

// Reads the weights of one patch and puts the file's name in front of each refusal. It borrows the
// checkpoint by reference and so must not outlive it.
struct PatchLoader {
  core::Checkpoint& ck;
  std::string name;
  core::Int8Storage storage;

  [[noreturn]] void refuse(const std::string& why) const { throw LoadError::unsupported(name + ": " + why); }

  core::LinearPtr linear(const std::string& key, at::ScalarType dtype) const {
    return ck.linear(key, dtype, storage, false);
  }
  at::Tensor norm(const std::string& key) const { return ck.tensor(key).to(at::kBFloat16); }

  // A control block must be shaped like the tower's own, or the forward would index past it.
  void sameShape(const std::string& key, const core::LinearPtr& mine, const core::LinearPtr& towers) const {
    if (mine->inFeatures() != towers->inFeatures() || mine->outFeatures() != towers->outFeatures())
      refuse(key + " is " + shapeOf(*mine) + ", not " + shapeOf(*towers) + " like the tower's blocks");
  }
  void sameWidth(const std::string& key, const at::Tensor& mine, const at::Tensor& towers) const {
    if (mine.numel() != towers.numel())
      refuse(key + " has " + std::to_string(mine.numel()) + " values, not " + std::to_string(towers.numel()) +
             " like the tower's blocks");
  }

  // Gives the tower block index for each of the n control blocks, read from a JSON array in the
  // metadata. With 40 tower blocks, [0, 5, 10] passes, while [0, 5, 5], [5, 10] and [0, 40] are
  // refused.
  std::vector<int64_t> places(int64_t n, int64_t towerBlocks) const {
    const auto& meta = ck.metadata();
    const std::string listed = "control_blocks_places doesn't list its " + std::to_string(n) + " blocks";
    auto it = meta.find("control_blocks_places");
    if (it == meta.end()) refuse(listed);
    // The last argument turns parse exceptions off: malformed JSON gives a discarded value, which
    // is not an array and so ends in the same refusal as a missing list.
    nlohmann::json j = nlohmann::json::parse(it->second, nullptr, false);
    if (!j.is_array()) refuse(listed);
    std::vector<int64_t> out;
    for (const auto& v : j) {
      if (!v.is_number_integer()) refuse(listed);
      out.push_back(v.get<int64_t>());
    }
    if (static_cast<int64_t>(out.size()) != n) refuse(listed);
    // A set sorts and drops repeats, so equality with out proves a strictly ascending list; [0, 5,
    // 5] shrinks to two entries and differs.
    const std::set<int64_t> sorted(out.begin(), out.end());
    const bool ordered = std::vector<int64_t>(sorted.begin(), sorted.end()) == out;
    // The n == 0 test comes first because front and back are undefined on an empty vector. As the
    // list starts at 0 and ascends, checking the last entry bounds them all.
    if (n == 0 || out.front() != 0 || !ordered || out.back() >= towerBlocks)
      refuse("its blocks follow tower blocks " + listText(out) + ", and this checkpoint has " +
             std::to_string(towerBlocks) + " blocks");
    return out;
  }

  // Loads one control block and compares it with the tower's first block. The tower must have at
  // least one; places has settled that by then, since its index 0 has to lie below the tower's
  // block count.
  H3Transformer::Block block(const std::string& p, const H3Transformer& tower, int64_t tableWidth) const {
    H3Transformer::Block b;
    b.adaln = linear(p + "adaln_proj.linear", at::kFloat);
    if (b.adaln->inFeatures() != tableWidth)
      refuse("its adaLN reads " + std::to_string(b.adaln->inFeatures()) +
             " values and this checkpoint's time embedding has " + std::to_string(tableWidth));
    b.attn.qkv = linear(p + "attn.qkv_proj", at::kBFloat16);
    b.attn.out = linear(p + "attn.out_proj", at::kBFloat16);
    b.attn.qNorm = norm(p + "attn.q_norm.weight");
    b.attn.kNorm = norm(p + "attn.k_norm.weight");
    b.mlp.fc1 = linear(p + "mlp.fc1", at::kBFloat16);
    b.mlp.fc2 = linear(p + "mlp.fc2", at::kBFloat16);
    b.norm1 = norm(p + "norm1.weight");
    b.norm2 = norm(p + "norm2.weight");
    const H3Transformer::Block& t = tower.blocks.front();
    sameShape(p + "adaln_proj.linear", b.adaln, t.adaln);
    sameShape(p + "attn.qkv_proj", b.attn.qkv, t.attn.qkv);
    sameShape(p + "attn.out_proj", b.attn.out, t.attn.out);
    sameShape(p + "mlp.fc1", b.mlp.fc1, t.mlp.fc1);
    sameShape(p + "mlp.fc2", b.mlp.fc2, t.mlp.fc2);
    sameWidth(p + "attn.q_norm.weight", b.attn.qNorm, t.attn.qNorm);
    sameWidth(p + "attn.k_norm.weight", b.attn.kNorm, t.attn.kNorm);
    sameWidth(p + "norm1.weight", b.norm1, t.norm1);
    sameWidth(p + "norm2.weight", b.norm2, t.norm2);
    core::materialize({b.norm1, b.norm2, b.attn.qNorm, b.attn.kNorm});
    return b;
  }
};

}  // namespace

H3Control::H3Control(const std::string& checkpointPath, const H3Transformer& tower, core::Int8Storage storage) {
  core::Checkpoint ck(checkpointPath);
  ck.loading([&] {
    PatchLoader L{ck, std::filesystem::path(checkpointPath).filename().string(), storage};
    if (!ck.has("control_proj_in.weight") || !ck.has("control_blocks.0.before_proj.weight"))
      L.refuse("not a MiniMax H3 Fun ControlNet model patch");
    auto form = ck.metadata().find("minimax_h3_fun_controlnet");
    if (form == ck.metadata().end() || form->second != "adaln_basis")
      L.refuse("only the curve-form (2.0) control model is supported");
    // This has to precede the read of tableWidth below, which dereferences adalnTable.
    if (!tower.adalnTable) L.refuse("the control model's adaLN is curve-form and this checkpoint's isn't");

    const int64_t n = core::numberedStack(
        ck, "control_blocks",
        {"after_proj.weight", "adaln_proj.linear.weight", "attn.qkv_proj.weight", "attn.out_proj.weight",
         "attn.q_norm.weight", "attn.k_norm.weight", "mlp.fc1.weight", "mlp.fc2.weight", "norm1.weight", "norm2.weight"});
    const auto towerBlocks = static_cast<int64_t>(tower.blocks.size());
    layers = L.places(n, towerBlocks);

    projIn = L.linear("control_proj_in", at::kFloat);
    const int64_t hidden = tower.config.hidden;
    if (projIn->outFeatures() != hidden || projIn->inFeatures() != kRowWidth)
      L.refuse("control_proj_in is " + shapeOf(*projIn) + ", not [" + std::to_string(hidden) + ", 196]");
    beforeProj = L.linear("control_blocks.0.before_proj", at::kBFloat16);
    if (beforeProj->inFeatures() != hidden || beforeProj->outFeatures() != hidden)
      L.refuse("control_blocks.0.before_proj is " + shapeOf(*beforeProj) + ", not [" + std::to_string(hidden) + ", " +
               std::to_string(hidden) + "]");

    const int64_t tableWidth = tower.adalnTable->size(1);
    for (int64_t j = 0; j < n; ++j) {
      // The trailing dot keeps block 1's prefix from also being a prefix of block 10's keys.
      const std::string p = "control_blocks." + std::to_string(j) + ".";
      blocks.push_back(L.block(p, tower, tableWidth));
      core::LinearPtr after = L.linear(p + "after_proj", at::kBFloat16);
      if (after->inFeatures() != hidden || after->outFeatures() != hidden)
        L.refuse(p + "after_proj is " + shapeOf(*after) + ", not [" + std::to_string(hidden) + ", " +
                 std::to_string(hidden) + "]");
      // blocks and afterProj grow together, so entry j of both, and of layers, belongs to control
      // block j.
      afterProj.push_back(std::move(after));
      ck.forget(p);
    }
    // The error_code overload doesn't throw, so a failed size query leaves bytes at 0 instead of
    // failing the load.
    std::error_code ec;
    const auto size = std::filesystem::file_size(checkpointPath, ec);
    bytes = ec ? 0 : static_cast<int64_t>(size);
    ck.release();
  });
}

// Zeros are added on the right of each row only: rows of 96 features get 100 zeros. Wider rows
// throw, because a negative pad would silently cut features off.
at::Tensor H3Control::rows(const at::Tensor& latents) {
  at::Tensor r = H3Pack::patchify(latents.to(at::kFloat));
  if (r.size(1) > kRowWidth)
    throw std::invalid_argument("control latents of " + std::to_string(latents.size(1)) +
                                " channels give rows wider than 196");
  return at::constant_pad_nd(r, {0, kRowWidth - r.size(1)});
}

at::Tensor H3Control::start(const at::Tensor& x, const at::Tensor& controlRows, const H3Layout& layout) const {
  at::Tensor p = (*projIn)(controlRows.to(at::kFloat)).to(x.scalar_type());
  // An empty row is projected once and then repeated. Plain zeros would not do, since a layer with
  // a bias maps a zero row to that bias.
  at::Tensor z = (*projIn)(at::zeros({1, kRowWidth}, at::kFloat)).to(x.scalar_type());
  std::vector<at::Tensor> pieces;
  // Pieces are joined in segment order, so the segments must cover x without gaps or overlaps for
  // the final sum to match row by row.
  for (const auto& seg : layout.segments) {
    const int64_t n = seg.count();
    if (n == 0) continue;
    switch (seg.kind) {
      case Kind::cond:
      case Kind::refImage:
        pieces.push_back(z.expand({n, z.size(1)}));
        break;
      case Kind::video:
        // A video segment takes the whole of p, so the control latents must have the clip's own
        // latent size.
        if (p.size(0) != n)
          throw std::invalid_argument("H3 control: " + std::to_string(p.size(0)) + " control rows for a video of " +
                                      std::to_string(n) + " rows");
        pieces.push_back(p);
        break;
      default:
        pieces.push_back(x.slice(0, seg.start, seg.stop));
    }
  }
  return (*beforeProj)(at::cat(pieces, 0)) + x;
}

at::Tensor H3Control::rowWeights(const std::vector<float>& weights, const H3Layout& layout, at::ScalarType dtype) {
  at::Tensor w = at::zeros({layout.seqLen, 1}, at::kFloat);
  for (const auto& seg : layout.segments) {
    if (seg.kind == Kind::text) w.slice(0, seg.start, seg.stop).fill_(1.0);
    if (seg.kind != Kind::video) continue;
    if (static_cast<int64_t>(weights.size()) != layout.latentT)
      throw std::invalid_argument("H3 control: " + std::to_string(weights.size()) + " weights for " +
                                  std::to_string(layout.latentT) + " latent frames");
    // Rows of a frame are contiguous, so the segment splits into equal runs. With 2 latent frames
    // and 12 video rows from row 10, rows 10 to 15 get weights[0] and rows 16 to 21 get
    // weights[1]. The max avoids a division by zero when there are no frames.
    const int64_t run = seg.count() / std::max<int64_t>(layout.latentT, 1);
    for (int64_t j = 0; j < layout.latentT; ++j)
      w.slice(0, seg.start + j * run, seg.start + (j + 1) * run).fill_(weights[static_cast<size_t>(j)]);
  }
  return w.to(dtype);
}

}  // namespace h3
