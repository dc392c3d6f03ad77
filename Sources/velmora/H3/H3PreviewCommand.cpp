// "h3-preview": one saved latent through the tiny preview decoder into the render's preview mp4,
// twice (cold and warm), its frames optionally held against a reference's at 40 dB.
#include <cmath>
#include <filesystem>
#include <limits>

#include "H3/H3PreviewDecoder.hpp"
#include "Support/AtomicFile.hpp"
#include "Support/NumberText.hpp"
#include "Support/SameFile.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/LoadModel.hpp"
#include "VelmoraCore/Memory.hpp"
#include "velmora/H3/H3ForwardReport.hpp"
#include "velmora/H3/H3Preview.hpp"
#include "velmora/Ideogram4/Ideogram4Parity.hpp"
#include "velmora/ImageFamily/ImageRender.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/Program/CommandHelp.hpp"
#include "velmora/Program/Paths.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/Program/SharedOptions.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora {
namespace {

using Ideogram4Parity::Arrays;
using Ideogram4Parity::shapeText;

// `latents` and `out` must be given; an empty `reference` means that no comparison is made.
struct PreviewOptions {
  std::string latents, out, reference;
  std::string weights = Paths::models() + "/vae_approx/taeh3.safetensors";
  bool half = false;
};

// Every flag but --half takes the next argument as its value, whatever that looks like, and a
// repeated flag keeps its last value.
PreviewOptions parsePreviewOptions(const std::vector<std::string>& args) {
  PreviewOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "--half") {
      o.half = true;
      continue;
    }
    // Guards the `++i` below from running past the end. It comes before the flag's name is
    // checked, so an unknown flag in last place is reported as needing a value.
    if (i + 1 == args.size()) throw SmokeError(flag + " needs a value");
    const std::string& value = args[++i];
    if (flag == "--latents") o.latents = value;
    else if (flag == "--out") o.out = value;
    else if (flag == "--reference") o.reference = value;
    else if (flag == "--weights") o.weights = value;
    else throw SmokeError("unknown flag " + flag);
  }
  if (o.latents.empty() || o.out.empty()) {
    throw SmokeError("usage: velmora h3-preview --latents <file> --out <mp4> [--reference <dump>] [--weights f] [--half]");
  }
  // The preview may replace none of the inputs.
  support::FileUse files;
  files.reads({o.latents, o.reference, o.weights});
  files.writes("--out " + o.out, o.out);
  // Tested at parse time, before anything is loaded or written.
  if (auto shared = files.overlap()) throw SmokeError(*shared);
  return o;
}

// The clean estimate x − pred·sigma of one step, else the plain latent.
at::Tensor latentOf(const Arrays& file, const std::string& path) {
  // Half-precision inputs are widened first, so the subtraction below runs in float32.
  const auto stream = [&](const char* name) { return Ideogram4Parity::latentArray(file, name, path).to(at::kFloat); };
  // A step capture wins over a plain "video" entry when a file holds both. All three arrays must
  // be there; with one missing, "video" is tried instead.
  if (file.count("x_video") && file.count("pred_video") && file.count("sigma")) {
    return stream("x_video") - stream("pred_video") * stream("sigma");
  }
  if (file.count("video")) return stream("video");
  throw SmokeError(path + ": no x_video/pred_video/sigma and no video");
}

}  // namespace

