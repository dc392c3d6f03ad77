/*
 * Renders one clip from a prompt, and optionally a first image, to an MP4. render runs the stages
 * in a fixed order: text states, condition, latents, then decoded frames streamed to ffmpeg. Each
 * stage owns its model locally and returns only tensors, so the text encoder, image encoder and
 * transformer are released before the next model loads. Cancellation is checked after the text and
 * sampling stages, and a failure while decoding abandons the temporary video before the exception
 * goes on.
 */
#include "velmora/PAN2/PAN2Render.hpp"

#include <ATen/ATen.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "FILM/FFmpeg.hpp"
#include "FILM/VideoWriter.hpp"
#include "Support/AtomicFile.hpp"
#include "PAN2/PAN2Negative.hpp"
#include "PAN2/PAN2Sampler.hpp"
#include "PAN2/PAN2Text.hpp"
#include "PAN2/PAN2Transformer.hpp"
#include "PAN2/Wan22VAEDecoder.hpp"
#include "PAN2/Wan22VAEEncoder.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/FiniteCheck.hpp"
#include "VelmoraCore/LoadModel.hpp"
#include "VelmoraCore/Memory.hpp"
#include "VelmoraCore/SafeTensors.hpp"
#include "VelmoraCore/ShapeText.hpp"
#include "VelmoraCore/StageError.hpp"
#include "VelmoraCore/TorchGenerator.hpp"
#include "velmora/ImageFamily/ImageRender.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/Program/Resources.hpp"
#include "velmora/Program/SharedOptions.hpp"
#include "velmora/Program/SmokeError.hpp"
#include "velmora/Program/StageUnits.hpp"

