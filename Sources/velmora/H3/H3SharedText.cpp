/*
 * Obtains the refined text by one of three routes picked from the environment map: computed and
 * returned, computed and stored, or read back from a stored pair. `resolve` checks the settings
 * first and then hands over to `save` or `load`, so both can count on a single path, a nonempty
 * identity and one tag per row of `raw`. The two mirror each other: `load` demands again the
 * shape, dtype and finiteness that `save` required of the text before writing it.
 */
#include "velmora/H3/H3SharedText.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "Support/AtomicFile.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/SafeTensors.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora::H3SharedText {
namespace fs = std::filesystem;

namespace {

const char* kUsage = "shared text requires exactly one save/load path, identity and matching tags";
const char* kMismatch = "shared text identity, tag, shape or dtype mismatch";

// The pointer leads into the map itself, so it holds only while that entry stays in place. Null
// means absent; a variable set to an empty string is still found.
const std::string* find(const Environment& environment, const char* name) {
  const auto it = environment.find(name);
  return it == environment.end() ? nullptr : &it->second;
}

bool captureOnly(const Environment& environment) {
  const std::string* value = find(environment, "VELMORA_H3_TEXT_CAPTURE_ONLY");
  return value && *value == "1";
}

bool finite(const at::Tensor& t) { return at::isfinite(t.to(at::kFloat)).all().item<bool>(); }

at::Tensor tagArray(const std::vector<int>& tags) {
  return at::tensor(std::vector<int32_t>(tags.begin(), tags.end()), at::kInt);
}

at::Tensor load(const std::string& path, const at::Tensor& raw, const std::vector<int>& tags, int64_t width,
                const std::string& identity) {
  const nlohmann::json sidecar = nlohmann::json::parse(support::readFile(path + ".json"));
  if (!sidecar.is_object()) throw SmokeError("shared text metadata must be an object");
  const core::SafeTensors file = core::loadSafeTensors(path);
  const auto array = [&](const char* name) -> const at::Tensor* {
    const auto it = file.tensors.find(name);
    return it == file.tensors.end() ? nullptr : &it->second.array;
  };
  const at::Tensor *storedRaw = array("raw"), *storedTags = array("tags"), *text = array("text");
  const auto id = sidecar.find("identity");
  const int64_t n = raw.size(0);
  // The chain stops at its first false term, so the null checks must stay ahead of the
  // dereferences, and each `dim` check ahead of the `size` calls that rely on it.
  bool same = id != sidecar.end() && id->is_string() && id->get<std::string>() == identity && storedRaw &&
              storedTags && text && storedRaw->sizes() == raw.sizes() && storedRaw->scalar_type() == raw.scalar_type() &&
              storedTags->scalar_type() == at::kInt && storedTags->dim() == 1 && storedTags->size(0) == n &&
              text->dim() == 2 && text->size(0) == n && text->size(1) == width && text->scalar_type() == at::kBFloat16;
  if (same) same = storedTags->equal(tagArray(tags));
  if (!same) throw SmokeError(kMismatch);
  // `ne` is true for NaN against NaN, so a raw context holding a NaN is refused even if it is the
  // very one that was saved.
  if (storedRaw->ne(raw.to(at::kCPU)).any().item<bool>() || !finite(*text))
    throw SmokeError("shared text raw input differs or text is nonfinite");
  return *text;
}

at::Tensor save(const std::string& path, const at::Tensor& raw, const std::vector<int>& tags, int64_t width,
                const std::string& identity, const std::function<at::Tensor()>& compute) {
  std::error_code error;
  // Tested before `compute`, so a destination already in use costs no computation. Either half of
  // the pair is enough to refuse.
  if (fs::exists(path, error) || fs::exists(path + ".json", error)) throw SmokeError("shared text destination exists");
  const at::Tensor text = compute();
  if (text.dim() != 2 || text.size(0) != raw.size(0) || text.size(1) != width ||
      text.scalar_type() != at::kBFloat16 || !finite(text))
    throw SmokeError("invalid refined text");
  core::eval({raw, text});
  const fs::path folder = fs::path(path).parent_path();
  if (!folder.empty()) fs::create_directories(folder);
  core::saveSafeTensors(path, {{"raw", raw}, {"tags", tagArray(tags)}, {"text", text}});
  // The sidecar goes last: a save cut short between the two writes leaves tensors that `load`
  // cannot use, because it reads the sidecar first.
  support::writeFileAtomically(path + ".json", nlohmann::json{{"identity", identity}}.dump());
  return text;
}

}  // namespace

bool active(const Environment& environment) {
  return find(environment, "VELMORA_H3_TEXT_SAVE") || find(environment, "VELMORA_H3_TEXT_LOAD") ||
         captureOnly(environment);
}

at::Tensor resolve(const at::Tensor& raw, const std::vector<int>& tags, int64_t width, const Environment& environment,
                   const std::function<at::Tensor()>& compute, const std::function<void(const std::string&)>& say) {
  if (!active(environment)) return compute();
  const std::string *savePath = find(environment, "VELMORA_H3_TEXT_SAVE"),
                    *loadPath = find(environment, "VELMORA_H3_TEXT_LOAD"),
                    *identity = find(environment, "VELMORA_H3_TEXT_ID");
  // `!savePath == !loadPath` holds when both are set or neither is. Neither gets this far only
  // through capture-only, which therefore cannot stand alone, nor go with a load.
  if (!savePath == !loadPath || !identity || identity->empty() || (captureOnly(environment) && !savePath) ||
      raw.dim() != 2 || raw.size(0) != static_cast<int64_t>(tags.size()))
    throw SmokeError(kUsage);
  if (loadPath) {
    at::Tensor text = load(*loadPath, raw, tags, width, *identity);
    say("shared refined text loaded and validated: " + *loadPath);
    return text;
  }
  at::Tensor text = save(*savePath, raw, tags, width, *identity, compute);
  say("shared refined text saved: " + *savePath);
  return text;
}

}  // namespace velmora::H3SharedText
