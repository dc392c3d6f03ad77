/*
 * Turns one prompt pair into images by filling in the stages that the shared ImageRender pipeline
 * calls. run parses the arguments into Options and hands them to render, which describes the job
 * as a Member of callbacks: encode fills the two prompt tensors, loadDiT builds the sampler and
 * the step noise, sample uses all of them for one image, and the decoder is looked up when the
 * pipeline asks for it. The callbacks share render's local variables, so encode and loadDiT have
 * to run before sample. StepNoise keeps the extra noise reproducible for a given seed and batch
 * size.
 */
#include "velmora/MOSSImage/MOSSRender.hpp"

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "Flux2VAE/Flux2VAEDecoder.hpp"
#include "MOSSImage/MOSSMode.hpp"
#include "MOSSImage/MOSSSampler.hpp"
#include "MOSSImage/MOSSSchedule.hpp"
#include "MOSSImage/MOSSText.hpp"
#include "MOSSImage/MOSSTransformer.hpp"
#include "Support/NumberText.hpp"
#include "Support/Text.hpp"
#include "VelmoraCore/Eval.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/ImageFamily/ImageArguments.hpp"
#include "velmora/ImageFamily/ImageRender.hpp"
#include "velmora/MOSSImage/MOSSModels.hpp"
#include "velmora/Program/ModelFiles.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/Program/Resources.hpp"
#include "velmora/Program/SharedOptions.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora {
namespace MOSSRender {

using mossimage::MOSSMode;
using mossimage::MOSSSampler;

const char* const usage =
    "usage: velmora moss-image (--prompt-file <f> | --prompt <text>) --out <dir>\n"
    "                          [--negative <text>] [--checkpoint base|sft] [--mode quality|fast]\n"
    "                          [--width 1024] [--height 1024] [--seed 0] [--batch 1]\n"
    "                          [--storage int8|w8a8] [--models <dir>] [--unet <file>] [--vae <file>]\n"
    "Width and height: multiples of 16, 256 to 2048.";

// With checkpoint "sft" the name becomes moss_image_sft_int8_convrot.safetensors. When neither
// place has it, the path under moss/ comes back, so a later complaint about a missing file names
// that one.
std::string Options::unet() const {
  if (unetOverride) return *unetOverride;
  const std::string name = "moss_image_" + checkpoint + "_int8_convrot.safetensors";
  const std::string first = models + "/diffusion_models/moss/" + name;
  const std::string second = models + "/diffusion_models/" + name;
  // The error_code overload keeps exists from throwing: a folder that cannot be read counts as not
  // having the file, and the search goes on.
  std::error_code ec;
  if (std::filesystem::exists(first, ec)) return first;
  if (std::filesystem::exists(second, ec)) return second;
  return first;
}

// kVAE begins with a slash, so the models root is joined without adding one.
std::string Options::vae() const { return vaeOverride ? *vaeOverride : models + kVAE; }

StepNoise::StepNoise(uint64_t seed, int64_t batch, std::vector<int64_t> shape)
    : generator_(seed + 1), batch_(batch), shape_(std::move(shape)) {}

// Draws rows up to the requested step, then moves the image's slice out. With batch 2 and shape
// {128, 64, 64}, count is 524,288, a row is 1,048,576 floats, and image 1 starts at 524,288.
at::Tensor StepNoise::operator()(int64_t step, int64_t item) {
  if (step < 0 || item < 0 || item >= batch_) throw std::logic_error("step noise: no entry for this step and image");
  int64_t count = 1;
  for (int64_t n : shape_) count *= n;
  // Skipped steps are drawn as well: asking for step 3 first creates rows 0 to 3. That ties a row
  // to its step number and not to the order of the calls.
  while (step >= rows()) {
    std::vector<float> values = generator_.randn(batch_ * count);
    // from_blob borrows the vector's memory, which is freed at the end of this pass; the clone
    // gives the slices below storage of their own.
    const at::Tensor all = at::from_blob(values.data(), {batch_ * count}, at::kFloat).clone();
    std::vector<std::optional<at::Tensor>> row;
    for (int64_t i = 0; i < batch_; ++i) row.emplace_back(all.narrow(0, i * count, count).reshape(shape_));
    drawn_.push_back(std::move(row));
  }
  // The reference is taken after the loop because push_back may move the rows.
  auto& entry = drawn_[static_cast<size_t>(step)][static_cast<size_t>(item)];
  if (!entry) throw std::logic_error("step noise: entry handed out twice");
  at::Tensor out = std::move(*entry);
  // Moving the tensor out leaves the optional engaged, so it is reset here; otherwise the check
  // for a second request would not fire.
  entry.reset();
  return out;
}

Options parse(const std::vector<std::string>& args) {
  Options o;
  // The flag handlers write into o by reference, so member must not be used after this function
  // returns.
  ImageArguments::Member member;
  member.usage = usage;
  member.flags = {
      {"--negative", [&](const std::string& v) { o.negative = v; }},
      {"--checkpoint", [&](const std::string& v) { o.checkpoint = v; }},
      {"--mode", [&](const std::string& v) { o.mode = v; }},
      ImageArguments::storageFlag(o.storage),
      {"--unet", [&](const std::string& v) { o.unetOverride = v; }},
      {"--vae", [&](const std::string& v) { o.vaeOverride = v; }},
  };
  // The prompt file is taken whole: the encoder trims both ends itself.
  member.promptFile = ImageArguments::readText;
  member.checks = [&] {
    // Trimming serves the test alone: a prompt of nothing but whitespace is refused, while the
    // stored prompt keeps its outer whitespace.
    if (support::trimmedUnicode(o.prompt).empty()) throw SmokeError(usage);
    if (o.checkpoint != "base" && o.checkpoint != "sft") throw SmokeError("--checkpoint base|sft");
    // render dereferences the result of the same lookup without testing it, so an unknown mode has
    // to be stopped here.
    if (!MOSSMode::named(o.mode)) throw SmokeError("--mode quality|fast");
  };
  member.inputs = [&o] { return std::vector<std::string>{o.models + kTextEncoder, o.unet(), o.models + kVAE}; };
  ImageArguments::readInto(args, o, member);
  return o;
}

void render(const Options& o, MOSSModels& models, const H3Render::ProgressCallback& progress) {
  // Requires a mode name that MOSSMode knows; options that do not come from parse must meet this
  // too.
  const MOSSMode mode = *MOSSMode::named(o.mode);
  // The callbacks below capture these by reference, so they have to live until ImageRender::render
  // returns.
  at::Tensor positive, negative;
  std::unique_ptr<MOSSSampler> sampler;
  std::unique_ptr<StepNoise> stepNoise;
  int64_t image = 0;

  // The same 128 and 16 give the step noise its shape in loadDiT; change them together.
  ImageRender::Member m = ImageRender::member("moss-image", o, models, 128, 16, o.models + kTextEncoder);
  m.ditPaths = {o.unet()};
  m.encoderWidth = mossimage::MOSSText::width;
  m.ditTextWidth = mossimage::MOSSTransformer::textWidth;
  m.encode = [&](const ImageRender::Timer& stage) {
    const auto encoder = ModelFiles::opening(m.encoderPath, [&] {
      return std::make_unique<mossimage::MOSSText>(m.encoderPath, Resources::path("qwen35_tokenizer"),
                                                   core::Int8Storage::int8);
    });
    const mossimage::MOSSText& text = *encoder;
    const auto posIds = text.tokenize(o.prompt);
    const auto negIds = text.tokenize(o.negative);
    positive = text.encode(posIds);
    negative = text.encode(negIds);
    // Both embeddings are evaluated while the encoder is still alive and before the stage's time
    // is read.
    core::eval({positive, negative});
    say("text encoder: " + std::to_string(posIds.size()) + " + " + std::to_string(negIds.size()) +
                           " tokens in " + support::formatFixed(stage.seconds(), 1) + "s");
  };
  m.loadDiT = [&] {
    sampler = std::make_unique<MOSSSampler>(models.dit(o.unet(), o.storage));
    // One StepNoise serves the whole batch. At 1024 by 1024 an entry has the shape {128, 64, 64}.
    stepNoise = std::make_unique<StepNoise>(o.seed, o.batch, std::vector<int64_t>{128, o.height / 16, o.width / 16});
    return mossimage::MOSSSchedule::sigmas(mode.scheduler, mode.steps);
  };
  m.sample = [&](const at::Tensor& noise, const std::vector<float>& sigmas, const ImageRender::StepDone& onStep) {
    // The counter gives each call the next image index, so sample must be called once per image,
    // in order; a call beyond the batch makes StepNoise throw if noise is requested.
    const int64_t item = image++;
    return sampler->sample(
        noise, sigmas, positive, negative, mode, [&](int64_t step) { return (*stepNoise)(step, item); },
        ImageRender::stepIndex(onStep));
  };
  // The explicit reference return type hands on the cached decoder itself; a plain auto would try
  // to copy it.
  ImageRender::decodeWith(m, [&]() -> const auto& { return models.vae(o.vae()); });
  // Sampler, scheduler and cfg are taken from the resolved preset, so the record shows what the
  // mode name stood for in this run.
  m.record = {{"checkpoint", o.checkpoint},
              {"mode", o.mode},
              {"sampler", MOSSMode::samplerName(mode.sampler)},
              {"scheduler", MOSSMode::schedulerName(mode.scheduler)},
              {"cfg", static_cast<double>(mode.cfg)},
              {"storage", std::string(core::storageName(o.storage))}};
  ImageRender::render(m, models, [&] {
    // The sampler was built on the cached DiT, so it goes before the cache entry is dropped.
    sampler.reset();
    models.loadedDiT.reset();
  }, progress);
}

void run(const std::vector<std::string>& args) { ImageRender::runCommand<MOSSModels>(parse(args), render); }

}  // namespace MOSSRender