namespace velmora::PAN2Render {
namespace {

using Clock = std::chrono::steady_clock;
using H3Render::Progress;

// Counts in decimal gigabytes, 1e9 bytes each.
std::string peakGB() { return fixed(static_cast<double>(core::memory::peakMemory()) / 1e9, 1); }

// The negative states stay empty when guidance is off, and sampleLatents then leaves the sampler's
// negative input unset.
struct TextStates {
  at::Tensor positive;
  std::optional<at::Tensor> negative;
};

// The text encoder is a local object, so its weights are released on return; render relies on this
// when it clears the cache straight afterwards.
TextStates encodeText(const Options& o) {
  const auto stageStart = Clock::now();
  const std::string negativeText = o.negative ? *o.negative : pan2::PAN2Negative::prompt(o.frames, kFps);
  const pan2::PAN2Text text(o.clip, Resources::path("qwen35_tokenizer"), core::Int8Storage::int8);
  const auto tokens = text.tokenize(o.prompt);
  // The first crop tokens do not count towards the prompt: 100 ids with a crop of 30 leave 70
  // rows.
  const int64_t rows = static_cast<int64_t>(tokens.ids.size()) - tokens.crop;
  if (rows >= pan2::PAN2Text::maxTokens)
    say("  warning: the prompt is longer than 1536 tokens; PAN 2 reads only the first 1536");
  TextStates states{text.encode(tokens.ids, tokens.crop), std::nullopt};
  // A scale of 1 or less uses no negative prompt, which saves a second encoding.
  if (o.cfg > 1) {
    const auto negative = text.tokenize(negativeText);
    states.negative = text.encode(negative.ids, negative.crop);
  }
  core::eval(states.positive);
  say("text encoder: " + std::to_string(states.positive.size(0)) + " + " +
      std::to_string(states.negative ? states.negative->size(0) : 0) + " tokens in " + fixed(secondsSince(stageStart), 1) + "s");
  return states;
}

// Builds the [49, T, h, w] condition: 48 latent channels and one mask channel. Without an image
// all of it is zero, and the VAE encoder is not loaded.
at::Tensor condition(const Options& o, int64_t T, int64_t h, int64_t w, const H3Render::ProgressCallback& progress) {
  if (!o.image) return at::zeros({49, T, h, w}, at::kFloat);
  progress(Progress::stage("first frame", 0));
  // Declared outside the block so that the latent outlives the encoder, which is released at the
  // closing brace before the transformer loads.
  at::Tensor z;
  {
    const auto encoder = core::loadModel<pan2::Wan22VAEEncoder>(o.vae, at::kFloat);
    z = encoder->encode(firstFrame(*o.image, o.width, o.height));
  }
  // The mask of ones is joined on the channel axis, turning [48, 1, h, w] into [49, 1, h, w]. The
  // next line joins on the time axis, adding T - 1 zero frames; with T = 61 that is 60 frames
  // marked as free.
  const at::Tensor first = at::cat({z, at::ones({1, 1, h, w}, at::kFloat)}, 0);
  at::Tensor cond = at::cat({first, at::zeros({49, T - 1, h, w}, at::kFloat)}, 1);
  core::eval(cond);
  say("first frame: " + *o.image + " encoded");
  return cond;
}

// Loads the transformer, samples, and returns only the latents. They are declared outside the
// inner block, so the model is gone when the cache is cleared at the end.
at::Tensor sampleLatents(const Options& o, const TextStates& text, const at::Tensor& cond, int64_t T, int64_t h,
                         int64_t w, const H3Render::ProgressCallback& progress) {
  core::memory::clearCache();
  progress(Progress::stage("DiT", 0));
  const auto stageStart = Clock::now();
  at::Tensor latents;
  {
    const auto loaded = core::loadModel<pan2::PAN2Transformer>(o.unet, pan2::PAN2Transformer::Config{}, o.storage);
    const pan2::PAN2Transformer& model = *loaded;
    pan2::PAN2Sampler::Inputs in;
    // The contexts are computed once, before the loop, and serve every step.
    in.positive = model.context(text.positive);
    if (text.negative) in.negative = model.context(*text.negative);
    std::vector<float> values = core::TorchGenerator(o.seed).randn(48 * T * h * w);
    // from_blob only borrows the vector's memory; the clone gives the tensor its own copy, so it
    // does not depend on the vector's lifetime.
    in.noise = at::from_blob(values.data(), {48, T, h, w}, at::kFloat).clone();
    in.condition = cond;
    in.conditionFrames = o.image ? 1 : 0;
    in.cfg = o.cfg;
    in.steps = o.steps;
    in.shift = o.shift;
    // A token covers 32 by 32 pixels, or 2 by 2 latent cells. The default clip has 61 * 22 * 39 =
    // 52338 of them; the number is used only in the line printed below.
    const int64_t tokens = T * (o.height / 32) * (o.width / 32);
    say("sampling " + std::to_string(o.width) + "x" + std::to_string(o.height) + ", " + std::to_string(o.frames) +
        " frames: " + std::to_string(tokens) + " video tokens, " + std::to_string(o.steps) + " steps, cfg " +
        support::formatFloat(o.cfg));
    auto stepClock = Clock::now();
    latents = pan2::PAN2Sampler::sample(model, in, [&](int64_t i, const at::Tensor&, const at::Tensor&) {
      const double seconds = secondsSince(stepClock);
      say("  step " + std::to_string(i + 1) + "/" + std::to_string(o.steps) + " " + fixed(seconds, 2) + "s");
      progress(Progress::step("base", i + 1, o.steps, seconds));
      stepClock = Clock::now();
    });
    core::eval(latents);
    say("sampled " + std::to_string(o.steps) + " steps in " + fixed(secondsSince(stageStart), 1) + "s, peak " + peakGB() +
        " GB");
  }
  core::memory::clearCache();
  // Checked once the model is released, so a cancelled render does not go on to load the decoder.
  core::Cancellation::check();
  return latents;
}

// The ffmpeg child of one clip: frames in as rgb24, the MP4 out through the video writer, so
// that a failed or cancelled render removes only its own temporary file.
class Encoder {
 public:
  Encoder(const Options& o, const std::string& path) : width_(o.width), height_(o.height) {
    // ffmpeg applies options to the file that follows them: those before -i describe the raw
    // input, and the H.264 options added next apply to the output. Raw video has no header, so
    // size, pixel format and rate must be given.
    std::vector<std::string> args{"-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24",
                                  "-s", std::to_string(o.width) + "x" + std::to_string(o.height),
                                  "-r", "24", "-i", "-"};
    for (auto& a : film::Interpolate::h264(o.crf)) args.push_back(a);
    writer_.emplace(path, args);
  }

