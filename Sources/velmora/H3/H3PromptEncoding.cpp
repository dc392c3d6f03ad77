/*
 * Turns the prompt and its references into the text context and tags that a render conditions on.
 * encodePrompt builds the list of reference kinds, looks for a finished encoding under the cache
 * path of those inputs and returns it on a hit. On a miss runEncoder makes room, loads the encoder
 * through the shared H3Models, whole or streamed, and encodes; the result is then written for the
 * next render.
 */
#include "velmora/H3/H3PromptEncoding.hpp"

#include <algorithm>

#include "H3/H3Conditioner.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Eval.hpp"
#include "velmora/H3/H3PromptCache.hpp"
#include "velmora/H3/H3TextEncoder.hpp"
#include "velmora/Program/SmokeError.hpp"
#include "velmora/Worker/MemoryRules.hpp"

namespace velmora::H3Render {
namespace {

// Bytes kept free beyond the encoder file itself, both in the choice to stream and in the room
// asked for before loading.
constexpr int64_t kHeadroom = 8'000'000'000;

std::string tokens(const at::Tensor& context) { return "(" + std::to_string(context.size(0)) + " tokens)"; }

// A set cap decides alone: a 10 GB encoder file needs 18 GB, so a cap of 17 GB streams and one of
// exactly 18 GB does not.
bool streams(const PromptEncoding& e, const std::string& clip) {
  if (e.memoryCap) return *e.memoryCap < fileBytes(clip) + kHeadroom;
  return !e.models->textEncoderFits(clip);
}

std::string readText(const H3Models::TextEncoder& loaded) {
  if (!loaded.loadedBytes) return "already loaded, ";
  const double gb = static_cast<double>(*loaded.loadedBytes) / 1e9;
  return "read " + support::formatFixed(gb, 1) + " GB in " + support::formatFixed(loaded.seconds, 1) + "s (" +
         support::formatFixed(gb / std::max(loaded.seconds, 0.001), 2) + " GB/s), ";
}

EncodedPrompt runEncoder(PromptEncoding& e, const std::vector<h3::H3Prompt::Reference>& kinds,
                         const std::vector<at::Tensor>& images) {
  using Kind = H3Models::Kind;
  H3Models& models = *e.models;
  const std::string& clip = e.options->clip();
  models.prepare("text encoder", models.loadBytes(Kind::textEncoder, clip) + kHeadroom, {Kind::textEncoder});
  const bool stream = streams(e, clip);
  if (stream) e.say("  text encoder: streaming its layers (it doesn't fit in memory whole)");
  const H3Models::TextEncoder loaded = models.textEncoder(clip, stream);
  const auto* encoder = dynamic_cast<const H3TextEncoder*>(loaded.model.get());
  if (!encoder) throw SmokeError(clip + ": not an H3 text encoder");
  std::vector<std::string> phases;
  auto output = encoder->model->encode(e.options->prompt, kinds, images, e.pieces, "<Picture %d>: ",
                                       [&](const std::string& name, double seconds) {
                                         phases.push_back(name + " " + support::formatFixed(seconds, 1) + "s");
                                       });
  // The result is evaluated and cancellation checked before encoderRan is set, so a cancelled run
  // throws out of here and encodePrompt does not reach its cache write.
  core::eval(output.context);
  core::Cancellation::check();
  e.encoderRan = true;
  std::string line = "  text encoder: " + readText(loaded);
  for (size_t i = 0; i < phases.size(); ++i) line += (i ? ", " : "") + phases[i];
  e.say(line);
  return {output.context, output.tags};
}

}  // namespace

EncodedPrompt encodePrompt(PromptEncoding& e, const std::vector<at::Tensor>& images) {
  const auto start = Clock::now();
  const size_t imageRefs = images.size();
  // Images come first, then sounds: two images and one sound give image, image, audio. The cache
  // key and the encoder both get this same list.
  std::vector<h3::H3Prompt::Reference> kinds(imageRefs, h3::H3Prompt::Reference::image);
  kinds.insert(kinds.end(), e.audioRefs, h3::H3Prompt::Reference::audio);
  const bool cache = e.options->promptCache;
  std::string cachePath;
  if (cache) {
    cachePath = promptCachePath(*e.options, e.options->clip(), kinds, images);
    if (auto hit = readPromptCache(cachePath)) {
      e.progress(Progress::stage("cached prompt", 0));
      e.stage("loaded cached prompt encoding " + tokens(hit->context), start);
      return {hit->context, hit->tags};
    }
  }
  e.progress(Progress::stage("text encoder", 0));
  EncodedPrompt encoded = runEncoder(e, kinds, images);
  e.stage("encoded prompt " + tokens(encoded.context), start);
  // The result of the write is ignored: a failed write costs a later hit, not this render.
  if (cache) writePromptCache(cachePath, encoded.context, encoded.tags);
  return encoded;
}

}  // namespace velmora::H3Render
