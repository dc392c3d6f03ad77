/*
 * Describes Krea 2 to the shared image renderer: it fills an ImageRender::Member with paths, sizes
 * and callbacks, and ImageRender::render runs them. The callbacks share two locals of render:
 * encode sets the context and loadDiT sets the sampler, and both must have run before sample uses
 * them. The DiT and the VAE decoder come from the Krea2Models cache, while the text encoder is
 * loaded inside encode and let go when it returns.
 */
#include "velmora/Krea2/Krea2Render.hpp"

#include <memory>

#include "Krea2/Krea2Sampler.hpp"
#include "Krea2/Krea2Text.hpp"
#include "Krea2/Krea2Transformer.hpp"
#include "Qwen3VL/Qwen3VLText.hpp"
#include "WanVAE/Wan21VAEDecoder.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/LoadModel.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/ImageFamily/ImageArguments.hpp"
#include "velmora/ImageFamily/ImageRender.hpp"
#include "velmora/Krea2/Krea2Models.hpp"
#include "velmora/Program/ModelFiles.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/Program/Resources.hpp"
#include "velmora/Program/SharedOptions.hpp"

namespace velmora {
namespace Krea2Render {

const char* const usage =
    "usage: velmora krea2 (--prompt-file <f> | --prompt <text>) --out <dir>\n"
    "                     [--width 1024] [--height 1024] [--seed 0] [--batch 1] [--models <dir>]\n"
    "                     [--storage w8a8|int8] [--vae-dtype bf16|f32]\n"
    "Width and height: multiples of 16, 256 to 2048.";

std::string readPrompt(const std::string& path) { return ImageArguments::readPrompt(path); }

Options parse(const std::vector<std::string>& args) {
  Options o;
  ImageArguments::Member member;
  member.usage = usage;
  member.flags = {
      ImageArguments::renderStorageFlag(o.storage),
      ImageArguments::vaeDtypeFlag(o.vaeDtype, {"bf16", "f32"}),
  };
  // A callback and not a ready list, because --models may still change o.models while the flags
  // are read. It refers to the local o, so it must be called before parse returns.
  member.inputs = [&o] { return std::vector<std::string>{o.models + kTextEncoder, o.models + kDiT, o.models + kVAE}; };
  ImageArguments::readInto(args, o, member);
  return o;
}

void render(const Options& o, Krea2Models& models, const H3Render::ProgressCallback& progress) {
  at::Tensor context;
  std::unique_ptr<krea2::Krea2Sampler> sampler;

  ImageRender::Member m = ImageRender::member("krea2", o, models, 16, 8, o.models + kTextEncoder);
  m.ditPaths = {o.models + kDiT};
  m.encoderWidth = qwen3vl::Qwen3VLText::width;  // the width of each of the twelve taps
  m.ditTextWidth = krea2::Krea2Transformer::textWidth;
  m.encode = [&](const ImageRender::Timer& stage) {
    ModelFiles::require(m.encoderPath);
    const auto encoder = core::loadModel<krea2::Krea2Text>(m.encoderPath, Resources::path("qwen25_tokenizer"));
    const krea2::Krea2Text& text = *encoder;
    const auto ids = text.tokenize(o.prompt);
    context = text.encode(ids);
    // Evaluated while the encoder is still alive and before the timer is read, so the printed time
    // includes this work.
    core::eval(context);
    say("text encoder: " + std::to_string(ids.size()) + " tokens (" +
                           std::to_string(context.size(0)) + " kept) in " +
                           support::formatFixed(stage.seconds(), 1) + "s");
  };
  m.loadDiT = [&] {
    sampler = std::make_unique<krea2::Krea2Sampler>(models.dit(o.models + kDiT, o.storage));
    return krea2::Krea2Sampler::sigmas(krea2::Krea2Sampler::steps, krea2::Krea2Sampler::shift);
  };
  m.sample = [&](const at::Tensor& noise, const std::vector<float>& sigmas, const ImageRender::StepDone& onStep) {
    return sampler->sample(noise, sigmas, context, ImageRender::stepIndex(onStep));
  };
  // The return type is spelled out because a plain lambda would return by value and so try to copy
  // the decoder.
  ImageRender::decodeWith(m, [&]() -> const auto& { return models.vae(o.models + kVAE, o.vaeDtype); });
  m.record = {{"storage", std::string(core::storageName(o.storage))}};
  // The sampler goes first because it was built on the cached DiT, which the next line drops. The
  // decoder is left in the cache.
  ImageRender::render(m, models, [&] {
    sampler.reset();
    models.transformer.reset();
  }, progress);
}

void run(const std::vector<std::string>& args) { ImageRender::runCommand<Krea2Models>(parse(args), render); }

}  // namespace Krea2Render

void runKrea2Render(const CommandArgs& args) { Krea2Render::run(args); }

const CommandHelp& krea2RenderHelp() {
  using namespace Krea2Render;
  static const CommandHelp help{
      usage, ImageArguments::familyHelp({SharedOptions::storage("w8a8|int8", "the DiT", "int8"),
                                         SharedOptions::vaeDtype("bf16|f32", "bf16")},
                                        {kTextEncoder + 1, kDiT + 1, kVAE + 1})};
  return help;
}

}  // namespace velmora
