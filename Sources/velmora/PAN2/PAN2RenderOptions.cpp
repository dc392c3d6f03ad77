/*
 * Turns the words after `pan2` into a checked set of options, and works out the output path and
 * the first-frame picture that follow from them. `parse` fills an `Options` from left to right
 * over its defaults, then hands it to `checkOptions`, which trims the prompts, tests ranges and
 * input files, and finishes with `checkOutput`. A failed step throws, so options that come back
 * from `parse` have passed every check. Those checks look at the disk at that moment only; a file
 * moved afterwards isn't noticed here.
 */
#include <ATen/ATen.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "FILM/FFmpeg.hpp"
#include "PAN2/PAN2Sampler.hpp"
#include "Support/NumberText.hpp"
#include "Support/SameFile.hpp"
#include "VelmoraCore/RGBImage.hpp"
#include "Support/AtomicFile.hpp"
#include "Support/Utf8Text.hpp"
#include "velmora/PAN2/PAN2Render.hpp"
#include "velmora/Program/ModelFiles.hpp"
#include "velmora/Program/OptionNumbers.hpp"
#include "velmora/Program/Paths.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora::PAN2Render {

const char* const kUsage =
    "usage: velmora pan2 (--prompt <text> | --prompt-file <file>) --out <file.mp4 | dir>\n"
    "                    [--width 1248 --height 704] [--frames 241] [--steps 50] [--cfg 2.5] [--shift 9]\n"
    "                    [--seed 123] [--image <first frame>] [--negative <text> | --negative-file <file>]\n"
    "                    [--unet <path>] [--clip <path>] [--vae <path>] [--storage int8|w8a8|resident]\n"
    "                    [--vae-dtype bfloat16|float32] [--crf 19] [--save-latents]\n"
    "Frames are 4n + 1 (up to 481) at 24 fps; width and height multiples of 32. With a\n"
    "directory for --out it writes render.mp4 there. An empty negative uses PAN 2's default.";

