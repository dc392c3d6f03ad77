/*
 * Renders one still in fixed stages: reference pictures are sized and encoded by the VAE, the
 * prompt and pictures go through the text encoder, the transformer samples a latent, and the VAE
 * decodes it into image_1.png. The chosen model decides the file defaults, prompt wording, picture
 * sizes, sigma list and sampler, while both choices share the same stage code. The large models
 * come from a cache shared with other renders, so each stage asks for room first, hands its model
 * back when finished, and must leave the tower without its own LoRA. One JSON object travels
 * through the stages to collect their seconds for run.json.
 */
#include "velmora/H3/H3ImageRender.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "H3/H3Conditioner.hpp"
#include "H3/H3DenoiserModel.hpp"
#include "H3/H3Image.hpp"
#include "H3/H3Layout.hpp"
#include "H3/H3Noise.hpp"
#include "H3/H3Transformer.hpp"
#include "H3/H3VideoDecoder.hpp"
#include "H3/H3VideoEncoder.hpp"
#include "Support/AtomicFile.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/FiniteCheck.hpp"
#include "VelmoraCore/LoRAFile.hpp"
#include "VelmoraCore/Memory.hpp"
#include "VelmoraCore/RGBImage.hpp"
#include "VelmoraCore/TorchGenerator.hpp"
#include "velmora/H3/H3DiT.hpp"
#include "velmora/H3/H3Models.hpp"
#include "velmora/H3/H3TextEncoder.hpp"
#include "velmora/ImageFamily/ImageArguments.hpp"
#include "velmora/ImageFamily/ImageRender.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/Program/ModelFiles.hpp"
#include "velmora/Program/Paths.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/Program/SharedOptions.hpp"
#include "velmora/Program/StageUnits.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora {
namespace H3ImageRender {
namespace {

using H3Render::Progress;
using Kind = H3Models::Kind;
using Timer = ImageRender::Timer;

// Second dimension of the picture latent, which sample shapes as [1, 24, 1, height / 16, width /
// 16].
constexpr int64_t kLatentChannels = 24;
// Used for P-H3 alone: its sampler also carries a small audio latent of [1, 32, 2, 2], which is
// dropped after sampling.
constexpr int64_t kAudioChannels = 32;
// Differs from the "user" and "pdd" groups, so taking this LoRA off touches neither of them.
constexpr const char* kImageGroup = "p-h3-image";

// Refuses sizes whose pixel count, or the 160,000 bytes the transformer asks for per 16 x 16
// cell, would not fit 64 bits.
void checkArea(int64_t width, int64_t height) {
  // A 16 x 16 cell has 256 pixels and 160,000 / 256 = 625, so the need is pixels times 625. For
  // 2048 x 2048 that is 4,194,304 x 625 = 2,621,440,000 bytes, the same as 16,384 cells of
  // 160,000.
  int64_t pixels = 0, need = 0;
  if (__builtin_mul_overflow(width, height, &pixels) || __builtin_mul_overflow(pixels, int64_t{625}, &need)) {
    throw SmokeError("--width " + std::to_string(width) + " and --height " + std::to_string(height) +
                     " are too large");
  }
}

// Zero passes, because it means "not set" until outputSize picks a size. The sign needs its own
// test: -64 % 32 is 0 in C++, so the remainder alone would let it through.
void checkSide(const char* flag, int64_t value) {
  if (value < 0 || value % h3::H3Image::canvasMultiple != 0) {
    throw SmokeError(std::string(flag) + " must be a multiple of 32, got " + std::to_string(value));
  }
}

// The picture at `size`: x itself when it already has it, else resized with Lanczos.
at::Tensor sized(const at::Tensor& x, const h3::H3Image::Size& size) {
  // Pictures are [height, width, 3], so size(1) is the width. Returning x shares its storage,
  // which means a Reference's two pictures can be the same memory; treat them as read-only.
  if (size.w == x.size(1) && size.h == x.size(0)) return x;
  return core::RGBImage::fromFloatArray(x).resizedLanczos(size.w, size.h).floatArray();
}

// Gives one latent per reference, in the order of `refs`. That order must match the one
// encodePrompt uses, since both describe the same pictures to the transformer.
std::vector<at::Tensor> encodeReferences(const Options& o, const std::vector<Reference>& refs,
                                         nlohmann::json& stages) {
  const Timer stage;
  std::vector<at::Tensor> latents;
  {
    // The block bounds the encoder's life: it is gone before the time is recorded and before
    // render clears the memory cache for the text encoder.
    ModelFiles::require(o.vae());
    const h3::H3VideoEncoder encoder(o.vae(), at::kHalf);
    // unsqueeze adds the leading dimension, turning [H, W, 3] into [1, H, W, 3].
    for (const auto& ref : refs) latents.push_back(encoder.encodeImage(ref.pixels.unsqueeze(0)));
    // Evaluated while the encoder still exists, and early enough for the stage's seconds to
    // include the work.
    core::eval(latents);
  }
  stages["references"] = stage.seconds();
  say("encoded " + std::to_string(refs.size()) + " reference image(s) in " + fixed(stage.seconds(), 1) + "s");
  return latents;
}

// Runs the prompt and the vision pictures through the cached text encoder. The result is evaluated
// before returning, because render hands the encoder back to the cache right afterwards.
h3::H3Conditioner::Output encodePrompt(const Options& o, const std::vector<Reference>& refs, H3Models& models,
                                       nlohmann::json& stages) {
  const Timer stage;
  const std::string clip = o.clip();
  // Room is requested before loading: the checkpoint's load size plus a flat 8 GB on top.
  models.prepare("text encoder", models.loadBytes(Kind::textEncoder, clip) + 8'000'000'000, {Kind::textEncoder});
  const auto loaded = models.textEncoder(clip, false);
  // The cache returns a general model handle. A failed cast is a programming error and so a
  // logic_error, whereas a wrong file chosen by the user is a SmokeError below.
  const auto* encoder = dynamic_cast<const H3TextEncoder*>(loaded.model.get());
  if (!encoder) throw std::logic_error("the H3 model cache gave no H3 conditioner");
  const h3::H3Conditioner& conditioner = *encoder->model;
  const bool pH3 = o.model == Model::pH3;
  // --clip may name any file, so the loaded encoder is compared with --model here, before a
  // mismatched context can reach the transformer.
  if (conditioner.isPH3() != pH3) {
    throw SmokeError(clip + " is not " + rawValue(o.model) + "'s text encoder");
  }
  // One entry per reference, parallel to `vision`; without references both are empty and the
  // prompt is encoded as text alone.
  const std::vector<h3::H3Prompt::Reference> kinds(refs.size(), h3::H3Prompt::Reference::image);
  std::vector<at::Tensor> vision;
  for (const auto& ref : refs) vision.push_back(ref.vision);
  // P-H3 wraps the prompt in its own wording, which depends on whether there are pictures, and
  // labels pictures as "<Picture %d>: " instead of "Picture %d: ".
  const std::string prompt = pH3 ? h3::H3Image::pH3Prompt(o.prompt, !refs.empty()) : o.prompt;
  auto encoded = conditioner.encode(prompt, kinds, vision, std::nullopt, pH3 ? "<Picture %d>: " : "Picture %d: ");
  core::eval(encoded.context);
  stages["text"] = stage.seconds();
  say("text encoder: " + std::to_string(encoded.context.size(0)) + " tokens in " + fixed(stage.seconds(), 1) + "s");
  return encoded;
}

// Takes the image LoRA off the tower on every way out of sampling.
class ImageGroup {
 public:
  explicit ImageGroup(h3::H3Transformer& tower) : tower_(tower) {}
  ImageGroup(const ImageGroup&) = delete;
  ImageGroup& operator=(const ImageGroup&) = delete;
  ~ImageGroup() { tower_.removeLoRAGroup(kImageGroup); }

 private:
  // A reference, so the tower must outlive the guard. In sample the guard is declared after the
  // `dit` handle and is therefore destroyed before it.
  h3::H3Transformer& tower_;
};

// What sampling hands to decoding and to run.json. `sigmas` holds one value more than the number
// of steps, and `tokens` is the layout's whole sequence length.
struct Sampled {
  at::Tensor latent;
  int64_t tokens = 0;
  std::vector<float> sigmas;
};

// The sigma list; for P-H3 also the image LoRA, which `group` removes again.
std::vector<float> prepareTower(const Options& o, h3::H3Transformer& tower, std::optional<ImageGroup>& group) {
  const std::string unet = o.unet();
  if (o.model == Model::pH3) {
    // P-H3 samples picture and audio together, so a tower without audio is refused before the LoRA
    // file is opened.
    if (!tower.hasAudio()) throw SmokeError(unet + " is not an H3 video DiT; P-H3's LoRA runs on one");
    ModelFiles::require(o.lora());
    const core::LoRAFile lora(o.lora(), 1.0f, tower.loraTargets());
    // The guard is set before the LoRA goes on, so a throw in the middle of applying it still ends
    // with the group removed from the shared tower.
    group.emplace(tower);
    tower.applyLoRAs({lora}, kImageGroup);
    return h3::H3Image::pH3Sigmas();
  }
  // The grid comes from the checkpoint's metadata; without it there is no schedule to sample with,
  // so a file of another kind stops here.
  if (!tower.imagePDDSigmas) {
    throw SmokeError(unet + " is not a MiniMax-H3-Image checkpoint (no pdd_sigmas in its metadata)");
  }
  const auto& grid = *tower.imagePDDSigmas;
  // The count passed is the number of intervals, one less than the grid's values: a grid of 9
  // values gives 8.
  return h3::H3Image::simpleSigmas(grid, static_cast<int>(grid.size()) - 1);
}

// Draws as many values as the shape holds and advances the generator, so the order of calls
// decides which noise each gets. The clone is required: from_blob only points into `values`, which
// is freed on return.
at::Tensor normals(core::TorchGenerator& generator, const std::vector<int64_t>& shape) {
  int64_t count = 1;
  for (int64_t side : shape) count *= side;
  std::vector<float> values = generator.randn(count);
  return at::from_blob(values.data(), shape, at::kFloat).clone();
}

// Loads the transformer, clears leftovers from it, prepares the sigmas and conditioning, then runs
// ER-SDE for P-H3 or Euler for minimax. The returned latent is not yet checked for finite values;
// render does that.
Sampled sample(const Options& o, int64_t width, int64_t height, const h3::H3Conditioner::Output& text,
               const std::vector<at::Tensor>& refLatents, H3Models& models, const H3Render::ProgressCallback& progress,
               nlohmann::json& stages) {
  progress(Progress::stage("DiT", 0));
  const Timer load;
  const bool pH3 = o.model == Model::pH3;
  // One latent cell covers 16 pixels a side, so 2048 becomes 128. Sides that are multiples of 32
  // divide exactly.
  const int64_t latentH = height / 16, latentW = width / 16;
  std::vector<h3::H3Layout::Reference> refs;
  // Latents have five dimensions with height at 3 and width at 4; the layout needs only these
  // sizes, not the values.
  for (const auto& latent : refLatents) refs.push_back(h3::H3Layout::ImageReference{latent.size(3), latent.size(4)});
  const h3::H3Layout layout(text.context.size(0), 1, latentH, latentW, pH3 ? 2 : 0, refs);
  const std::string unet = o.unet();
  const core::Int8Storage storage = o.storageChoice.value_or(core::Int8Storage::resident);
  // The request grows with the sequence: 20,000 tokens add 3.2 GB to the checkpoint's load size
  // and the flat 4 GB. The layout is built first because its length is needed here.
  models.prepare("DiT", models.loadBytes(Kind::dit, unet, storage) + layout.seqLen * 160'000 + 4'000'000'000,
                 {Kind::dit});
  const auto dit = models.dit(unet, storage);
  auto* cached = dynamic_cast<H3DiT*>(dit.get());
  if (!cached) throw std::logic_error("the H3 model cache gave no H3 transformer");
  h3::H3Transformer& tower = *cached->model;
  // What a video render may have left on the shared tower.
  tower.removeLoRAGroup("user");
  tower.removeLoRAGroup("pdd");
  tower.removeAdapter();
  // Stays empty for minimax. For P-H3 its destructor takes the LoRA off when this function
  // returns, throws or is cancelled.
  std::optional<ImageGroup> group;
  Sampled out;
  // Comes before refineText, so that the text refinement and the sampling steps both run on the
  // tower with its LoRA in place.
  out.sigmas = prepareTower(o, tower, group);
  out.tokens = layout.seqLen;
  h3::H3Transformer::Conditioning conditioning;
  conditioning.text = tower.refineText(text.context);
  conditioning.textTags = text.tags;
  conditioning.refVideoRows = h3::H3Noise::refVideoRows(refLatents, o.seed, 0.999);
  // Covers making room, loading, the LoRA and the text refinement, not just reading the file.
  const double loadSeconds = load.seconds();
  stages["load"] = loadSeconds;

  // Each step goes from one sigma to the next, so 9 sigmas make 8 steps.
  const int64_t steps = static_cast<int64_t>(out.sigmas.size()) - 1;
  const Timer sampling;
  auto clock = std::chrono::steady_clock::now();
  // The sampler's index starts at 0 and is shown from 1. The clock restarts after reporting, which
  // keeps the time spent in the progress callback out of the next step.
  const auto onStep = [&](int index) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - clock).count();
    say("  step " + std::to_string(index + 1) + "/" + std::to_string(steps) + " " + fixed(seconds, 2) + "s");
    progress(Progress::step("base", index + 1, steps, seconds));
    clock = std::chrono::steady_clock::now();
  };
  h3::H3TransformerModel model(tower);
  const std::vector<int64_t> videoShape{1, kLatentChannels, 1, latentH, latentW};
  if (pH3) {
    const std::vector<int64_t> audioShape{1, kAudioChannels, 2, 2};
    auto [noiseVideo, noiseAudio] = h3::H3Noise::initial(o.seed, videoShape, audioShape);
    // The starting noise uses the seed itself and the per-step noise seed + 1, so the two come
    // from different streams yet both repeat for a given seed.
    core::TorchGenerator stepGenerator(o.seed + 1);
    const int64_t videoCount = noiseVideo.numel(), audioCount = noiseAudio.numel();
    // One draw covers both parts, picture first and audio after. At 2912 x 2912 that is 24 x 182 x
    // 182 = 794,976 values plus 128. The step index is ignored, so the noise depends only on the
    // order of calls.
    const h3::H3Image::StepNoise stepNoise = [&](int) {
      const at::Tensor both = normals(stepGenerator, {videoCount + audioCount});
      return std::make_pair(both.slice(0, 0, videoCount).reshape(videoShape),
                            both.slice(0, videoCount).reshape(audioShape));
    };
    // The sampler returns picture and audio; only the picture is kept.
    out.latent = h3::H3Image::sampleERSDE(model, noiseVideo, noiseAudio, out.sigmas, conditioning, layout, stepNoise,
                                          {}, {}, onStep)
                     .first;
  } else {
    core::TorchGenerator generator(o.seed);
    out.latent = h3::H3Image::sampleEuler(model, normals(generator, videoShape), out.sigmas, conditioning, layout, {},
                                          {}, onStep);
  }
  // Checked before the stage is recorded, so a cancelled run reports no finished sampling.
  core::Cancellation::check();
  stages["sample"] = sampling.seconds();
  say("sampled " + std::to_string(out.tokens) + " tokens, " + std::to_string(steps) + " steps, in " +
      fixed(sampling.seconds(), 1) + "s (DiT load " + fixed(loadSeconds, 1) + "s)");
  return out;
}

// [height, width, 3] in [0, 1].
at::Tensor decode(const Options& o, const at::Tensor& latent, const core::UnitProgress& tiles) {
  ModelFiles::require(o.vae());
  const h3::H3VideoDecoder decoder(o.vae(), at::kHalf, core::Int8Storage::int8);
  // The first select drops the batch and the second the single frame, leaving [3, H, W]; permute
  // makes it [H, W, 3], and contiguous lays it out in that order in memory.
  at::Tensor image = decoder.decodeImage(latent, tiles).select(0, 0).select(1, 0).permute({1, 2, 0}).contiguous();
  core::eval(image);
  core::Cancellation::check();
  core::checkFinite(image, "decode");
  return image;
}

}  // namespace

