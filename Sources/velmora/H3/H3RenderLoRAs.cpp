/*
 * Puts LoRA files on the render's transformer under two group names, "user" and "pdd", so that
 * either set can be taken off without naming the other. For PDD, attachPDD first compares the head
 * shapes and the tower with the file, then attaches the trunk factors, and sets the head bank
 * last. The two checks take the transformer as const, so a refusal from them leaves it as it was.
 * Progress and warnings go out through the say callback, and refusals are thrown as SmokeError.
 */
#include "velmora/H3/H3RenderLoRAs.hpp"

#include <filesystem>
#include <set>

#include "H3/H3AdalnBasis.hpp"
#include "H3/H3PDD.hpp"
#include "H3/H3Transformer.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/LoRAFile.hpp"
#include "VelmoraCore/ShapeText.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/Program/Resources.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora::H3Render {
namespace {

// The set removes repeats and sorts, so factors of rank 16, 4 and 16 read "4/16".
std::string rankText(const core::LoRAFile& file) {
  std::set<int64_t> ranks;
  for (const auto& [target, factor] : file.factors) ranks.insert(factor.rank());
  std::string text;
  for (int64_t rank : ranks) text += (text.empty() ? "" : "/") + std::to_string(rank);
  return text;
}

// A bank of another width would fail only inside the first forward.
void checkHeadWidths(const h3::H3PDD& pdd, const core::LoRAFile& file, const h3::H3Transformer& dit) {
  // Axis 1 of the bank is compared with the layer's outputs and axis 2 with its inputs; the
  // leading axis is not compared. A layer this transformer lacks is skipped.
  const auto check = [&](const at::Tensor& heads, const core::LinearPtr& layer, const char* tensor, const char* head) {
    if (!layer) return;
    const std::vector<int64_t> own{layer->outFeatures(), layer->inFeatures()};
    if (heads.size(1) == own[0] && heads.size(2) == own[1]) return;
    throw SmokeError("--pdd: " + fileName(file.path) + ": " + tensor + " holds heads of " +
                     core::shapeText(heads.sizes().slice(1)) + ", this DiT's " + head + " is " + core::shapeText(own));
  };
  check(pdd.videoW, dit.videoOut, "proj_out.weight", "video_out");
  check(pdd.audioW, dit.audioOut, "audio_proj_out.weight", "audio_out");
}

void checkTower(const h3::H3PDD& pdd, const core::LoRAFile& file, const h3::H3Transformer& dit,
                const std::string& check, const std::string& references, const std::function<void(const std::string&)>& say) {
  // Without a video_out weight there is nothing to measure, so the tower goes unchecked.
  const auto weight = dit.videoOutWeight();
  if (!weight) return;
  const h3::H3PDD::Identity id = h3::H3PDD::identifyTower(*weight, references);
  std::string distances;
  for (const auto& [name, distance] : id.distances)
    distances += (distances.empty() ? "" : ", ") + name + " " + support::formatFixed(distance, 4);
  // The distances are put in the message so that the user sees how far the weight is from each
  // reference.
  if (!id.name)
    throw SmokeError("--pdd: this DiT is neither stock tower (video_out distance " + distances +
                     "); PDD Acc is trained on the plain fl2va / ref2va trunks");
  // A file that names no partition is accepted on either tower.
  if (pdd.partition && *pdd.partition != *id.name) {
    const std::string mismatch =
        fileName(file.path) + " is for " + *pdd.partition + ", but this DiT is the " + *id.name + " tower";
    // Any value other than "warn" refuses, so an unexpected word acts as the strict setting.
    if (check != "warn")
      throw SmokeError("--pdd: " + mismatch +
                       ". fl2va with the ref2va file is the stock graphs' voice-timbre mode; pass --pdd-check warn "
                       "to allow it");
    say("  pdd: warning: " + mismatch + " (--pdd-check warn)");
  }
  say("  pdd: " + *id.name + " tower (" + distances + ")");
}

void attachTrunk(const core::LoRAFile& file, h3::H3Transformer& dit, const std::string& references,
                 const std::function<void(const std::string&)>& say) {
  // This comes before the curve table is looked up, so strength 0 also works on a transformer
  // without one. The group is removed so that no factors from an earlier render stay on.
  if (file.strength == 0) {
    dit.removeLoRAGroup("pdd");
    say("  pdd: trunk LoRA skipped (strength 0: the DiT must have it baked in)");
    return;
  }
  const auto& table = dit.adalnCurveTable();
  if (!table)
    throw SmokeError(
        "--pdd: this DiT has a time embedder, not PDD's curve-form adaLN (HyperFlow runs without PDD)");
  // The basis is matched from the table of this transformer and then used to rebase each factor
  // while it is being attached.
  const h3::H3AdalnBasis basis = h3::H3AdalnBasis::match(*table, references);
  dit.applyLoRAs({file}, "pdd", [&](const std::string& target, const core::LoRAFactor& factor) {
    return basis.rebase(factor, target);
  });
  say("  pdd: trunk LoRA, " + std::to_string(file.factors.size()) + " modules x" +
      support::formatFloat(file.strength) + ", adaLN on the " + basis.trunk + " curve basis");
}

// Only formats the bank's values: block sizes are joined by commas, and sigma bounds are shown to
// six decimals.
std::string bankText(const h3::H3PDD& pdd) {
  std::string sizes, bounds;
  for (int64_t size : pdd.sizes) sizes += (sizes.empty() ? "" : ",") + std::to_string(size);
  for (double bound : pdd.bounds) bounds += (bounds.empty() ? "" : ", ") + support::formatFixed(bound, 6);
  return "  pdd: " + std::to_string(pdd.nfe()) + " steps, blocks " + sizes + " of a " + std::to_string(pdd.fineSteps) +
         "-step grid, heads x" + support::formatFloat(pdd.headStrength) + ", sigmas " + bounds;
}

}  // namespace

