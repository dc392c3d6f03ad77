/*
 * Supplies the Z-Image parts of the shared image render. parse fills the options, and render
 * describes the family in an ImageRender::Member whose callbacks encode the prompt, load the DiT,
 * sample and decode. ImageRender::render then drives those callbacks, which hand the context and
 * the sampler on through two locals, so encoding and loading have to come before sampling.
 */
#include "velmora/ZImage/ZImageRender.hpp"

#include <memory>

#include "Flux2VAE/Flux2VAEDecoder.hpp"
#include "Qwen3VL/Qwen3VLText.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/LoadModel.hpp"
#include "ZImage/ZImageSampler.hpp"
#include "ZImage/ZImageText.hpp"
#include "ZImage/ZImageTransformer.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/ImageFamily/ImageArguments.hpp"
#include "velmora/ImageFamily/ImageRender.hpp"
#include "velmora/Program/ModelFiles.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/Program/Resources.hpp"
#include "velmora/Program/SharedOptions.hpp"
#include "velmora/ZImage/ZImageModels.hpp"

namespace velmora {
namespace ZImageRender {

const char* const usage =
    "usage: velmora zimage (--prompt-file <f> | --prompt <text>) --out <dir>\n"
    "                      [--width 1024] [--height 1024] [--seed 0] [--batch 1] [--models <dir>]\n"
    "Width and height: multiples of 16, 256 to 2048.";

std::string readPrompt(const std::string& path) { return ImageArguments::readPrompt(path); }

Options parse(const std::vector<std::string>& args) {
  Options o;
  ImageArguments::Member member;
  member.usage = usage;
  member.flags = {
      ImageArguments::vaeDtypeFlag(o.vaeDtype, {"bf16", "f32", "f16"}),
  };
  // Builds the paths when called, from o.models as it stands then; strings built here would keep
  // the root from before the arguments were read.
  member.inputs = [&o] { return std::vector<std::string>{o.models + kTextEncoder, o.models + kDiT, o.models + kVAE}; };
  ImageArguments::readInto(args, o, member);
  return o;
}

void render(const Options& o, ZImageModels& models, const H3Render::ProgressCallback& progress) {
  // The callbacks capture these by reference: encode fills context, loadDiT fills sampler and
  // sample reads both. They stay alive until ImageRender::render returns.
  at::Tensor context;
  std::unique_ptr<zimage::ZImageSampler> sampler;

  ImageRender::Member m = ImageRender::member("zimage", o, models, 16, 8, o.models + kTextEncoder);
  m.ditPaths = {o.models + kDiT};
  m.encoderWidth = qwen3vl::Qwen3VLText::width;
  m.ditTextWidth = zimage::ZImageTransformer::textWidth;
  m.encode = [&](const ImageRender::Timer& stage) {
    ModelFiles::require(m.encoderPath);
    // Held by this callback alone rather than by the cache, so the encoder goes when the callback
    // ends; context is what remains of it.
    const auto encoder = core::loadModel<zimage::ZImageText>(m.encoderPath, Resources::path("qwen25_tokenizer"));
    const zimage::ZImageText& text = *encoder;
    const auto ids = text.tokenize(o.prompt);
    context = text.encode(ids);
    // Evaluated while the encoder still exists and before the clock is read for the line below.
    core::eval(context);
    say("text encoder: " + std::to_string(ids.size()) + " tokens in " +
                           support::formatFixed(stage.seconds(), 1) + "s");
  };
  m.loadDiT = [&] {
    sampler = std::make_unique<zimage::ZImageSampler>(models.dit(o.models + kDiT));
    return zimage::ZImageSampler::sigmas(zimage::ZImageSampler::steps, zimage::ZImageSampler::shift);
  };
  m.sample = [&](const at::Tensor& noise, const std::vector<float>& sigmas, const ImageRender::StepDone& onStep) {
    // sampler is null until loadDiT has run and again after the release callback below, so
    // sampling belongs between the two.
    return sampler->sample(noise, sigmas, context, ImageRender::stepIndex(onStep));
  };
  // The return type "const auto&" matters: without it the lambda would return the decoder by value
  // instead of referring to the cached one.
  ImageRender::decodeWith(m, [&]() -> const auto& { return models.vae(o.models + kVAE, o.vaeDtype); });
  ImageRender::render(m, models, [&] {
    // The sampler goes first because it was built on the DiT that the next line drops from the
    // cache.
    sampler.reset();
    models.transformer.reset();
  }, progress);
}

void run(const std::vector<std::string>& args) { ImageRender::runCommand<ZImageModels>(parse(args), render); }

}  // namespace ZImageRender

void runZImageRender(const CommandArgs& args) { ZImageRender::run(args); }

const CommandHelp& zimageRenderHelp() {
  using namespace ZImageRender;
  // Adding 1 skips the leading slash, so "/vae/ae.safetensors" is listed as "vae/ae.safetensors",
  // relative to the models root.
  static const CommandHelp help{
      usage, ImageArguments::familyHelp({SharedOptions::vaeDtype("bf16|f32|f16", "bf16")},
                                        {kTextEncoder + 1, kDiT + 1, kVAE + 1})};
  return help;
}

}  // namespace velmora
