/*
 * Decodes a latent chunk by chunk and pipes the frames as raw RGB bytes into ffmpeg, which scales
 * and encodes them. `write` takes the native size from the latent, `size` picks the output size,
 * and `arguments` ties the two together. The writer's `finish` must succeed before a result is
 * returned.
 */
#include "velmora/H3/H3Preview.hpp"

#include <ATen/ATen.h>

#include <algorithm>
#include <cmath>

#include "FILM/VideoWriter.hpp"
#include "H3/H3PreviewDecoder.hpp"
#include "VelmoraCore/Eval.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora::H3Preview {
namespace {

constexpr int64_t kLongSide = 384;
constexpr int64_t kFrameLimit = 192;

std::string sizeText(Size size) { return std::to_string(size.width) + "x" + std::to_string(size.height); }

}  // namespace

// 1920x1080 becomes 384x216: half of the scaled height is 108, rounded and then doubled, which
// keeps it even as yuv420p needs. At 2000x4 the height's half rounds to 0 and is raised to 2.
Size size(int64_t width, int64_t height) {
  const int64_t longer = std::max(width, height);
  if (longer <= kLongSide) return {width, height};
  const auto side = [&](int64_t s) {
    const double half = static_cast<double>(s) * kLongSide / static_cast<double>(longer) * 0.5;
    return std::max<int64_t>(2, 2 * static_cast<int64_t>(std::round(half)));
  };
  return {side(width), side(height)};
}

std::vector<std::string> arguments(Size native, Size out, const std::string& output) {
  return {"-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", sizeText(native), "-r", "24", "-i", "-",
          "-vf",
          "scale=" + std::to_string(out.width) + ":" + std::to_string(out.height) +
              ":flags=area:out_color_matrix=bt709:out_range=tv",
          "-c:v", "libx264", "-preset", "veryfast", "-crf", "30", "-pix_fmt", "yuv420p", "-colorspace", "bt709",
          "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv", "-an", "-movflags", "+faststart",
          "-f", "mp4", output};
}

Written write(const at::Tensor& latent, const h3::H3PreviewDecoder& decoder, const std::string& path,
              const std::function<void(const at::Tensor&)>& onFrames) {
  const Size native{latent.size(4) * decoder.scale(), latent.size(3) * decoder.scale()};
  const Size out = size(native.width, native.height);
  std::vector<std::string> args = arguments(native, out, path);
  // The writer receives the path separately, so the trailing output argument is removed here.
  args.pop_back();
  film::VideoWriter writer(path, args);
  int64_t frames = 0;
  try {
    decoder.decode(latent, kFrameLimit, [&](const at::Tensor& chunk) {
      if (onFrames) onFrames(chunk);
      // Rounding comes before the byte conversion, which would otherwise truncate, and clamping
      // keeps overshoot from wrapping. The pointer below needs contiguous memory.
      const at::Tensor bytes = chunk.to(at::kFloat).mul(255).round().clamp(0, 255).to(at::kByte).contiguous();
      core::eval(bytes);
      writer.write(bytes.data_ptr<uint8_t>(), static_cast<size_t>(bytes.numel()));
      frames += chunk.size(0);
    });
  } catch (const film::EncoderExited& exited) {
    throw SmokeError(std::string(exited.what()) + " writing a preview");
  }
  // With no frames, the pipe is closed first so that ffmpeg sees the end of its input and can
  // exit; only then can waiting for it return. Its exit status goes into the error.
  if (frames == 0) {
    writer.child().closePipe();
    const auto status = writer.child().process.wait();
    writer.abandon();
    throw SmokeError(film::Interpolate::exitText("ffmpeg", status) + " writing a preview");
  }
  film::Interpolate::Product product;
  product.frames = frames;
  const auto result = writer.finish(product);
  if (!result.status.success()) throw SmokeError(result.error + " writing a preview");
  if (!result.written()) throw SmokeError(result.error);
  return {out.width, out.height, frames};
}

}  // namespace velmora::H3Preview
