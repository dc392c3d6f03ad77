/*
 * Gathers a text stage's inputs from the flags and the dump, and words the load lines that the
 * timed loaders print.
 */
#include "velmora/ImageFamily/ImageParity.hpp"

#include "Support/NumberText.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora::ImageParity {

// The dump is opened in the initialiser list, before the body runs, because the reference arrays
// and the encoder's file name are both read from it.
TextStage::TextStage(const Flags& flags, const std::function<std::string(const std::string&)>& read)
    : dump(flags.dump) {
  const auto promptFile = flags.option("prompt-file");
  if (!promptFile) throw SmokeError("--prompt-file <f> is required");
  prompt = read(*promptFile);
  reference = dump.file("text.safetensors");
  encoderPath = Ideogram4Parity::modelPath("text_encoders", dump.text("clip"));
}

std::string encoderLine(int64_t layers, double seconds, std::optional<core::Int8Storage> shown) {
  std::string line = "loaded " + std::to_string(layers) + "-layer encoder in " + support::formatFixed(seconds, 1) + "s";
  if (shown) line += " (" + std::string(core::storageName(*shown)) + ")";
  return line;
}

std::string ditLine(const std::string& file, double seconds, std::optional<core::Int8Storage> shown) {
  // With a storage shown, the wording is left to the shared Ideogram4Parity line; the plain form
  // below carries the time alone.
  if (shown) return Ideogram4Parity::loadedLine(file, *shown, seconds);
  return "loaded " + file + " in " + support::formatFixed(seconds, 1) + "s";
}

}  // namespace velmora::ImageParity
