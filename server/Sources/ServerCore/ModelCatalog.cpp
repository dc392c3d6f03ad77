/*
 * Lists the model files the server knows, with their repository, download path, place in the
 * models folder and size, and picks the ones a startup setting asks for. Each group is a
 * function-local static, built on first use and then shared by reference, so groups can be built
 * from one another without depending on initialization order. all() joins the groups, while
 * startup() picks from them by file id, which must therefore stay unique.
 */
#include "ServerCore/ModelCatalog.hpp"

#include <algorithm>
#include <stdexcept>

#include "ServerCore/Folders.hpp"
#include "ServerCore/H3Workflow.hpp"

namespace server {
namespace {

using Kind = ModelFile::Kind;

// For files whose path in the repository is also their place below the models folder; the others
// spell out both.
ModelFile same(const char* id, const char* label, Kind kind, const char* repo, const char* path, int64_t bytes) {
  return {id, label, kind, repo, path, path, bytes};
}

// The local name comes from H3Workflow::piH3Adapter, not from the repository path, so the download
// lands under the name the workflow code gives for that step count. A step count without a name
// there is a programming error and throws. The size is the same constant for each step count.
ModelFile adapter(int steps) {
  auto n = std::to_string(steps);
  auto file = H3Workflow::piH3Adapter(steps);
  if (!file) throw std::logic_error("no pi-H3 adapter for " + n + " steps");
  return {"pi-h3-" + n + "step",
          "pi-H3 " + n + "-step DWD adapter (pi-h3 workflow)",
          Kind::adapter,
          "halvenorg/trevik-models-h3",
          "loras/pi_h3_" + n + "step_dwd_adapter_int8_convrot.safetensors",
          "loras/" + *file,
          2192176240};
}

// Keeps the order of the source list. The filter is a plain function pointer, so only lambdas
// without captures can be passed.
std::vector<ModelFile> where(const std::vector<ModelFile>& files, bool (*keep)(const ModelFile&)) {
  std::vector<ModelFile> out;
  std::copy_if(files.begin(), files.end(), std::back_inserter(out), keep);
  return out;
}

bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// Nothing is put between base and repo, so base must end with its own slash.
std::string ModelFile::url(std::string_view base) const {
  return std::string(base) + repo + "/resolve/main/" + path;
}

// The last component of dest: "diffusion_models/h3/TrevikH3-V1.safetensors" gives
// "TrevikH3-V1.safetensors". A dest without a slash is returned whole.
std::string ModelFile::ditName() const {
  auto slash = dest.rfind('/');
  return slash == std::string::npos ? dest : dest.substr(slash + 1);
}

std::string_view ModelFile::kindName(Kind kind) {
  switch (kind) {
    case Kind::dit: return "dit";
    case Kind::support: return "support";
    case Kind::pdd: return "pdd";
    case Kind::pan2: return "pan2";
    case Kind::adapter: return "adapter";
  }
  return "";
}

// Searches by kindName, so the two directions cannot disagree, but a new kind must be added to
// this list as well as to the switch. An unknown name gives nothing.
std::optional<ModelFile::Kind> ModelFile::kindNamed(std::string_view name) {
  for (auto kind : {Kind::dit, Kind::support, Kind::pdd, Kind::pan2, Kind::adapter}) {
    if (kindName(kind) == name) return kind;
  }
  return std::nullopt;
}

const std::vector<ModelFile>& ModelCatalog::support() {
  static const std::vector<ModelFile> files = {
      same("text-encoder", "Qwen3-VL 32B text encoder", Kind::support, "Comfy-Org/MiniMax-H3",
           "text_encoders/qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors", 15687142551),
      same("video-vae", "Video VAE", Kind::support, "Comfy-Org/MiniMax-H3", "vae/minimax_h3_video_vae_fp16.safetensors",
           5207808496),
      same("audio-vae", "Audio VAE", Kind::support, "Comfy-Org/MiniMax-H3", "vae/minimax_h3_audio_vae_fp32.safetensors",
           605254808),
      same("film", "FILM frame interpolation (60 fps)", Kind::support, "Comfy-Org/Frame-Interpolation",
           "frame_interpolation/film_net_fp16.safetensors", 68882302),
      same("upscaler", "Refine upscaler", Kind::support, "halvenorg/trevik-models-base",
           "latent_upscale_models/h3_upscaler_lms_v0.1.safetensors", 690593048),
      same("preview-decoder", "Preview decoder", Kind::support, "halvenorg/trevik-models-h3",
           "vae_approx/taeh3.safetensors", 22709752),
  };
  return files;
}

// Part of all() only; no word in startup() selects it.
const ModelFile& ModelCatalog::olderTextEncoder() {
  static const ModelFile file = same("text-encoder-int8", "Qwen3-VL 32B text encoder (int8, for older trevik jobs)",
                                     Kind::support, "Comfy-Org/MiniMax-H3",
                                     "text_encoders/qwen3vl_32b_minimax_h3_int8_convrot.safetensors", 27141342152);
  return file;
}

const ModelFile& ModelCatalog::poseControl() {
  static const ModelFile file =
      same("h3-pose-control", "H3 Fun ControlNet Union 2.0 int8 ConvRot (PoseImage poses)", Kind::support,
           "Comfy-Org/MiniMax-H3",
           "model_patches/minimax_h3_fun_controlnet_union_2.0_pruned_int8_convrot.safetensors", 4531220608);
  return file;
}

const std::vector<ModelFile>& ModelCatalog::dits() {
  // The order matters: startup() takes the first two entries by index, so new files belong after
  // them. The "stock-" and "hyperflow-" id prefixes matter too, because groups are picked by them.
  static const std::vector<ModelFile> files = {
      {"corvane-int8", "corvane_00001 int8 ConvRot", Kind::dit, "halvenorg/corvane",
       "corvane_00001-int8-convrot.safetensors", "diffusion_models/h3/corvane_00001-int8-convrot.safetensors",
       20149251257},
      {"corvane-bf16", "corvane_00001 bf16", Kind::dit, "halvenorg/corvane", "corvane_00001.safetensors",
       "diffusion_models/h3/corvane_00001.safetensors", 40222961648},
      {"stock-fl2va-int8", "Stock fl2va int8 ConvRot", Kind::dit, "Comfy-Org/MiniMax-H3",
       "diffusion_models/minimax_h3_fl2va_pruned_int8_convrot.safetensors",
       "diffusion_models/h3/minimax_h3_fl2va_pruned_int8_convrot.safetensors", 20970379616},
      {"stock-ref2va-int8", "Stock ref2va int8 ConvRot (h3 workflow)", Kind::dit, "Comfy-Org/MiniMax-H3",
       "diffusion_models/minimax_h3_ref2va_pruned_int8_convrot.safetensors",
       "diffusion_models/h3/minimax_h3_ref2va_pruned_int8_convrot.safetensors", 20970379616},
      {"hyperflow-fl2va-int8", "HyperFlow H3 Flash fl2va int8 ConvRot (hyperflow-h3-fl2va workflow)", Kind::dit,
       "halvenorg/trevik-models-h3", "diffusion_models/minimax_h3_fl2va_hyperflow_flash_int8_convrot_comfy.safetensors",
       "diffusion_models/h3/hyperflow/minimax_h3_fl2va_hyperflow_flash_int8_convrot_comfy.safetensors", 16348152400},
      {"hyperflow-int8", "HyperFlow H3 Flash ref2va int8 ConvRot (hyperflow-h3 workflow)", Kind::dit,
       "halvenorg/trevik-models-h3", "diffusion_models/minimax_h3_ref2va_hyperflow_flash_int8_convrot_comfy.safetensors",
       "diffusion_models/h3/hyperflow/minimax_h3_ref2va_hyperflow_flash_int8_convrot_comfy.safetensors", 16784172408},
      {"h3-tiny-fewstep-int8", "H3-Tiny FewStep 17B ref2va int8 ConvRot (h3-tiny workflow)", Kind::dit,
       "halvenorg/trevik-models-h3", "diffusion_models/minimax_h3_tiny_17b_fewstep_ref2va_int8_convrot.safetensors",
       "diffusion_models/h3/h3-tiny/minimax_h3_tiny_17b_fewstep_ref2va_int8_convrot.safetensors", 18057583936},
      {"trevik-h3-int8", "Trevik-H3 V1 int8 ConvRot (trevik-h3 workflow)", Kind::dit, "halvenorg/trevik-models-h3",
       "diffusion_models/TrevikH3-V1.safetensors", "diffusion_models/h3/TrevikH3-V1.safetensors", 20197411688},
  };
  return files;
}

const std::vector<ModelFile>& ModelCatalog::pdd() {
  static const std::vector<ModelFile> files = {
      {"pdd-ref2va", "PDD Acc 8-step, ref2va", Kind::pdd, "fennrow/MiniMax-H3-PDD-ComfyUI",
       "minimax_h3_ref2va_pdd_acc_8step_comfyui.safetensors",
       "pdd_acc/minimax_h3_ref2va_pdd_acc_8step_comfyui.safetensors", 1658719592},
      {"pdd-fl2va", "PDD Acc 8-step, fl2va", Kind::pdd, "fennrow/MiniMax-H3-PDD-ComfyUI",
       "minimax_h3_fl2va_pdd_acc_8step_comfyui.safetensors",
       "pdd_acc/minimax_h3_fl2va_pdd_acc_8step_comfyui.safetensors", 1658719592},
  };
  return files;
}

const std::vector<ModelFile>& ModelCatalog::adapters() {
  // Each step count listed here needs a name in H3Workflow, otherwise the first call throws, and
  // with it the first call of all().
  static const std::vector<ModelFile> files = {adapter(2), adapter(4)};
  return files;
}

const std::vector<ModelFile>& ModelCatalog::pan2() {
  static const std::vector<ModelFile> files = {
      {"pan2-int8", "PAN 2 DiT int8 ConvRot", Kind::pan2, "halvenorg/trevik-models-pan2",
       "diffusion_models/pan2_int8_convrot.safetensors", "diffusion_models/pan2/pan2_int8_convrot.safetensors",
       34902820480},
      same("pan2-text-encoder", "Qwen3.5 9B text encoder (int8, shared with MOSS Image)", Kind::pan2,
           "halvenorg/trevik-models-pan2", "text_encoders/qwen3.5_9b_int8_convrot.safetensors", 9748121532),
      same("pan2-vae", "Wan 2.2 VAE", Kind::pan2, "halvenorg/trevik-models-pan2", "vae/pan2_wan2.2_vae.safetensors",
           2818777808),
  };
  return files;
}

const std::vector<ModelFile>& ModelCatalog::all() {
  static const std::vector<ModelFile> files = [] {
    std::vector<ModelFile> out = support();
    out.push_back(olderTextEncoder());
    out.push_back(poseControl());
    // stock() is not joined in, because its files are already part of dits() and would appear
    // twice.
    for (const auto* group : {&dits(), &pdd(), &adapters(), &pan2()}) out.insert(out.end(), group->begin(), group->end());
    return out;
  }();
  return files;
}

const std::vector<ModelFile>& ModelCatalog::stock() {
  static const std::vector<ModelFile> files = where(dits(), [](const ModelFile& f) { return startsWith(f.id, "stock-"); });
  return files;
}

// Reads a comma-separated list of workflow words and returns the files they need, each once, in
// the order first asked for. "h3, pi-h3" gives 6 support, 2 stock and 2 PDD files, then only the 2
// adapters, as the rest of pi-h3 is already there: 12 in all. An unknown word rejects the whole
// value with nullopt, which differs from the empty list that "off" or an empty value gives.
std::optional<std::vector<ModelFile>> ModelCatalog::startup(std::string_view value) {
  auto text = lowercasedAscii(value);
  std::vector<ModelFile> out;
  // Duplicates are judged by id alone. Most words ask for support(), so combined words would
  // otherwise list those files again.
  auto add = [&out](const std::vector<ModelFile>& files) {
    for (const auto& file : files) {
      if (std::none_of(out.begin(), out.end(), [&](const ModelFile& f) { return f.id == file.id; })) out.push_back(file);
    }
  };
  // Results come in the order of dits(), not of the ids given, and an id that matches no entry is
  // skipped without an error.
  auto dit = [](std::initializer_list<std::string_view> ids) {
    std::vector<ModelFile> chosen;
    for (const auto& file : dits()) {
      if (std::find(ids.begin(), ids.end(), file.id) != ids.end()) chosen.push_back(file);
    }
    return chosen;
  };
  size_t start = 0;
  // The last piece ends at text.size(), which sets start to size + 1 and ends the loop. An empty
  // text still makes one pass, with an empty piece.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string piece = text.substr(start, comma - start);
    start = comma + 1;
    if (piece.empty()) continue;
    auto first = piece.find_first_not_of(" \t");
    // Trims spaces and tabs at both ends: in " h3\t" the first kept index is 1 and the last 2, so
    // 2 characters remain. A piece of blanks only becomes empty and is skipped below.
    piece = first == std::string::npos ? std::string() : piece.substr(first, piece.find_last_not_of(" \t") - first + 1);
    // "off" and "none" skip only their own piece; "off,h3" still returns the files for h3.
    if (piece.empty() || piece == "off" || piece == "none") continue;
    if (piece == "corvane-h3" || piece == "int8" || piece == "on") {
      // Index 0 is the int8 build of corvane_00001; the bf16 words below take index 1.
      add(support()), add({poseControl(), dits()[0]});
    } else if (piece == "corvane-h3-bf16" || piece == "bf16") {
      add(support()), add({poseControl(), dits()[1]});
    } else if (piece == "h3") {
      add(support()), add(stock()), add(pdd());
    } else if (piece == "hyperflow-h3") {
      add(support()), add(where(dits(), [](const ModelFile& f) { return startsWith(f.id, "hyperflow-"); }));
    } else if (piece == "pi-h3") {
      // The adapters go with the two stock DiTs, so both are asked for as well, but the PDD files
      // are not.
      add(support()), add(dit({"stock-fl2va-int8", "stock-ref2va-int8"})), add(adapters());
    } else if (piece == "trevik-h3") {
      add(support()), add({poseControl()}), add(dit({"trevik-h3-int8"}));
    } else if (piece == "h3-tiny") {
      add(support()), add(dit({"h3-tiny-fewstep-int8"}));
    } else if (piece == "pan2") {
      // The one word that leaves out support(): this group brings its own text encoder and VAE.
      add(pan2());
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace server
