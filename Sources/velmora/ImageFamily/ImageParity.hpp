#pragma once
// The loaders the image families' text and DiT stages share: the text stage's prompt file and
// dump arrays, its encoder timed from the checkpoint's opening, and the run description's DiT.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "VelmoraCore/Checkpoint.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/Worker/FamilyCache.hpp"
#include "velmora/Ideogram4/Ideogram4Parity.hpp"
#include "velmora/ImageFamily/ImageRender.hpp"
#include "velmora/Program/Resources.hpp"

namespace velmora::ImageParity {

using Ideogram4Parity::Arrays;
using Ideogram4Parity::Dump;
using Ideogram4Parity::Flags;

// What a text stage reads before its encoder: the "--prompt-file" text as `read` gives it (the
// flag is required), the dump's text.safetensors and the encoder file of the run's "clip".
struct TextStage {
  std::string prompt;
  Dump dump;
  Arrays reference;
  std::string encoderPath;

  TextStage(const Flags& flags, const std::function<std::string(const std::string&)>& read);
};

// "loaded <n>-layer encoder in <s>s", then " (<storage>)" when one is shown.
std::string encoderLine(int64_t layers, double seconds, std::optional<core::Int8Storage> shown);
// "loaded <file> in <s>s", or loadedLine's form when a storage is shown.
std::string ditLine(const std::string& file, double seconds, std::optional<core::Int8Storage> shown);

// An encoder over the Qwen2.5 tokenizer folder, on its checkpoint kept beside it, timed from
// the checkpoint's opening; prints its encoderLine once built.
template <typename Encoder>
struct TimedEncoder {
  ImageRender::Timer loading;
  core::Checkpoint checkpoint;
  Encoder encoder;

  template <typename... Rest>
  TimedEncoder(const std::string& path, std::optional<core::Int8Storage> shown, Rest&&... rest)
      : checkpoint(path), encoder(checkpoint, Resources::path("qwen25_tokenizer"), std::forward<Rest>(rest)...) {
    say(encoderLine(encoder.model().layerCount(), loading.seconds(), shown));
  }
};

// The DiT of the run description's `key` under diffusion_models, in bfloat16 with `storage`.
template <typename DiT>
std::unique_ptr<DiT> loadDiT(const Dump& dump, core::Int8Storage storage, const std::string& key = "unet") {
  return std::make_unique<DiT>(core::Checkpoint(Ideogram4Parity::modelPath("diffusion_models", dump.text(key))),
                               typename DiT::Config{}, storage, at::kBFloat16);
}

// loadDiT, timed, then its ditLine.
template <typename DiT>
std::unique_ptr<DiT> timedDiT(const Dump& dump, core::Int8Storage storage, std::optional<core::Int8Storage> shown,
                              const std::string& key = "unet") {
  const ImageRender::Timer loading;
  auto model = loadDiT<DiT>(dump, storage, key);
  say(ditLine(dump.text(key), loading.seconds(), shown));
  return model;
}

}  // namespace velmora::ImageParity