void applyUserLoRAs(const std::vector<WeightedFile>& loras, h3::H3Transformer& dit,
                    const std::function<void(const std::string&)>& say) {
  if (loras.empty()) {
    dit.removeLoRAGroup("user");
    return;
  }
  // The targets are handed to each file's reader. All files are read before the single applyLoRAs
  // call, so a file that cannot be read stops the work before any is attached.
  const std::vector<std::string> targets = dit.loraTargets();
  std::vector<core::LoRAFile> files;
  for (const WeightedFile& lora : loras) files.emplace_back(lora.path, lora.strength, targets);
  dit.applyLoRAs(files, "user");
  for (const core::LoRAFile& file : files)
    say("  lora " + fileName(file.path) + " x" + support::formatFloat(file.strength) + ": " +
        std::to_string(file.factors.size()) + " modules, rank " + rankText(file));
}

void attachPDD(const std::shared_ptr<h3::H3PDD>& pdd, const std::optional<core::LoRAFile>& file,
               h3::H3Transformer& dit, const std::string& check, const std::function<void(const std::string&)>& say,
               const std::optional<std::string>& references) {
  // Half a pair counts as none: a bank without its file, or a file without its bank, clears both
  // the group and the heads.
  if (!pdd || !file) {
    dit.removeLoRAGroup("pdd");
    dit.pdd.reset();
    return;
  }
  const std::string folder = references ? *references : Resources::path("h3_pdd");
  checkHeadWidths(*pdd, *file, dit);
  checkTower(*pdd, *file, dit, check, folder, say);
  attachTrunk(*file, dit, folder, say);
  // Set after the trunk, so a throw while attaching does not install the new heads. The
  // transformer shares ownership of the bank with the caller.
  dit.pdd = pdd;
  say(bankText(*pdd));
}

}  // namespace velmora::H3Render
