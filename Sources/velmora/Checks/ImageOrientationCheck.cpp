/*
 * Checks the image loader against reference pictures, and offers a second command that writes back
 * what the loader made of one image. The orientation command loads eight numbered JPEGs, each with
 * a PNG of its expected pixels, and judges a pair by size first and then by its largest byte
 * difference. It goes through all eight before it throws, so one report shows which orientations
 * are wrong.
 */
#include <cstdlib>
#include <iostream>
#include <string>

#include "Support/SameFile.hpp"
#include "VelmoraCore/RGBImage.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/Program/CommandHelp.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora {

namespace {

// Largest byte difference of two same-size images, or -1 when the sizes differ.
int maxDifference(const core::RGBImage& ours, const core::RGBImage& ref) {
  // A picture turned by a quarter has width and height swapped, so a missed turn of a non-square
  // image ends here instead of comparing unrelated pixels.
  if (ours.width != ref.width || ours.height != ref.height) return -1;
  size_t n = std::min(ours.pixels.size(), ref.pixels.size());
  int largest = 0;
  for (size_t i = 0; i < n; ++i) largest = std::max(largest, std::abs(int(ours.pixels[i]) - int(ref.pixels[i])));
  return largest;
}

std::string sizeText(const core::RGBImage& image) {
  return std::to_string(image.width) + "\u00D7" + std::to_string(image.height);
}

}  // namespace

void runImageOrientation(const CommandArgs& args) {
  if (args.size() != 2 || args[0] != "--dir") throw SmokeError("usage: velmora image-orientation --dir <d>");
  const std::string& dir = args[1];
  int failed = 0;
  for (int i = 1; i <= 8; ++i) {
    core::RGBImage ours = core::RGBImage::load(dir + "/o" + std::to_string(i) + ".jpg");
    core::RGBImage ref = core::RGBImage::load(dir + "/o" + std::to_string(i) + "_comfy.png");
    int difference = maxDifference(ours, ref);
    // The lower bound matters: the -1 for unequal sizes would otherwise pass as below 9.
    // Differences up to 8 are accepted, 9 fails.
    bool passed = difference >= 0 && difference < 9;
    if (!passed) ++failed;
    std::cout << "  orientation " << i << ": " << sizeText(ours) << " against " << sizeText(ref)
              << ", max difference " << difference << (passed ? "" : ", FAILED") << "\n";
  }
  // Flushed before the throw, so the lines of the pairs come out ahead of the error.
  std::cout.flush();
  if (failed > 0) throw SmokeError(std::to_string(failed) + " orientation(s) differ from ComfyUI");
}

void runImageLoad(const CommandArgs& args) {
  if (args.size() != 2) throw SmokeError("usage: velmora image-load <image> <out.png>");
  support::FileUse files;
  // The paths are compared before anything is opened, so an output that would overwrite the input
  // is refused while the picture is still intact.
  files.reads(args[0]).writes(args[1], args[1]);
  if (auto shared = files.overlap()) throw SmokeError(*shared);
  core::RGBImage image = core::RGBImage::load(args[0]);
  image.writePNG(args[1]);
  std::cout << "  " << args[0] << ": " << sizeText(image) << "\n";
}

}  // namespace velmora

namespace velmora {

// The help is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const CommandHelp& imageOrientationHelp() {
  static const CommandHelp help{
      "usage: velmora image-orientation --dir <d>\n"
      "The image loader's EXIF orientation against tools/exif_orientation_refs (ComfyUI's LoadImage).",
      {{"--dir", "<d>", "the folder of reference pictures and their expected pixels; required"}}};
  return help;
}

const CommandHelp& imageLoadHelp() {
  static const CommandHelp help{
      "usage: velmora image-load <image> <out.png>",
      {{"<image>", "", "the picture to load (PNG, JPEG, WebP, ...), orientation applied"},
       {"<out.png>", "", "where the loaded pixels are written back as a PNG"}}};
  return help;
}
}  // namespace velmora