// The same spellings --model accepts; also used in error texts and, after "h3-image-", as the
// model name in run.json.
const char* rawValue(Model model) { return model == Model::minimax ? "minimax" : "p-h3"; }

// The default sizes are written out here and again in the help, while outputSize computes them, so
// a change has to reach all three.
const char* const usage =
    "usage: velmora h3-image --model minimax|p-h3 (--prompt-file <f> | --prompt <text>) --out <dir>\n"
    "                        [--width W --height H] [--seed 0] [--image <f>]... [--models <dir>]\n"
    "                        [--unet <f>] [--lora <f>] [--clip <f>] [--vae <f>] [--storage resident|int8|w8a8]\n"
    "Width and height: multiples of 32. Without them: 2048 x 2048 (minimax) or 2912 x 2912 (p-h3),\n"
    "or image 1's shape.";

std::string Options::unet() const {
  // A path given by flag is used as it stands and is not placed under `models`.
  if (unetPath) return *unetPath;
  return models + (model == Model::pH3 ? "/diffusion_models/h3/TrevikH3-V1.safetensors"
                                       : "/diffusion_models/h3-image/minimax_h3_image_pruned_int8_convrot.safetensors");
}

std::string Options::lora() const {
  return loraPath ? *loraPath : models + "/loras/h3/p-h3-image_lora_bf16.safetensors";
}

