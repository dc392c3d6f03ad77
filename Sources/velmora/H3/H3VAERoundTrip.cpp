// "h3-vae-roundtrip": one image through the H3 video VAE's encoder and decoder n times, each
// result fed back, with the image's luma, saturation and texture after every trip.
#include <cstdio>

#include "H3/H3VideoDecoder.hpp"
#include "H3/H3VideoEncoder.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/RGBImage.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/Program/CommandHelp.hpp"
#include "velmora/Program/Paths.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/Program/SmokeError.hpp"
#include "velmora/Worker/FamilyCache.hpp"

namespace velmora {
namespace {

// Serves both as the message for missing or unreadable arguments and as the head of the help text.
const char* const kUsage = "usage: h3-vae-roundtrip <image> <n> [width height]";

// The second argument names the value in the error message, so the user can tell which number was
// refused.
int64_t whole(const std::string& text, const char* what) {
  const auto value = support::parseInt(text);
  if (!value) throw SmokeError(std::string(what) + " is not a whole number: " + text);
  return *value;
}

// "luma %6.2f  sat %5.2f  texture %5.2f" of an image [H, W, 3] in 0 ... 255.
std::string roundTripStats(const at::Tensor& image) {
  const at::Tensor x = image.to(at::kDouble);
  const at::Tensor r = x.select(2, 0), g = x.select(2, 1), b = x.select(2, 2);
  // The weights add up to 1, so luma keeps the 0 to 255 range of the channels: pure white gives
  // 255 and pure green about 149.7.
  const at::Tensor y = 0.299 * r + 0.587 * g + 0.114 * b;
  const at::Tensor mx = std::get<0>(x.max(2)), mn = std::get<0>(x.min(2));
  // Spread of the channels over their maximum: (200, 100, 50) gives 150 / 200 = 0.75, printed as
  // 75.00. Black counts as 0, and the clamp keeps its division finite, since both branches are
  // computed for every pixel.
  const at::Tensor saturation = at::where(mx > 0, (mx - mn) / mx.clamp_min(1e-9), at::zeros_like(mx));
  double texture = 0;
  const int64_t h = y.size(0), w = y.size(1);
  if (h > 2 && w > 2) {
    const at::Tensor centre = y.slice(0, 1, h - 1).slice(1, 1, w - 1);
    // Four times each inner pixel minus its four direct neighbours: flat areas give 0, and a pixel
    // 10 levels above its neighbours gives 40. Border pixels lack a neighbour and are left out, so
    // an image under 3 pixels either way keeps texture 0.
    const at::Tensor lap = 4 * centre - y.slice(0, 0, h - 2).slice(1, 1, w - 1) - y.slice(0, 2, h).slice(1, 1, w - 1) -
                           y.slice(0, 1, h - 1).slice(1, 0, w - 2) - y.slice(0, 1, h - 1).slice(1, 2, w);
    texture = lap.abs().mean().item<double>();
  }
  char text[96];
  std::snprintf(text, sizeof text, "luma %6.2f  sat %5.2f  texture %5.2f", y.mean().item<double>(),
                100 * saturation.mean().item<double>(), texture);
  return text;
}

}  // namespace

// Checks the arguments before loading the models, then feeds each decoded picture into the next
// trip, so losses add up from line to line. The start line gives the figures to compare against.
void runH3VAERoundTrip(const CommandArgs& args) {
  if (args.size() < 2 || !support::parseInt(args[1])) throw SmokeError(kUsage);
  const int64_t trips = *support::parseInt(args[1]);
  if (trips < 1) throw SmokeError("the trip count must be 1 or more, got " + args[1]);
  const core::RGBImage loaded = core::RGBImage::load(args[0]);
  int64_t width = loaded.width, height = loaded.height;
  if (args.size() >= 4) {
    width = whole(args[2], "the width");
    height = whole(args[3], "the height");
  }
  const std::string vae = Paths::models() + "/vae/minimax_h3_video_vae_fp16.safetensors";
  const h3::H3VideoEncoder encoder(vae, at::kHalf);
  const h3::H3VideoDecoder decoder(vae, at::kHalf, core::Int8Storage::int8);
  // Rounded to whole levels just as each trip's result is, so the start figures and the later ones
  // are measured on the same footing.
  at::Tensor current = (loaded.comfyRoundTripped().resizedLanczos(width, height).floatArray() * 255).round();
  say("start     " + roundTripStats(current));
  for (int64_t trip = 1; trip <= trips; ++trip) {
    // Repeats the picture over 5 frames, the shortest clip on the H3 time grid, which is 2 latent
    // frames. The expanded view shares one frame's memory, and contiguous gives the clip real
    // storage.
    const at::Tensor clip = (current / 255).unsqueeze(0).expand({5, -1, -1, -1}).contiguous();
    const at::Tensor frames = decoder.decode(encoder.encode(clip));
    // Takes the first clip and its first frame, then turns [C, H, W] into [H, W, C]. The clamp
    // comes before scaling because decoded values can fall outside 0 to 1, and they would
    // otherwise be carried into the next trip.
    current = (frames.select(0, 0).select(1, 0).permute({1, 2, 0}).clamp(0, 1) * 255).round();
    core::eval(current);
    char label[16];
    std::snprintf(label, sizeof label, "trip %2d   ", static_cast<int>(trip));
    say(label + roundTripStats(current));
  }
}

}  // namespace velmora

namespace velmora {

const CommandHelp& h3VAERoundTripHelp() {
  // Built on first use and shared by later calls.
  static const CommandHelp help{
      kUsage,
      {
          {"<image>", "", "the picture to send through the video VAE (vae/minimax_h3_video_vae_fp16.safetensors "
                          "under the models root)"},
          {"<n>", "", "round trips, 1 or more; each prints the picture's luma, saturation and texture"},
          {"[width height]", "", "resize the picture to this many pixels first; default its own size"},
      }};
  return help;
}
}  // namespace velmora