namespace {

namespace fs = std::filesystem;

// Swift's white space and line breaks: ASCII ones plus the Unicode spaces and separators.
bool isSpaceAt(const std::string& s, size_t at, size_t& length) {
  // Entries are two or three bytes long, which is why the match length goes back to the caller
  // instead of a plain yes or no.
  static const char* const wide[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
                                     "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
                                     "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
                                     "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  const char c = s[at];
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
    length = 1;
    return true;
  }
  for (const char* w : wide) {
    const size_t n = std::char_traits<char>::length(w);
    // `compare` stops at the end of the string, so a sequence cut short there simply fails to
    // match.
    if (s.compare(at, n, w) == 0) {
      length = n;
      return true;
    }
  }
  // `length` is left as it was here, so callers may read it only after a true result.
  return false;
}

// Strips both ends and keeps inner space. Text that is all white space brings `begin` up to `end`,
// so the result is empty.
std::string trim(const std::string& text) {
  size_t begin = 0, length = 0;
  while (begin < text.size() && isSpaceAt(text, begin, length)) begin += length;
  size_t end = text.size();
  while (end > begin) {
    // Going backwards, the last byte may be the tail of a longer character, so step back over
    // UTF-8 continuation bytes to its start. For "a\xC2\xA0", `end` is 3, `at` goes from 2 to 1,
    // two bytes match and `end` becomes 1.
    size_t at = end - 1;
    while (at > begin && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    // The match must reach exactly to `end`. A space followed by a stray continuation byte matches
    // with length 1 but stops short, so trimming ends there.
    if (!isSpaceAt(text, at, length) || at + length != end) break;
    end = at;
  }
  return text.substr(begin, end - begin);
}

std::string readText(const std::string& path) {
  std::string text = support::readFile(path);
  // Only text from files is tested; prompts given on the command line go into the options as they
  // are.
  if (!support::isValidUtf8(text)) throw SmokeError("cannot read " + path + ": not UTF-8 text");
  return text;
}

// Found before the long work: a folder that the video cannot go into, or a video or latents
// file that would replace one of the render's inputs.
void checkOutput(const Options& o) {
  const std::string path = outputPath(o.out);
  const fs::path folder = fs::path(path).parent_path();
  std::error_code ec;
  // A bare file name has an empty parent, meaning the current folder, so there is nothing to test.
  // With `ec` a failed lookup counts as "not a directory" and gives this error instead of a
  // filesystem exception.
  if (!folder.empty() && !fs::is_directory(folder, ec)) {
    throw SmokeError("--out " + o.out + ": the folder " + folder.string() + " does not exist");
  }
  support::FileUse files;
  files.reads({o.unet, o.clip, o.vae});
  for (const auto& file : {o.image, o.promptFile, o.negativeFile}) {
    if (file) files.reads(*file);
  }
  files.writes("--out " + o.out, path);
  // The latents name is added to the full video name, as in clip.mp4.latents.safetensors, and
  // counts as an output only when it will be written.
  if (o.saveLatents) files.writes("--out " + o.out, path + ".latents.safetensors");
  if (auto shared = files.overlap()) throw SmokeError(*shared);
}

// Trimming comes before the empty test, so a prompt of nothing but spaces is refused.
// `checkOutput` comes last, once `out` is known not to be empty.
void checkOptions(Options& o) {
  o.prompt = trim(o.prompt);
  if (o.negative) {
    o.negative = trim(*o.negative);
    // A blank negative becomes the same as none given. `negativeFile` stays set, so the output
    // still can't replace that file.
    if (o.negative->empty()) o.negative.reset();
  }
  if (o.prompt.empty()) throw SmokeError(std::string("a prompt is required\n") + kUsage);
  if (o.out.empty()) throw SmokeError(std::string("--out is required\n") + kUsage);
  // 241 passes because 240 divides by 4; 240 fails because 239 leaves 3. A single frame fits 4n +
  // 1 too, but the lower bound rejects it.
  if ((o.frames - 1) % 4 != 0 || o.frames < 5 || o.frames > 481)
    throw SmokeError("--frames " + std::to_string(o.frames) + ": 4n + 1, from 5 to 481");
  // 704 is 22 x 32 and passes; 720 leaves 16 over and is refused.
  const auto sizeOk = [](int64_t v) { return v % 32 == 0 && v >= 256 && v <= 2048; };
  if (!sizeOk(o.width) || !sizeOk(o.height)) throw SmokeError("--width and --height: multiples of 32 from 256 to 2048");
  // The limit comes from the sampler while the message spells out its own figure, so change the
  // two together.
  if (o.steps < 1 || o.steps > pan2::PAN2Sampler::kMaxSteps) throw SmokeError("--steps 1 to 200");
  // A shift of 0 or below gives no schedule (every sigma 0, or a division by zero on the way).
  if (!(o.shift > 0 && o.shift <= 1000))
    throw SmokeError("--shift " + support::formatFloat(o.shift) + ": a shift above 0 and at most 1000");
  std::error_code ec;
  for (const auto& [name, path] : {std::pair{"DiT", o.unet}, {"text encoder", o.clip}, {"VAE", o.vae}}) {
    if (fs::exists(path, ec)) continue;
    const std::string where = ModelFiles::origin(path);
    throw SmokeError(std::string("PAN 2's ") + name + " isn't at " + path + " (see the README's PAN 2 section)" +
                     (where.empty() ? "" : "; " + where));
  }
  if (o.image && !fs::exists(*o.image, ec)) throw SmokeError("--image " + *o.image + ": no such file");
  film::Interpolate::checkCRF(o.crf);
  checkOutput(o);
}

}  // namespace

// A path flag replaces the whole default path; its value isn't joined to the models root.
Options::Options()
    : unet(Paths::models() + "/" + kDiTFile),
      clip(Paths::models() + "/" + kTextEncoderFile),
      vae(Paths::models() + "/" + kVAEFile) {}

// A repeated flag overrides the earlier one. The word after a valued flag is taken whatever it
// looks like, so `--prompt --out` makes "--out" the prompt.
Options parse(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "--save-latents") {
      o.saveLatents = true;
      continue;
    }
    // Keep this list in step with the branches below. The last branch assumes `--vae-dtype` by
    // elimination, so a flag listed here without its own branch would be read as a VAE dtype.
    static const char* const valued[] = {"--prompt", "--prompt-file", "--negative", "--negative-file", "--out",
                                         "--width", "--height", "--frames", "--length", "--steps", "--cfg", "--shift",
                                         "--seed", "--unet", "--clip", "--text-encoder", "--vae", "--image", "--crf",
                                         "--storage", "--vae-dtype"};
    if (std::find(std::begin(valued), std::end(valued), flag) == std::end(valued))
      throw SmokeError("unknown flag " + flag + "\n" + kUsage);
    if (i + 1 >= args.size()) throw SmokeError(flag + " needs a value\n" + kUsage);
    const std::string& v = args[++i];
    if (flag == "--prompt") {
      o.prompt = v;
      // Forgets a file given earlier, since the prompt no longer comes from it and the overlap
      // test needn't protect it.
      o.promptFile.reset();
    } else if (flag == "--prompt-file") {
      o.prompt = readText(v);
      o.promptFile = v;
    } else if (flag == "--negative") {
      o.negative = v;
      o.negativeFile.reset();
    } else if (flag == "--negative-file") {
      o.negative = readText(v);
      o.negativeFile = v;
    }
    else if (flag == "--out") o.out = v;
    else if (flag == "--width") o.width = OptionNumbers::integer(flag, v);
    else if (flag == "--height") o.height = OptionNumbers::integer(flag, v);
    else if (flag == "--frames" || flag == "--length") o.frames = OptionNumbers::integer(flag, v);
    else if (flag == "--steps") o.steps = OptionNumbers::integer(flag, v);
    else if (flag == "--cfg") o.cfg = OptionNumbers::single(flag, v);
    else if (flag == "--shift") o.shift = OptionNumbers::single(flag, v);
    else if (flag == "--seed") o.seed = OptionNumbers::seed(flag, v);
    else if (flag == "--unet") o.unet = v;
    else if (flag == "--clip" || flag == "--text-encoder") o.clip = v;
    else if (flag == "--vae") o.vae = v;
    else if (flag == "--image") o.image = v;
    else if (flag == "--crf") o.crf = OptionNumbers::integer(flag, v);
    else if (flag == "--storage") {
      auto storage = core::parseStorage(v);
      if (!storage) throw SmokeError("unknown storage " + v);
      o.storage = *storage;
    } else if (v == "bfloat16" || v == "float32") {
      o.vaeDType = v == "bfloat16" ? VAEDType::bfloat16 : VAEDType::float32;
    } else {
      throw SmokeError("--vae-dtype bfloat16 or float32");
    }
  }
  // Runs once all flags are in, so their order on the command line doesn't affect the checks.
  checkOptions(o);
  return o;
}