// Only P-H3 has a fixed file name here; minimax leaves the choice to H3Models::defaultTextEncoder.
std::string Options::clip() const {
  if (clipPath) return *clipPath;
  return model == Model::pH3 ? models + "/text_encoders/p-h3-image_text_encoder_int8_convrot.safetensors"
                             : H3Models::defaultTextEncoder(models);
}

std::string Options::vae() const {
  if (vaePath) return *vaePath;
  return models + "/vae/" + (model == Model::pH3 ? "p-h3-image_vae_int8_convrot.safetensors"
                                                 : "minimax_h3_image_vae_fp16.safetensors");
}

Options parse(const std::vector<std::string>& args) {
  Options o;
  // Set before the flags are read, so that --models can replace it.
  o.models = Paths::models();
  // Only fills the slot the shared reader's Fields asks for; this command takes no batch flag and
  // makes one image.
  int64_t batch = 1;
  core::Int8Storage storage = core::Int8Storage::resident;
  // The setter keeps a reference to a field of `o`, so it may only be called while parse is
  // running.
  const auto path = [](std::optional<std::string>& target) {
    return [&target](const std::string& value) { target = value; };
  };
  ImageArguments::Member member;
  member.usage = usage;
  member.takesBatch = false;
  const ImageArguments::Flag storageFlag = ImageArguments::storageFlag(storage);
  member.flags = {
      {"--model",
       [&o](const std::string& value) {
         if (value == "minimax") o.model = Model::minimax;
         else if (value == "p-h3") o.model = Model::pH3;
         else throw SmokeError("--model minimax|p-h3");
       }},
      {"--image", [&o](const std::string& value) { o.images.push_back(value); }},
      {"--storage",
       [&](const std::string& value) {
         // The shared flag parses into the local `storage`, which is then copied. storageChoice
         // therefore stays empty unless the flag was given, and sample falls back to resident.
         storageFlag.second(value);
         o.storageChoice = storage;
       }},
      {"--unet", path(o.unetPath)},
      {"--lora", path(o.loraPath)},
      {"--clip", path(o.clipPath)},
      {"--vae", path(o.vaePath)},
  };
  member.checks = [&o] {
    // Refusing a lone side is what lets outputSize look at the width alone. With both at 0 the
    // later checks pass too.
    if ((o.width == 0) != (o.height == 0)) throw SmokeError("set both --width and --height, or neither");
    checkSide("--width", o.width);
    checkSide("--height", o.height);
    checkArea(o.width, o.height);
  };
  member.endsBeforeSize = [] { return true; };
  // Built when called rather than up front, so it sees the model and paths as parsed by then. The
  // LoRA is listed only for P-H3, the one model that opens it.
  member.inputs = [&o] {
    std::vector<std::string> files = o.images;
    files.insert(files.end(), {o.unet(), o.clip(), o.vae()});
    if (o.model == Model::pH3) files.push_back(o.lora());
    return files;
  };
  ImageArguments::read(args, ImageArguments::Fields{o.prompt, o.out, o.width, o.height, o.seed, batch, o.models},
                       member);
  return o;
}