// Checks the output folder before the slow work, then loads the latent and the decoder, writes the
// preview twice to the same path and, given a reference, compares the decoded frames. A failed
// comparison throws after the mp4 has been written, so the file remains for inspection.
void runH3Preview(const CommandArgs& args) {
  const PreviewOptions o = parsePreviewOptions(args);
  support::checkWritable(std::filesystem::path(o.out).parent_path());
  const at::Tensor latent = latentOf(Ideogram4Parity::readArrays(o.latents), o.latents).contiguous();
  // Evaluated before the timer starts, so that reading the latent is not counted as decoder
  // loading time.
  core::eval(latent);
  ImageRender::Timer clock;
  const auto loaded = core::loadModel<h3::H3PreviewDecoder>(o.weights, o.half, at::kHalf);
  const h3::H3PreviewDecoder& decoder = *loaded;
  say("loaded " + o.weights + " in " + fixed(clock.seconds(), 2) + "s");
  std::vector<at::Tensor> frames;
  for (int pass = 1; pass <= 2; ++pass) {
    // Gives each pass its own peak; otherwise the second would report the larger of the two.
    core::memory::resetPeakMemory();
    // Only the last pass's frames are compared. Without this the list would hold both passes and
    // have twice the reference's frame count.
    frames.clear();
    clock = {};
    const auto written = H3Preview::write(latent, decoder, o.out, [&](const at::Tensor& batch) {
      // These are the decoder's frames before byte rounding, scaling and H.264, so the comparison
      // measures the decoder and not the encoded video. They are kept only when there is a
      // reference, since holding a whole clip as float32 is costly.
      if (!o.reference.empty()) frames.push_back(batch.to(at::kFloat));
    });
    say("pass " + std::to_string(pass) + ": latent " + shapeText(latent.sizes()) + " -> " + std::to_string(written.frames) +
        " frames, mp4 " + std::to_string(written.width) + "x" + std::to_string(written.height) + " in " +
        fixed(clock.seconds(), 2) + "s (peak " + fixed(static_cast<double>(core::memory::peakMemory()) / 1e9, 2) + " GB)");
  }
  std::error_code error;
  // The error_code form does not throw; a size that cannot be read is printed as 0.
  const auto bytes = std::filesystem::file_size(o.out, error);
  say("wrote " + o.out + " (" + std::to_string(error ? 0 : bytes) + " bytes)");
  if (o.reference.empty()) return;
  const Arrays reference = Ideogram4Parity::readArrays(o.reference);
  const at::Tensor theirs = Ideogram4Parity::array(reference, "frames", o.reference).to(at::kFloat);
  // Concatenating an empty list throws, so an empty tensor stands in and the shape check below
  // reports the mismatch.
  const at::Tensor ours = frames.empty() ? at::empty({0}) : at::cat(frames, 0);
  // Shapes must match exactly, because the subtraction would otherwise broadcast compatible shapes
  // and give a meaningless score.
  if (ours.sizes() != theirs.sizes()) {
    throw SmokeError("shape " + shapeText(ours.sizes()) + " against the reference's " + shapeText(theirs.sizes()));
  }
  const at::Tensor d = (ours - theirs).abs();
  // For values with a peak of 1, 40 dB corresponds to an mse of 0.0001, or a root-mean-square
  // difference of 0.01.
  const float mse = d.square().mean().item<float>();
  // Frames holding NaN give a NaN mse, which is no agreement: infinity is for an mse of 0 alone.
  const auto psnr = static_cast<float>(H3Forward::psnr(mse));
  say("against the reference: mean |d| " + fixed(d.mean().item<double>(), 5) + ", max |d| " +
      fixed(d.max().item<double>(), 4) + ", PSNR " + fixed(psnr, 1) + " dB");
  // The next test would reject NaN as well, but with the misleading message that it is under 40.
  if (std::isnan(psnr)) throw SmokeError("PSNR nan dB: the frames or the reference hold NaN or infinite values");
  if (!(psnr >= 40)) throw SmokeError("PSNR " + fixed(psnr, 1) + " dB is under 40");
  say("parity ok");
}

}  // namespace velmora

namespace velmora {

// The static is built on the first call and lives until the program ends, so the returned
// reference stays valid.
const CommandHelp& h3PreviewHelp() {
  static const CommandHelp help{
      "usage: velmora h3-preview --latents <file> --out <mp4> [--reference <dump>] [--weights f] [--half]",
      {
          {"--latents", "<file>", "safetensors file holding the latent (or a step capture's x_video, pred_video "
                                  "and sigma); required"},
          {"--out", "<mp4>", "the preview video to write; required"},
          {"--reference", "<dump>", "safetensors file with the reference \"frames\"; fails below 40 dB PSNR; "
                                    "default none"},
          SharedOptions::checkpoint("--weights", "the preview decoder", "vae_approx/taeh3.safetensors"),
          {"--half", "", "decode at half size; default off"},
      }};
  return help;
}
}  // namespace velmora
