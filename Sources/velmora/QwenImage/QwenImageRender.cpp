/*
 * Turns command arguments into a text-to-image or picture-editing run. parse fills Options, and
 * render fills an ImageRender::Member with callbacks for ImageRender::render to drive. The
 * callbacks hand results on through locals captured by reference: pictures, context, slots,
 * references, sampler and prefix. They depend on each other in that order: the pictures are sized
 * before the prompt is encoded with them, context and references must exist before the prefix is
 * built, and sampling reads the prefix. The DiT and both VAE halves come from the caller's
 * QwenImageModels, while the text encoder is loaded inside its own step.
 */
#include "velmora/QwenImage/QwenImageRender.hpp"

#include <memory>

#include "QwenImage/QwenImageText.hpp"
#include "QwenImage/QwenImageTransformer.hpp"
#include "QwenImage/QwenImageVAEDecoder.hpp"
#include "QwenImage/QwenImageVAEEncoder.hpp"
#include "Qwen3VL/Qwen3VLText.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/LoadModel.hpp"
#include "VelmoraCore/RGBImage.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/ImageFamily/ImageArguments.hpp"
#include "velmora/ImageFamily/ImageRender.hpp"
#include "velmora/Program/ModelFiles.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/QwenImage/QwenImageEditInputs.hpp"
#include "velmora/QwenImage/QwenImageModels.hpp"
#include "velmora/Program/Resources.hpp"
#include "velmora/Program/SharedOptions.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora {
namespace QwenImageRender {
namespace {

using qwenimage::QwenImageSampler;

// The edit rules after the last pair: at most three pictures, one image, and a size that is
// either both 0 (the first picture's shape) or both set.
bool editSizeDone(Options& o, bool sizeGiven) {
  // Without pictures no edit rule applies, the limit on batch included.
  if (o.images.empty()) return false;
  if (o.images.size() > 3) throw SmokeError("--image: 1 to 3 images");
  if (o.batch != 1) throw SmokeError("--batch: edit renders one image");
  // The width and height alone cannot tell a default from a typed value, hence the separate flag.
  // An edit with neither flag becomes 0 by 0 here. With --width 0 alone the height keeps its
  // default, 1024 by the usage text, and the pair is refused below.
  if (!sizeGiven) {
    o.width = 0;
    o.height = 0;
    return true;
  }
  if (o.width == 0 && o.height == 0) return true;
  if (o.width == 0 || o.height == 0) throw SmokeError("--width and --height: both 0, or both set");
  return false;
}

}  // namespace

const char* const usage =
    "usage: velmora qwen-image (--prompt-file <f> | --prompt <text>) --out <dir> [--mode turbo|base]\n"
    "                          [--image <f>]... [--width 1024] [--height 1024] [--seed 0] [--batch 1]\n"
    "                          [--storage int8|w8a8] [--models <dir>]\n"
    "Width and height: multiples of 16, 256 to 2048.\n"
    "With --image (edit, 1 to 3 images, refer to them as <image1> …): width and height are\n"
    "trevik's edit size, 0 and 0 (the default) to keep the first image's shape at about 1 MP,\n"
    "or both from 256 to 2048 to crop the first image to fill them. No --batch.";

// The mode changes only the "turbo_" part of the name: base gives
// qwen_image_2.1_int8_convrot.safetensors. The storage option does not affect the path; it goes to
// models.dit separately.
std::string Options::unet() const {
  return models + "/diffusion_models/qwen21/qwen_image_2.1_" +
         (mode == QwenImageSampler::Mode::turbo ? "turbo_" : "") + "int8_convrot.safetensors";
}

Options parse(const std::vector<std::string>& args) {
  Options o;
  bool sizeGiven = false;
  // Flags and values alternate, so a step of two looks at flag positions only: in "--prompt
  // --width" the second word is the prompt's value and does not count as a size.
  for (size_t i = 0; i < args.size(); i += 2) {
    sizeGiven = sizeGiven || args[i] == "--width" || args[i] == "--height";
  }
  ImageArguments::Member member;
  member.usage = usage;
  member.flags = {
      {"--mode",
       [&](const std::string& v) {
         const auto mode = QwenImageSampler::mode(v);
         if (!mode) throw SmokeError("--mode turbo|base");
         o.mode = *mode;
       }},
      {"--image", [&](const std::string& v) { o.images.push_back(v); }},
      ImageArguments::vaeDtypeFlag(o.vaeDtype, {"bf16", "f32", "f16"}),
      ImageArguments::renderStorageFlag(o.storage),
  };
  // The callbacks refer to locals of parse, so they see the options as they are when called, and
  // they must not be kept after parse returns.
  member.endsBeforeSize = [&] { return editSizeDone(o, sizeGiven); };
  member.inputs = [&] {
    std::vector<std::string> files = o.images;
    // unet() is called inside the callback, not before it, so that a --mode read by readInto
    // decides which DiT file is listed.
    files.insert(files.end(), {o.models + kTextEncoder, o.unet(), o.models + kVAE});
    return files;
  };
  ImageArguments::readInto(args, o, member);
  return o;
}

void render(const Options& o, QwenImageModels& models, const H3Render::ProgressCallback& progress) {
  const bool edit = !o.images.empty();
  std::vector<at::Tensor> pictures;  // the sized edit images, [h, w, 3] float
  // Everything from here to prefix stays empty until a callback fills it. Text to image leaves
  // slots and references empty, and they go to dit.prefix that way.
  at::Tensor context;
  std::vector<int64_t> slots;
  std::vector<at::Tensor> references;
  std::unique_ptr<QwenImageSampler> sampler;
  qwenimage::QwenImageTransformer::Prefix prefix;

  ImageRender::Member m = ImageRender::member("qwen-image", o, models, 64, 16, o.models + kTextEncoder);
  m.ditPaths = {o.unet()};
  m.encoderWidth = qwen3vl::Qwen3VLText::width;
  m.ditTextWidth = qwenimage::QwenImageTransformer::textWidth;
  m.beforeTextEncoder = [&] {
    if (!edit) return;
    // A raw chat prompt places its own image pads: too few are refused before any model loads.
    const core::BPETokenizer tokenizer(Resources::path("qwen25_tokenizer"));
    // The count comes from o.images because pictures is still empty at this point.
    qwenimage::QwenImageText::checkImagePads(
        qwenimage::QwenImageText::tokenize(tokenizer, o.prompt, static_cast<int64_t>(o.images.size())),
        o.images.size());
    std::vector<core::RGBImage> loaded;
    for (const auto& path : o.images) loaded.push_back(core::RGBImage::load(path));
    for (const auto& image : QwenImageEditInputs::resize(loaded, o.width, o.height)) {
      pictures.push_back(image.floatArray());
    }
    // The target is the first sized picture.
    m.height = pictures.front().size(0) / 16 * 16;
    // Integer division cuts each side down to a multiple of 16, for example 1000 / 16 * 16 = 992,
    // so the grid computed in loadDiT divides evenly. The new size lives in m only; o keeps the
    // size that was asked for.
    m.width = pictures.front().size(1) / 16 * 16;
  };
  m.encode = [&](const ImageRender::Timer& stage) {
    ModelFiles::require(m.encoderPath);
    // The encoder belongs to this callback alone and is released when it returns, unlike the
    // models held in the cache.
    const auto encoder = core::loadModel<qwenimage::QwenImageText>(m.encoderPath, Resources::path("qwen25_tokenizer"),
                                                                   core::Int8Storage::int8);
    const qwenimage::QwenImageText& text = *encoder;
    // For text to image pictures is empty, so the count passed is 0. An edit relies on
    // beforeTextEncoder having filled it.
    const auto ids = text.tokenize(o.prompt, static_cast<int64_t>(pictures.size()));
    if (edit) {
      auto encoded = text.encode(ids, pictures);
      context = encoded.context;
      slots = encoded.slots;
    } else {
      context = text.encode(ids);
    }
    // Evaluated before the time is read, so the reported seconds include this work, and while the
    // encoder is still in scope.
    core::eval(context);
    say("text encoder: " + std::to_string(ids.size()) + " tokens (" +
                           std::to_string(context.size(0)) + " kept) in " + fixed(stage.seconds(), 1) + "s");
  };
  m.afterTextEncoder = [&] {
    if (!edit) return;
    progress(H3Render::Progress::stage("VAE encode", 0));
    const ImageRender::Timer stage;
    const auto& encoder = models.vaeEncoder(o.models + kVAE, o.vaeDtype);
    // References keep the order of the --image flags, because pictures was filled in that order
    // and is walked in it here.
    for (const auto& picture : pictures) references.push_back(QwenImageSampler::latentIn(encoder.encode(picture)));
    core::eval(references);
    say("VAE encode: " + std::to_string(references.size()) + " image(s) in " +
                           fixed(stage.seconds(), 1) + "s");
    // Gives a cancelled job a place to stop between encoding the pictures and loading the DiT.
    core::Cancellation::check();
  };
  m.loadDiT = [&] {
    const auto& dit = models.dit(o.unet(), o.storage);
    sampler = std::make_unique<QwenImageSampler>(dit);
    // Built once here and passed to the sampler as a whole. The grid counts blocks of 16 pixels,
    // height first: a picture 1024 wide and 768 high gives {48, 64}. It must read m rather than o,
    // since an edit may have 0 by 0 in o.
    prefix = dit.prefix(context, references, slots, {m.height / 16, m.width / 16});
    core::Cancellation::check();
    return QwenImageSampler::sigmas(o.mode);
  };
  // Needs the sampler and the prefix that loadDiT made; the sampler pointer is null before that.
  m.sample = [&](const at::Tensor& noise, const std::vector<float>& sigmas, const ImageRender::StepDone& onStep) {
    return sampler->sample(noise, sigmas, prefix, ImageRender::stepIndex(onStep));
  };
  // The explicit reference return type hands back the cached decoder itself; a plain lambda would
  // return it by value.
  ImageRender::decodeWith(m, [&]() -> const auto& { return models.vae(o.models + kVAE, o.vaeDtype); });
  m.writeImage = [](const at::Tensor& image, const std::string& path) {
    core::RGBImage::writeComfyRGBA(image, path);
  };
  nlohmann::json editSize = nlohmann::json::array();
  // Records the requested size, so an edit with the default size shows [0, 0] and text to image
  // shows an empty list.
  if (edit) editSize = {o.width, o.height};
  m.record = {{"mode", QwenImageSampler::modeName(o.mode)},
              {"storage", std::string(core::storageName(o.storage))},
              {"images_in", o.images},
              {"edit_size", editSize}};
  // The release callback drops the sampler built on the DiT and the prefix made by it before the
  // cache entry itself. Afterwards m.sample cannot run until m.loadDiT has made a new sampler.
  ImageRender::render(m, models, [&] {
    sampler.reset();
    prefix = {};
    models.transformer.reset();
  }, progress);
}

void run(const std::vector<std::string>& args) { ImageRender::runCommand<QwenImageModels>(parse(args), render); }

}  // namespace QwenImageRender

