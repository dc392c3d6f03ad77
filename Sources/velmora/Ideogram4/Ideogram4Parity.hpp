#pragma once
// What every dump-based parity command shares: the options, the dump folder's run description
// and array files, the model paths, the standard check lines and the timing lines. The four
// Ideogram 4 stages (and zimage-decode) are built on it; the other families reuse it.
#include <ATen/ATen.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "VelmoraCore/Int8Storage.hpp"
#include "VelmoraCore/RGBImage.hpp"
#include "VelmoraCore/ShapeText.hpp"

namespace velmora::Ideogram4Parity {

// Flags as pairs: "--dump", "--storage", and every other flag under its name less the first two
// characters.
struct Flags {
  std::string dump;
  core::Int8Storage storage = core::Int8Storage::int8;
  std::map<std::string, std::string> options;

  // Refuses an "--out" or "--save" file that is one of the inputs (another option's file, or a
  // file of the dump).
  explicit Flags(const std::vector<std::string>& args);
  std::optional<std::string> option(const std::string& name) const;

 private:
  void refuseInputsAsOutputs() const;
};

using Arrays = std::map<std::string, at::Tensor>;

// A reference dump folder, read only.
class Dump {
 public:
  explicit Dump(std::string directory) : directory_(std::move(directory)) {}

  // run.json, read on first use; its top level must be an object.
  const nlohmann::json& run() const;
  // Run description values of one JSON type, else an error naming the key.
  std::string text(const std::string& key) const;
  int64_t integer(const std::string& key) const;
  std::vector<double> numbers(const std::string& key) const;
  const nlohmann::json& list(const std::string& key) const;

  // <dump>/<name> as arrays on the host; the file's reader error when it is missing.
  Arrays file(const std::string& name) const;
  bool has(const std::string& name) const;
  std::string path(const std::string& name) const { return directory_ + "/" + name; }

 private:
  std::string directory_;
  mutable std::optional<nlohmann::json> run_;
};

// Every array of a safetensors file, on the host.
Arrays readArrays(const std::string& path);
// Writes the arrays as a safetensors file with no metadata.
void saveArrays(const std::string& path, const Arrays& arrays);
// Token ids of a dump array, read as 32-bit integers.
std::vector<int64_t> tokenIds(const at::Tensor& ids);
// The named array of a loaded file, else an error naming the array and the file.
at::Tensor array(const Arrays& arrays, const std::string& key, const std::string& fileName);
// The named array as a latent to decode: a float array of finite values, else an error naming
// the file and the array ("<file>: \"audio\" holds non-finite values"); a decoder would turn
// integers or NaN into a two-colour picture or silence and report success.
at::Tensor latentArray(const Arrays& arrays, const std::string& key, const std::string& fileName);

// models root + "/" + folder + "/" + name: a run description's file under its folder.
std::string modelPath(const std::string& folder, const std::string& name);

// "%02d"-style numbering of dump names ("call03", "x07").
std::string numbered(const std::string& stem, int64_t k);

// The standard check lines; each prints and never decides.
void idsCheck(const std::vector<int64_t>& ours, const std::vector<int64_t>& reference);
// `listBoth` ends the mismatch line with both lists (the Krea 2 form), `listOurs` with ours only
// (the Z-Image and Qwen-Image form).
void scheduleCheck(const std::vector<float>& ours, const std::vector<double>& reference,
                   bool listBoth = false, bool listOurs = false);
// Our noise for the seed, shaped like the reference; the seed must not be negative.
at::Tensor noiseCheck(int64_t seed, const at::Tensor& reference);
// "x" and "denoised" against x%02d and denoised%02d of the steps file.
void stepCheck(int64_t k, const at::Tensor& x, const at::Tensor& denoised, const Arrays& steps);
// Our 8-bit image against the reference PNG's bytes.
void pngBytesCheck(const core::RGBImage& ours, const std::string& referencePath);
std::string pngBytesLine(const std::vector<uint8_t>& ours, const std::vector<uint8_t>& reference);

// Runs of a decode: `--repeat` as a whole number, one run for anything below 2.
int64_t repeatCount(const Flags& flags);
// The latent a decode stage takes: "--latent"'s file, else the dump's final one; without its
// batch axis it must be [channels, h, w].
at::Tensor decodeLatent(const Flags& flags, const Dump& dump, int64_t channels);
// The decoded image against the dump's array and PNG (unless "--latent" was given), then written
// to "--out" when given.
void decodedChecks(const Flags& flags, const Dump& dump, const at::Tensor& image);
// The recorded call of "--call" (0 without it), which must index the run's `calls` calls.
int64_t callIndex(const Flags& flags, size_t calls);

// Timing lines.
std::string peakText();  // "%.1f GB" of the peak counter
std::string encodedLine(double seconds);
std::string sampledLine(double seconds);
std::string loadedLine(const std::string& file, core::Int8Storage storage, double seconds);

// Shapes and float lists as the check lines print them: "[1, 128, 64, 64]", "[1.0, 0.5]".
using core::shapeText;
std::string floatList(const std::vector<float>& values);

// The stages.
void text(const std::vector<std::string>& args);
void forward(const std::vector<std::string>& args);
void sample(const std::vector<std::string>& args);
void decode(const std::vector<std::string>& args);

}  // namespace velmora::Ideogram4Parity
