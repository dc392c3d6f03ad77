// "h3-audio-encode": the audio path of H3 conditioning stage by stage against one reference file:
// decode, resample, the encoder's input, its internal stages and the latent, as signal-to-noise
// ratios.
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "H3/H3AudioEncoder.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/AudioClip.hpp"
#include "VelmoraCore/Eval.hpp"
#include "velmora/H3/H3ForwardReport.hpp"
#include "velmora/Ideogram4/Ideogram4Parity.hpp"
#include "velmora/ImageFamily/ImageRender.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/Program/CommandHelp.hpp"
#include "velmora/Program/Paths.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora {
namespace {

using Ideogram4Parity::array;
using Ideogram4Parity::shapeText;

// "  <name padded to 22> max abs diff %.3e, SNR %.1f dB", or the shape line when any dimension
// differs. The reference's power is taken in float32, so half-precision values neither overflow
// nor vanish when squared.
void compare(const std::string& name, const at::Tensor& ours, const at::Tensor& reference) {
  // Checked before the subtraction, which could otherwise broadcast unequal shapes and give a
  // meaningless figure.
  if (ours.sizes() != reference.sizes()) {
    say("  " + name + ": shape " + shapeText(ours.sizes()) + " vs ComfyUI " + shapeText(reference.sizes()));
    return;
  }
  const at::Tensor ref = reference.to(at::kFloat);
  const at::Tensor d = ours.to(at::kFloat) - ref;
  const float signal = ref.square().mean().item<float>();
  // The floor keeps the division finite when both sides are identical: a signal power of 0.01 then
  // prints as 280 dB. With a noise power of 0.0001 the same signal gives 20 dB.
  const float noise = std::max(d.square().mean().item<float>(), 1e-30f);
  const float snr = 10.0f * std::log10(signal / noise);
  char line[160];
  std::snprintf(line, sizeof line, "  %-22s max abs diff %.3e, SNR %.1f dB", name.c_str(),
                static_cast<double>(d.abs().max().item<float>()), static_cast<double>(snr));
  say(line);
}

// Expects a two-dimensional tensor with one row per channel. The samples are copied, so the clip
// does not depend on the tensor's memory.
core::AudioClip clipOf(const at::Tensor& samples, int64_t rate) {
  // The loop reads each row through a raw float pointer, which requires float32 values lying side
  // by side.
  const at::Tensor x = samples.to(at::kFloat).contiguous();
  core::AudioClip clip;
  clip.sampleRate = rate;
  for (int64_t c = 0; c < x.size(0); ++c) {
    const float* row = x[c].data_ptr<float>();
    clip.channels.emplace_back(row, row + x.size(1));
  }
  return clip;
}

struct AudioEncodeOptions {
  std::string audio, ref;
};

AudioEncodeOptions parseAudioEncodeOptions(const std::vector<std::string>& args) {
  AudioEncodeOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "--exact") {
      // Sets a static switch on the encoder class and not a field of the options, so it affects
      // every encoder in the process and has to be set before encoding starts.
      h3::H3AudioEncoder::convsAsMatmul = true;
    } else if (flag == "--audio" || flag == "--ref") {
      // The value is consumed by the ++i below, so the loop does not mistake it for a flag.
      if (i + 1 == args.size()) throw SmokeError(flag + " needs a value");
      (flag == "--audio" ? o.audio : o.ref) = args[++i];
    } else {
      throw SmokeError("unknown flag " + flag);
    }
  }
  if (o.audio.empty() || o.ref.empty()) throw SmokeError("--audio and --ref are required");
  return o;
}

}  // namespace

// Feeds stages from the reference's own data as well as from our results. The lines marked "Comfy
// input" therefore show the error of one stage alone, while those marked "ours" include what the
// decoder before it added.
void runH3AudioEncode(const CommandArgs& args) {
  const AudioEncodeOptions o = parseAudioEncodeOptions(args);
  const auto ref = Ideogram4Parity::readArrays(o.ref);
  const std::string file = std::filesystem::path(o.ref).filename();
  // Looks up a required array; a missing one throws an error with the key and the reference file's
  // name.
  const auto need = [&](const char* key) { return array(ref, key, file); };
  ImageRender::Timer clock;
  const core::AudioClip decoded = core::AudioClip::load(o.audio);
  say("decoded " + std::filesystem::path(o.audio).filename().string() + ": " + std::to_string(decoded.sampleRate) +
      " Hz, " + std::to_string(decoded.channels.size()) + " ch, " + std::to_string(decoded.frameCount()) + " samples in " +
      fixed(clock.seconds(), 2) + "s");
  const at::Tensor loaded = need("loaded");
  compare("decode", decoded.array(), loaded);

  const h3::H3AudioEncoder encoder(Paths::models() + "/vae/minimax_h3_audio_vae_fp32.safetensors");
  // The rate is stored as an array, so it is flattened and its first element taken.
  const int64_t rate = need("sample_rate").to(at::kLong).reshape({-1})[0].item<int64_t>();
  // Built from the reference's decoded samples, so a decoding difference cannot reach the resample
  // and prepare checks that use this clip.
  const core::AudioClip theirs = clipOf(loaded, rate);
  // Replaces the timer, so the next reading covers the resampling only.
  clock = {};
  const core::AudioClip resampled = theirs.resampled(h3::H3AudioEncoder::sampleRate);
  say("resampled to " + std::to_string(h3::H3AudioEncoder::sampleRate) + " Hz in " + fixed(clock.seconds(), 2) + "s");
  compare("resample (Comfy input)", resampled.array(), need("resampled"));
  const at::Tensor input = need("input");
  compare("prepare (Comfy input)", h3::H3AudioEncoder::prepare(theirs), input);
  // The same preparation applied to our decoded audio; the result is kept for the second encode at
  // the end.
  const at::Tensor ours = h3::H3AudioEncoder::prepare(decoded);
  compare("prepare (ours)", ours, input);

  clock = {};
  // The encoder hands each stage to the callback, which compares it only if the reference holds
  // "trace." plus the stage name; others pass silently. These comparisons run inside the timed
  // span, so the seconds printed below include them.
  const at::Tensor latent = encoder.encode(input.to(at::kFloat), [&](const std::string& stage, const at::Tensor& value) {
    if (const auto found = ref.find("trace." + stage); found != ref.end()) compare(stage, value, found->second);
  });
  core::eval(latent);
  say("encoded in " + fixed(clock.seconds(), 2) + "s, peak " + Ideogram4Parity::peakText());
  const at::Tensor reference = need("latent");
  compare("latent (Comfy input)", latent, reference);
  // A second full encode, starting from our own decoded audio and without stage tracing. Set
  // against the latent line above, it shows how much the earlier stages contribute to the final
  // error.
  const at::Tensor fromOurs = encoder.encode(ours);
  compare("latent (ours)", fromOurs, reference);
  H3Forward::report("latent (ours)", fromOurs, reference);
}

}  // namespace velmora

namespace velmora {

const CommandHelp& h3AudioEncodeHelp() {
  static const CommandHelp help{
      "usage: velmora h3-audio-encode --audio <file> --ref <file> [--exact]\n"
      "Reference audio decode, resample and encode against ComfyUI.",
      {
          {"--audio", "<file>", "the audio to decode (WAV or MP3); required"},
          {"--ref", "<file>", "the reference safetensors file; required"},
          {"--exact", "", "compute the encoder's convolutions as matrix products"},
      }};
  return help;
}
}  // namespace velmora
