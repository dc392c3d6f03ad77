/*
 * Turns a JSON caption into images by filling in the hooks of the shared image renderer: encode
 * the prompt, load the two DiTs and work out the sigmas, sample, decode. The hooks hand data on
 * through two locals of render, the text context and the sampler, so both encoding and DiT loading
 * must come before sampling. The DiTs and the VAE come from the model cache, while the text
 * encoder is loaded inside its hook and kept no longer.
 */
#include "velmora/Ideogram4/Ideogram4Render.hpp"

#include <memory>

#include "Flux2VAE/Flux2VAEDecoder.hpp"
#include "Ideogram4/Ideogram4Preset.hpp"
#include "Ideogram4/Ideogram4Sampler.hpp"
#include "Ideogram4/Ideogram4Schedule.hpp"
#include "Ideogram4/Ideogram4Text.hpp"
#include "Ideogram4/Ideogram4Transformer.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/LoadModel.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/Ideogram4/Ideogram4Models.hpp"
#include "velmora/ImageFamily/ImageArguments.hpp"
#include "velmora/ImageFamily/ImageRender.hpp"
#include "velmora/Program/ModelFiles.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/Program/Resources.hpp"
#include "velmora/Program/SharedOptions.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora {
namespace Ideogram4Render {

const char* const usage =
    "usage: velmora ideogram4 (--prompt-file <f> | --prompt <json>) --out <dir>\n"
    "                         [--mode turbo|default|quality] [--width 1024] [--height 1024]\n"
    "                         [--seed 0] [--batch 1] [--storage int8|w8a8] [--models <dir>]\n"
    "The prompt is an Ideogram JSON caption. Width and height: multiples of 16, 256 to 2048.";

Options parse(const std::vector<std::string>& args) {
  Options o;
  ImageArguments::Member member;
  member.usage = usage;
  member.flags = {
      {"--mode", [&](const std::string& v) { o.mode = v; }},
      ImageArguments::storageFlag(o.storage),
  };
  // Refuses an unknown mode while the arguments are read, which render relies on when it looks the
  // preset up again.
  member.checks = [&] {
    if (!ideogram4::Ideogram4Preset::named(o.mode)) throw SmokeError("--mode turbo|default|quality");
  };
  // The paths are put together when this is called, not here, because o.models can still change
  // while the arguments are read.
  member.inputs = [&o] { return std::vector<std::string>{o.models + kTextEncoder, o.models + kCondDiT, o.models + kUncondDiT, o.models + kVAE}; };
  ImageArguments::readInto(args, o, member);
  return o;
}

void render(const Options& o, Ideogram4Models& models, const H3Render::ProgressCallback& progress) {
  // Dereferenced without a test: options that do not come from parse must also carry a known mode.
  const ideogram4::Ideogram4Preset preset = *ideogram4::Ideogram4Preset::named(o.mode);
  at::Tensor context;
  std::unique_ptr<ideogram4::Ideogram4Sampler> sampler;

  ImageRender::Member m = ImageRender::member("ideogram4", o, models, 128, 16, o.models + kTextEncoder);
  m.ditPaths = {o.models + kCondDiT, o.models + kUncondDiT};
  m.encoderWidth = ideogram4::Ideogram4Text::contextWidth;
  m.ditTextWidth = ideogram4::Ideogram4Transformer::textWidth;
  m.encode = [&](const ImageRender::Timer& stage) {
    ModelFiles::require(m.encoderPath);
    // Always int8, whatever --storage says, as that option is for the DiTs. The encoder is local
    // to this hook, so it does not stay in memory beside them.
    const auto encoder = core::loadModel<ideogram4::Ideogram4Text>(m.encoderPath, Resources::path("qwen25_tokenizer"),
                                                                   core::Int8Storage::int8);
    const ideogram4::Ideogram4Text& text = *encoder;
    const auto ids = text.tokenize(o.prompt);
    context = text.encode(ids).second;
    // Evaluated while the encoder is still alive and before the timer is read for the line below.
    core::eval(context);
    say("text encoder: " + std::to_string(ids.size()) + " tokens in " +
                           support::formatFixed(stage.seconds(), 1) + "s");
  };
  m.loadDiT = [&] {
    const auto& dits = models.loadDiTs(o.models + kCondDiT, o.models + kUncondDiT, o.storage);
    // Built on the cached pair, so it has to be gone before the cache lets the pair go.
    sampler = std::make_unique<ideogram4::Ideogram4Sampler>(*dits.cond, *dits.uncond);
    return ideogram4::Ideogram4Schedule::sigmas(preset.steps, o.width, o.height, preset.mu, preset.std);
  };
  m.sample = [&](const at::Tensor& noise, const std::vector<float>& sigmas, const ImageRender::StepDone& onStep) {
    return sampler->sample(noise, sigmas, context, ImageRender::stepIndex(onStep));
  };
  ImageRender::decodeWith(m, [&]() -> const auto& { return models.vae(o.models + kVAE); });
  m.record = {{"mode", o.mode}, {"storage", std::string(core::storageName(o.storage))}};
  // The callback gives the DiTs' memory back. The sampler is reset first because it was built on
  // them; the decoder stays cached.
  ImageRender::render(m, models, [&] {
    sampler.reset();
    models.dits.reset();
  }, progress);
}

void run(const std::vector<std::string>& args) { ImageRender::runCommand<Ideogram4Models>(parse(args), render); }

}  // namespace Ideogram4Render

void runIdeogram4Render(const CommandArgs& args) { Ideogram4Render::run(args); }

const CommandHelp& ideogram4RenderHelp() {
  using namespace Ideogram4Render;
  // The "+ 1" skips the leading slash of each path constant, so "/vae/flux2-vae.safetensors" is
  // listed as "vae/flux2-vae.safetensors", relative to the models root.
  static const CommandHelp help{
      usage, ImageArguments::familyHelp(
                 {{"--mode", "turbo|default|quality", "the sampling preset: turbo (12 steps), default (20 steps) or "
                                                      "quality (48 steps); default default"},
                  SharedOptions::storage("int8|w8a8", "the two DiTs", "int8 (resident and packed are taken too)")},
                 {kTextEncoder + 1, kCondDiT + 1, kUncondDiT + 1, kVAE + 1})};
  return help;
}

}  // namespace velmora