void runQwenImageRender(const CommandArgs& args) { QwenImageRender::run(args); }

const CommandHelp& qwenImageRenderHelp() {
  using namespace QwenImageRender;
  // A static local is built on the first call and lives until the program ends, so the returned
  // reference stays valid. Adding 1 to kTextEncoder and kVAE skips the leading slash they carry
  // for joining to the models root, so the help shows relative paths.
  static const CommandHelp help{
      usage,
      ImageArguments::familyHelp(
          {{"--mode", "turbo|base", "turbo (8 steps, diffusion_models/qwen21/qwen_image_2.1_turbo_int8_convrot."
                                    "safetensors) or base (25 steps, qwen_image_2.1_int8_convrot.safetensors); "
                                    "default turbo"},
           {"--image", "<f>", "a picture to edit (PNG, JPEG, WebP, ...), up to three in order; the prompt refers "
                              "to them as <image1>, ...; an edit renders one image"},
           {"--width", "<px>", "image width in pixels, a multiple of 16 from 256 to 2048; default 1024. With "
                               "--image: 0 (the default, with --height 0) keeps the first image's shape at about "
                               "1 megapixel, else the first image is cropped to fill the size"},
           {"--height", "<px>", "image height in pixels, the same rules as --width; default 1024"},
           SharedOptions::vaeDtype("bf16|f32|f16", "bf16"),
           SharedOptions::storage("int8|w8a8", "the DiT", "int8")},
          {kTextEncoder + 1, "diffusion_models/qwen21/qwen_image_2.1_turbo_int8_convrot.safetensors", kVAE + 1})};
  return help;
}

}  // namespace velmora