// The answer depends on the disk: "clips" becomes clips/render.mp4 if that folder exists, and
// otherwise is itself the file name.
std::string outputPath(const std::string& out) {
  std::error_code ec;
  return fs::is_directory(out, ec) ? out + "/render.mp4" : out;
}

at::Tensor firstFrame(const std::string& path, int64_t width, int64_t height) {
  const core::RGBImage image = core::RGBImage::load(path);
  // The larger ratio makes both sides reach the target. A 1000 x 1000 image for 1248 x 704 has
  // ratios 1.248 and 0.704, so it becomes 1248 x 1248 and is cropped from x 0, y 272.
  const double scale = std::max(static_cast<double>(width) / static_cast<double>(image.width),
                                static_cast<double>(height) / static_cast<double>(image.height));
  const auto even = [](double v) { return static_cast<int64_t>(std::nearbyint(v)); };  // ties to even
  const int64_t newWidth = even(scale * static_cast<double>(image.width));
  const int64_t newHeight = even(scale * static_cast<double>(image.height));
  const core::RGBImage resized = image.resizedLanczos(newWidth, newHeight);
  const int64_t x = even(static_cast<double>(newWidth - width) / 2.0);
  const int64_t y = even(static_cast<double>(newHeight - height) / 2.0);
  return resized.cropped(x, y, width, height).floatArray() * 2 - 1;
}

}  // namespace velmora::PAN2Render