  void write(const at::Tensor& frames) {
    // The raw stream has no frame marks, so a batch of another size would shift every later frame.
    // It is therefore refused before any byte is written.
    if (frames.dim() != 4 || frames.size(1) != height_ || frames.size(2) != width_ || frames.size(3) != 3)
      throw std::runtime_error("the VAE decoded frames " + core::shapeText(frames) + "; the video takes [n, " +
                               std::to_string(height_) + ", " + std::to_string(width_) + ", 3]");
    core::checkFinite(frames, "decode");
    // Rounds first because the conversion to bytes drops the fraction: 0.999 * 255 is 254.745,
    // which would become 254 instead of 255. The writer then reads a raw pointer, so the bytes
    // must be contiguous; one frame of 1248x704 takes 2,635,776 of them.
    const at::Tensor bytes = at::round(frames * 255).to(at::kByte).contiguous();
    core::eval(bytes);
    writer_->write(bytes.data_ptr<uint8_t>(), static_cast<size_t>(bytes.numel()));
    written_ += frames.size(0);
  }
  int64_t written() const { return written_; }

  // Ends the stream and waits; a non-zero exit fails. Only a finished encode replaces the output.
  void finish() {
    film::Interpolate::Product product;
    // Tells the writer how many frames were really sent, not how many were asked for.
    product.frames = written_;
    const film::VideoWriter::Result result = writer_->finish(product);
    if (!result.written()) throw SmokeError(result.error);
  }
  // Stops ffmpeg, waits for it, and removes the temporary file.
  void abandon() noexcept { writer_->abandon(); }

 private:
  int64_t width_, height_;
  std::optional<film::VideoWriter> writer_;
  int64_t written_ = 0;
};

// Streams each decoded batch straight to the encoder, so the whole clip is not held as frames. The
// VAE loads before the encoder is made, so a failed load leaves no video to abandon.
void decodeVideo(const Options& o, const at::Tensor& latents, const std::string& path,
                 const H3Render::ProgressCallback& progress) {
  StageUnits frames(progress, "decode", o.frames, "frames");
  const auto stageStart = Clock::now();
  const auto loaded =
      core::loadModel<pan2::Wan22VAEDecoder>(o.vae, o.vaeDType == VAEDType::float32 ? at::kFloat : at::kBFloat16);
  const pan2::Wan22VAEDecoder& decoder = *loaded;
  Encoder encoder(o, path);
  // Covers finish as well as decoding, so an exception from either abandons the video and is then
  // passed on unchanged.
  try {
    core::inStage("decode", o.vae, [&] {
      decoder.decode(latents, [&](const at::Tensor& batch) {
        encoder.write(batch);
        frames.reach(encoder.written());
      });
    });
    // Must come before finish, because a finished encode replaces the output and a clip with the
    // wrong number of frames must not.
    if (encoder.written() != o.frames)
      throw std::runtime_error("the VAE decoded " + std::to_string(encoder.written()) + " frames; the clip has " +
                               std::to_string(o.frames));
    encoder.finish();
  } catch (...) {
    encoder.abandon();
    throw;
  }
  say("decoded " + std::to_string(encoder.written()) + " frames in " + fixed(secondsSince(stageStart), 1) + "s");
}

// The encoder's states must be as wide as the DiT's text input; both files are known before
// either model loads.
void checkTextWidth(const Options& o) {
  ImageRender::checkTextWidth(o.clip, pan2::PAN2Text::width(o.clip), o.unet,
                              pan2::PAN2Transformer::textWidth(core::Checkpoint(o.unet)));
}

}  // namespace

void render(const Options& o, const H3Render::ProgressCallback& progress) {
  const auto start = Clock::now();
  const std::string path = outputPath(o.out);
  // Tested before any model loads, so an output folder that cannot be written fails at once and
  // not after the sampling.
  support::checkWritable(std::filesystem::path(path).parent_path());
  checkTextWidth(o);
  progress(Progress::stage("text encoder", 0));
  TextStates text = core::inStage("text encoder", o.clip, [&] { return encodeText(o); });
  core::memory::clearCache();
  core::Cancellation::check();

  // 241 frames at 1248x704 give T = 240 / 4 + 1 = 61, h = 44 and w = 78. The divisions drop
  // remainders, so the frame count must be 4n + 1 for the decoded clip to have the requested
  // length.
  const int64_t T = (o.frames - 1) / 4 + 1, h = o.height / 16, w = o.width / 16;
  const at::Tensor cond = core::inStage("first frame", o.vae, [&] { return condition(o, T, h, w, progress); });
  const at::Tensor latents =
      core::inStage("DiT", o.unet, [&] { return sampleLatents(o, text, cond, T, h, w, progress); });
  // Stops values that are not finite before they are saved or decoded. The latents are saved ahead
  // of decoding, so they remain even if that fails.
  core::checkFinite(latents, "DiT");
  if (o.saveLatents) core::saveSafeTensors(path + ".latents.safetensors", {{"latents", core::StoredTensor(latents)}});
  decodeVideo(o, latents, path, progress);
  say("pan2: " + path + " in " + fixed(secondsSince(start), 1) + "s");
}

// The peak is read after the render, so it covers the stages together.
void run(const std::vector<std::string>& args) {
  const Options options = parse(args);
  render(options, commandLineProgress());
  say("peak " + peakGB() + " GB");
}

}  // namespace velmora::PAN2Render