std::vector<Reference> references(const Options& o) {
  // The pixel budget for P-H3's VAE pictures: the requested size, or 2912 x 2912 = 8,479,744 when
  // none is set. For parsed options checkArea has already ruled out overflow in the product.
  const int64_t area = o.width * o.height > 0 ? o.width * o.height : h3::H3Image::pH3Size * h3::H3Image::pH3Size;
  std::vector<Reference> refs;
  for (size_t k = 0; k < o.images.size(); ++k) {
    at::Tensor x = core::RGBImage::load(o.images[k]).floatArray();
    // Only minimax's first picture is resized up front. Everything below, and the output size when
    // none is given, then follows from the resized picture.
    if (k == 0 && o.model == Model::minimax) {
      const auto size = h3::H3Image::sizeTotalPixels(x.size(1), x.size(0), 4.0, 32);
      x = h3::H3Image::resizedArea(x, size.w, size.h);
    }
    const int64_t w = x.size(1), h = x.size(0);
    const bool pH3 = o.model == Model::pH3;
    const auto vision = pH3 ? h3::H3Image::sizeWithinArea(w, h, h3::H3Image::pH3VisionPixels)
                            : h3::H3Image::sizeShortEdge(w, h, 1024, 1024);
    const auto pixels = pH3 ? h3::H3Image::sizeWithinArea(w, h, area) : h3::H3Image::sizeShortEdge(w, h, 1024, 2048);
    // Both pictures are scaled from x, not one from the other, so neither is resampled twice here.
    refs.push_back({sized(x, vision), sized(x, pixels)});
  }
  return refs;
}