void runMOSSRender(const CommandArgs& args) { MOSSRender::run(args); }

const CommandHelp& mossRenderHelp() {
  using namespace MOSSRender;
  // Built on the first call and kept, so the returned reference stays valid. The negative prompt
  // is read from a default Options to keep the help in step with it, and the + 1 skips the leading
  // slash of the path constants.
  static const CommandHelp help{
      usage,
      ImageArguments::familyHelp(
          {{"--prompt-file", "<f>", "the prompt, read whole from a UTF-8 text file (the encoder trims it); this or "
                                    "--prompt is required, and the later of the two wins"},
           {"--negative", "<text>", "the negative prompt; default \"" + Options{}.negative + "\""},
           {"--checkpoint", "base|sft", "which DiT: diffusion_models/moss/moss_image_<base|sft>_int8_convrot.safetensors "
                                        "(else the same name directly under diffusion_models/); default base"},
           {"--mode", "quality|fast", "the sampling preset: quality (euler, sgm_uniform, 50 steps, cfg 3) or fast "
                                      "(er_sde, simple, 28 steps, cfg 2.75); default quality"},
           SharedOptions::storage("int8|w8a8", "the DiT", "int8 (resident and packed are taken too)"),
           {"--unet", "<file>", "the DiT checkpoint, in place of the one --checkpoint picks"},
           {"--vae", "<file>", std::string("the VAE checkpoint; default ") + (kVAE + 1) + " under the models root"}},
          {kTextEncoder + 1, "diffusion_models/moss/moss_image_base_int8_convrot.safetensors", kVAE + 1})};
  return help;
}

}  // namespace velmora