namespace velmora {
void runPAN2Render(const CommandArgs& args) { PAN2Render::run(args); }

const CommandHelp& pan2RenderHelp() {
  using namespace PAN2Render;
  // Ranges and defaults are plain text here, so a change to the accepted options must be repeated
  // in this list.
  static const CommandHelp help{
      kUsage,
      {
          {"--prompt", "<text>", "the prompt (trimmed); this or --prompt-file is required, the later wins"},
          {"--prompt-file", "<file>", "the prompt, read from a UTF-8 file"},
          {"--out", "<file.mp4 | dir>", "the video to write, or a folder that receives render.mp4; required"},
          {"--width", "<px>", "frame width in pixels, a multiple of 32 from 256 to 2048; default 1248"},
          {"--height", "<px>", "frame height in pixels, a multiple of 32 from 256 to 2048; default 704"},
          {"--frames", "N", "frames at 24 fps, 4n + 1 from 5 to 481 (--length is the same); default 241 (10 s)"},
          {"--steps", "N", "sampling steps, 1 to 200; default 50"},
          {"--cfg", "X", "classifier-free guidance scale; default 2.5"},
          {"--shift", "X", "schedule shift; default 9"},
          {"--seed", "N", "seed of the initial noise, 0 to 2^64 - 1; default 123"},
          {"--image", "<first frame>", "an image that the clip starts from (scaled to cover the frame and "
                                       "centre-cropped); default none"},
          {"--negative", "<text>", "the negative prompt; empty or absent uses PAN 2's default"},
          {"--negative-file", "<file>", "the negative prompt, read from a UTF-8 file"},
          SharedOptions::checkpoint("--unet", "the transformer", kDiTFile),
          SharedOptions::checkpoint("--clip", "the text encoder (--text-encoder is the same)", kTextEncoderFile),
          SharedOptions::checkpoint("--vae", "the Wan 2.2 VAE", kVAEFile),
          SharedOptions::storage("int8|w8a8|resident", "the transformer", "int8 (packed is taken too)"),
          {"--vae-dtype", "bfloat16|float32", "element type of the VAE's computation; default bfloat16"},
          {"--crf", "N", "x264 constant rate factor of the video (lower is better and larger); default 19"},
          {"--save-latents", "", "also write the latents beside the video as <video>.latents.safetensors"},
      }};
  return help;
}
}  // namespace velmora