std::pair<int64_t, int64_t> outputSize(const Options& o, const std::vector<Reference>& refs) {
  // Testing one side is enough, because parse accepts both or neither.
  if (o.width != 0) return {o.width, o.height};
  if (!refs.empty()) return {refs.front().pixels.size(1), refs.front().pixels.size(0)};
  const int64_t side = o.model == Model::pH3 ? h3::H3Image::pH3Size : 2048;
  return {side, side};
}

void render(const Options& o, H3Models& models, const H3Render::ProgressCallback& progress) {
  // Comes before any loading, so an unusable output folder is found before the long work starts.
  support::checkWritable(o.out);
  std::filesystem::create_directories(o.out);
  const Timer total;
  nlohmann::json stages = nlohmann::json::object();
  const std::vector<Reference> refs = references(o);
  std::vector<at::Tensor> refLatents;
  if (!refs.empty()) {
    progress(Progress::stage("reference images", 0));
    refLatents = encodeReferences(o, refs, stages);
  }
  // The reference encoder has been destroyed by now, so its cached memory can go before the text
  // encoder asks for room.
  core::memory::clearCache();
  core::Cancellation::check();
  const auto [width, height] = outputSize(o, refs);

  progress(Progress::stage("text encoder", 0));
  const auto text = encodePrompt(o, refs, models, stages);
  // Must precede sample, which requests room for the transformer; `text` is already evaluated and
  // no longer needs the encoder.
  models.done(Kind::textEncoder);
  core::Cancellation::check();

  Sampled sampled = sample(o, width, height, text, refLatents, models, progress, stages);
  // Checked before decoding, so bad values from sampling are reported under "DiT" rather than
  // under "decode".
  core::checkFinite(sampled.latent, "DiT");
  models.done(Kind::dit);
  // The tile count follows from the latent's height and width, which lets progress know its total
  // before the decoder is loaded.
  StageUnits tiles(progress, "decode", h3::H3VideoDecoder::tileCount(sampled.latent.size(3), sampled.latent.size(4)),
                   "tiles");
  const Timer decodeStage;
  const at::Tensor image = decode(o, sampled.latent, tiles.pass(tiles.total()));
  tiles.finish();
  core::RGBImage::fromFloatArray(image).writePNG(ImageRender::outputPath(o.out, "image_1.png"));
  stages["decode"] = decodeStage.seconds();
  say("decoded in " + fixed(decodeStage.seconds(), 1) + "s");
  if (auto earlier = ImageRender::earlierImages(o.out, 1)) say(*earlier);

  // `stages` is copied here, so each stage's seconds must have been stored before this point.
  nlohmann::json record = {
      {"model", std::string("h3-image-") + rawValue(o.model)},
      {"width", width},
      {"height", height},
      {"seed", o.seed},
      {"steps", static_cast<int64_t>(sampled.sigmas.size()) - 1},
      {"sigmas", std::vector<double>(sampled.sigmas.begin(), sampled.sigmas.end())},
      {"images", nlohmann::json::array({"image_1.png"})},
      {"references", o.images},
      {"tokens", sampled.tokens},
      {"stage_seconds", stages},
  };
  // Added last, so the total includes writing the PNG.
  record["seconds"] = total.seconds();
  // Written after the PNG it names, and atomically, so a reader doesn't meet a half-written
  // record.
  support::writeFileAtomically(ImageRender::outputPath(o.out, "run.json"), record.dump(2), 0644,
                               core::Cancellation::check);
  say("h3-image: " + o.out + " in " + fixed(total.seconds(), 1) + "s");
}

