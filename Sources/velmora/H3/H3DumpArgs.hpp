#pragma once
// The "args" object of an H3 dump's run.json, the reference run's settings: typed values by key,
// else an error naming the key.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "H3/H3Layout.hpp"
#include "velmora/H3/H3RenderAttention.hpp"
#include "velmora/Ideogram4/Ideogram4Parity.hpp"

namespace velmora {

class H3DumpArgs {
 public:
  // run["args"], which must be an object; `file` names the description in messages.
  explicit H3DumpArgs(const nlohmann::json& run, std::string file = "run.json");

  std::string text(const std::string& key) const;
  int64_t integer(const std::string& key) const;
  // An integer of at least 0.
  uint64_t seed(const std::string& key = "seed") const;
  double number(const std::string& key) const;
  // The fallback when the key is absent; a value of another type is still refused.
  double number(const std::string& key, double fallback) const;
  // The value when present with that type, else none (no error).
  std::optional<int64_t> optionalInteger(const std::string& key) const;
  std::optional<double> optionalNumber(const std::string& key) const;
  // A list, else an error naming the key.
  const nlohmann::json& list(const std::string& key) const;
  const nlohmann::json& json() const { return args_; }

 private:
  const nlohmann::json& found(const std::string& key) const;
  std::string file_;
  const nlohmann::json& args_;
};

// The attention the dump's render ran its transformer with, by the render's option names
// ("attention", "vsa_keep", "vsa_start", "dense_attention"), each the render's default when
// absent, so that the replay of a default render's dump runs as that render did.
H3AttentionMode attentionMode(const H3DumpArgs& args);

// The run's "ref_blocks" list (required) as layout references, in order: "kind" "image" with
// "latent_h" and "latent_w", "kind" "audio" with "ref_audio_t" (sizes of 0 or more); any other
// kind is refused.
std::vector<h3::H3Layout::Reference> referenceBlocks(const nlohmann::json& run);

// The dump's file when it is there and loads, else none: a file that will not load counts as absent
// (and is reported through `unreadable` when given, with the reader's error).
std::optional<Ideogram4Parity::Arrays> optionalFile(
    const Ideogram4Parity::Dump& dump, const std::string& name,
    const std::function<void(const std::string& name, const std::string& error)>& unreadable = nullptr);
// A loaded file's "token_tags" as 32-bit integers, else an error naming the file.
std::vector<int> tokenTags(const Ideogram4Parity::Arrays& arrays, const std::string& file);

}  // namespace velmora
