/*
 * Turns a prompt into the context tensor the denoiser reads. The prompt is set in a chat template
 * and tokenised, the ids run through the text tower, and the outputs of the traced layers are
 * stacked. The template's leading part is then cut off. The cut is computed from the same ids the
 * tower received, so its index lines up with the token axis of the stacked states.
 */
#include "Krea2/Krea2Text.hpp"

#include <set>

#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/LoadError.hpp"

namespace krea2 {
namespace {

constexpr int64_t kStartMarker = 151644;
constexpr int64_t kUser = 872;
constexpr int64_t kLineFeed = 198;

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // replaced again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

const std::vector<int64_t>& Krea2Text::taps() {
  static const std::vector<int64_t> taps{2, 5, 8, 11, 14, 17, 20, 23, 26, 29, 32, 35};
  return taps;
}

const std::vector<int64_t>& Krea2Text::traceLayers() {
  static const std::vector<int64_t> layers{1, 4, 7, 10, 13, 16, 19, 22, 25, 28, 31, 34};
  return layers;
}

qwen3vl::Qwen3VLTextConfig Krea2Text::config() {
  qwen3vl::Qwen3VLTextConfig c;
  c.heads = 32;
  return c;
}

Krea2Text::Krea2Text(const core::Checkpoint& checkpoint, const std::string& tokenizerDirectory)
    : tokenizer_(tokenizerDirectory),
      model_(checkpoint, config(), at::kFloat, core::Int8Storage::int8) {
  const int64_t needed = traceLayers().back() + 1;
  if (model_.layerCount() < needed) {
    throw core::LoadError::unsupported(checkpoint.path() + ": the text tower has " +
                                       std::to_string(model_.layerCount()) +
                                       " layers, the Krea 2 taps need " + std::to_string(needed));
  }
}

std::vector<int64_t> Krea2Text::tokenize(const std::string& prompt) const {
  std::string unescaped = prompt;
  replaceAll(unescaped, "\\(", "(");
  replaceAll(unescaped, "\\)", ")");
  std::string text = chatTemplate;
  // The placeholder is found before the prompt goes in, so a {} inside the prompt stays as text.
  text.replace(text.find("{}"), 2, unescaped);
  return tokenizer_.encode(text);
}

int64_t Krea2Text::cut(const std::vector<int64_t>& ids) {
  const auto n = static_cast<int64_t>(ids.size());
  int64_t a = -1;
  int seen = 0;
  for (int64_t i = 0; i < n && seen < 2; ++i) {
    if (ids[i] == kStartMarker) {
      a = i;
      ++seen;
    }
  }
  // An id must follow the line feed, so this step cannot leave an empty context: a second marker
  // at 30 gives 33 only when n is at least 34.
  if (a + 3 < n && ids[a + 1] == kUser && ids[a + 2] == kLineFeed) a += 3;
  return a < 0 ? 0 : a;
}

at::Tensor Krea2Text::tapStates(const std::vector<int64_t>& ids) const {
  const auto& layers = traceLayers();
  qwen3vl::Qwen3VLText::Trace trace(std::set<int64_t>(layers.begin(), layers.end()));
  model_(model_.embed(ids), std::nullopt, std::nullopt, {}, &trace);
  // Checked before the lookups below, because at() throws for a layer that was not recorded.
  core::Cancellation::check();
  std::vector<at::Tensor> states;
  for (int64_t layer : layers) states.push_back(trace.layers.at(layer));
  return at::stack(states, 0).to(at::kFloat);
}

at::Tensor Krea2Text::encode(const std::vector<int64_t>& ids) const {
  const at::Tensor t = tapStates(ids);
  const int64_t c = cut(ids);
  // Drops the leading tokens on axis 1, then puts tokens first, so that each token carries its
  // twelve layers.
  return t.narrow(1, c, t.size(1) - c).permute({1, 0, 2});
}

}  // namespace krea2