void run(const std::vector<std::string>& args) { ImageRender::runCommand<H3Models>(parse(args), render); }

}  // namespace H3ImageRender

void runH3ImageRender(const CommandArgs& args) { H3ImageRender::run(args); }

const CommandHelp& h3ImageRenderHelp() {
  using namespace H3ImageRender;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const CommandHelp help{
      usage,
      ImageArguments::familyHelp(
          {{"--model", "minimax|p-h3", "which image model: minimax (MiniMax H3 Image) or p-h3 (the H3 tower with "
                                       "the p-h3 image LoRA); default minimax"},
           {"--width", "<px>", "image width in pixels, a multiple of 32; with --height or neither; default the "
                               "first --image's shape, else 2048 (minimax) or 2912 (p-h3)"},
           {"--height", "<px>", "image height in pixels, a multiple of 32; default as --width"},
           {"--image", "<f>", "a reference picture to edit from (PNG, JPEG, WebP, ...), repeatable, in order"},
           {"--unet", "<f>", "the transformer checkpoint; default diffusion_models/h3-image/"
                             "minimax_h3_image_pruned_int8_convrot.safetensors (minimax) or "
                             "diffusion_models/h3/TrevikH3-V1.safetensors (p-h3) under the models root"},
           {"--lora", "<f>", "p-h3's image LoRA; default loras/h3/p-h3-image_lora_bf16.safetensors under the "
                             "models root"},
           {"--clip", "<f>", "the text encoder; default text_encoders/qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors "
                             "(else its int8_convrot twin) for minimax, text_encoders/"
                             "p-h3-image_text_encoder_int8_convrot.safetensors for p-h3"},
           {"--vae", "<f>", "the VAE; default vae/minimax_h3_image_vae_fp16.safetensors (minimax) or "
                            "vae/p-h3-image_vae_int8_convrot.safetensors (p-h3) under the models root"},
           SharedOptions::storage("resident|int8|w8a8", "the transformer", "resident")},
          {"the files of --unet, --clip and --vae (and --lora for p-h3)"}, false)};
  return help;
}

}  // namespace velmora
