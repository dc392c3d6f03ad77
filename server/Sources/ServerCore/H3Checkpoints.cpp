/*
 * Finds H3 transformer files and names the number formats of their weights without loading the
 * weights. A scan asks the shared cache about each file, and the cache reads a header only when
 * the file is new or has changed. Inspection ends in one of three ways: nothing for a file that
 * isn't H3, a record with a problem, or a record with a format. Scans keep the problem records so
 * that callers can explain them, while the list of choices leaves them out.
 */
#include "ServerCore/H3Checkpoints.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <climits>

#include "ServerCore/Safetensors.hpp"
#include "Support/NumberText.hpp"

namespace server {
namespace {

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The key prefix before `suffix`. Tensors are visited in sorted order so that a file with
// several candidates gives the same answer on every run.
std::optional<std::string> marker(const Safetensors& header, const std::string& suffix) {
  // The suffix must be the whole name or follow a dot, so a longer word with the same ending
  // doesn't match. The prefix keeps its dot: "model.diffusion_model.adaln_t_table" gives
  // "model.diffusion_model.", and the bare name gives an empty prefix, which still counts as
  // found.
  for (const auto& [name, tensor] : header.tensors) {
    if (name == suffix || endsWith(name, "." + suffix)) return name.substr(0, name.size() - suffix.size());
  }
  return std::nullopt;
}

std::optional<std::string> keyPrefix(const Safetensors& header) {
  // The table alone identifies the file. The time embedder is accepted only with an audio
  // projection under the same prefix.
  if (auto prefix = marker(header, "adaln_t_table")) return prefix;
  auto prefix = marker(header, "time_embedder.proj_in.weight");
  if (prefix && header.tensors.count(*prefix + "audio_patch_proj.weight")) return prefix;
  return std::nullopt;
}

H3Checkpoint problem(const std::string& name, int64_t bytes, std::string text) {
  return H3Checkpoint{name, bytes, "", std::move(text)};
}

// Sets failure only when it returns nothing; the caller passes that text on as the checkpoint's
// problem.
std::optional<std::string> kindOf(const Safetensors& header, const std::string& weight,
                                  const Safetensors::Tensor& tensor, std::string& failure) {
  const auto& dtype = tensor.dtype;
  if (dtype == "BF16" || dtype == "F16" || dtype == "F32") return lowercasedAscii(dtype);
  // 7 is the length of ".weight", which the caller has already checked for, so the lookup uses the
  // layer's name.
  auto format = header.quantFormat(weight.substr(0, weight.size() - 7));
  if (dtype == "I8") {
    // I8 without a quantisation config passes as int8, whereas the 8-bit float branch below
    // insists on one.
    if (!format || *format == "int8_tensorwise") return "int8";
    failure = *format + " weights aren't supported yet";
  } else if (dtype == "U8" || dtype == "F8_E4M3") {
    if (!format) {
      failure = dtype + " weights without a float8_e4m3fn config (unscaled fp8 isn't supported yet)";
    } else if (*format == "float8_e4m3fn") {
      return "fp8";
    } else {
      failure = *format + " weights aren't supported yet";
    }
  } else {
    failure = dtype + " weights aren't supported";
  }
  return std::nullopt;
}

}  // namespace

const std::vector<std::string>& H3Checkpoints::folders() {
  static const std::vector<std::string> list = {"diffusion_models", "checkpoints", "unet"};
  return list;
}

std::optional<H3Checkpoint> H3Checkpoints::inspect(const std::string& path, const std::string& name, int64_t bytes) {
  Safetensors header;
  try {
    header = Safetensors(path);
  } catch (const SafetensorsError&) {
    return std::nullopt;
  }
  auto prefix = keyPrefix(header);
  if (!prefix) return std::nullopt;
  // Keys may sit at the top level or under this one prefix; any other is reported as a problem
  // instead of being passed over.
  if (!prefix->empty() && *prefix != "model.diffusion_model.") {
    return problem(name, bytes, "not ComfyUI's H3 layout (keys under " + *prefix + ")");
  }
  std::map<std::string, int64_t> counts;
  int64_t total = 0;
  bool any = false;
  for (const auto& [weight, tensor] : header.tensors) {
    // Only two-dimensional weights inside the blocks decide the format, so biases and other
    // one-dimensional tensors have no say.
    if (weight.rfind(*prefix + "blocks.", 0) != 0 || !endsWith(weight, ".weight") || tensor.shape.size() != 2) continue;
    any = true;
    std::string failure;
    auto kind = kindOf(header, weight, tensor, failure);
    if (!kind) return problem(name, bytes, failure);
    // Hostile headers may hold any shape: saturate instead of overflowing.
    int64_t elements = 0;
    if (__builtin_mul_overflow(std::max<int64_t>(tensor.shape[0], 0), std::max<int64_t>(tensor.shape[1], 0), &elements)) {
      elements = INT64_MAX / 64;
    }
    elements = std::min<int64_t>(elements, INT64_MAX / 64);
    // The old sum is lowered first if needed, so the new one can't pass INT64_MAX / 16. That bound
    // also leaves room for the multiplication by 10 further down.
    counts[*kind] = std::min(counts[*kind], INT64_MAX / 16 - elements) + elements;
    total = std::min(total, INT64_MAX / 16 - elements) + elements;
  }
  if (!any) return problem(name, bytes, "no transformer blocks");
  std::vector<std::pair<std::string, int64_t>> kinds(counts.begin(), counts.end());
  // Largest share first; equal shares keep the map's alphabetical order, so the format text is the
  // same on every run.
  std::stable_sort(kinds.begin(), kinds.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string format;
  for (size_t i = 0; i < kinds.size(); ++i) {
    // Formats below a tenth of the elements are left out, except the largest. 900 int8 and 100
    // bf16 give "int8+bf16", since 10 * 100 is not below 1000; 950 and 50 give "int8".
    if (i > 0 && 10 * kinds[i].second < total) continue;
    if (!format.empty()) format += '+';
    format += kinds[i].first;
  }
  return H3Checkpoint{name, bytes, format, std::nullopt};
}

std::optional<H3Checkpoint> H3Checkpoints::Cache::inspect(const std::string& path, const std::string& name) {
  std::error_code error;
  // Size and time are taken from the file a link points to, so a change of target is noticed
  // although the entry is stored under the path as given.
  auto target = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  struct stat info {};
  if (::stat(target.c_str(), &info) != 0) return std::nullopt;
  double mtime = static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
  std::string key = std::to_string(static_cast<int64_t>(info.st_size)) + "-" + support::formatDouble(mtime);
  {
    // The lock is not held while a header is read, so a slow file doesn't block other threads. Two
    // threads may then read the same file, and the later result replaces the earlier.
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.find(path);
    // Absent results are remembered too, which spares rereading files that aren't H3. The stored
    // record keeps the name it was made with, so a path should come with the same name each time.
    if (it != entries_.end() && it->second.first == key) return it->second.second;
  }
  auto result = H3Checkpoints::inspect(target.string(), name, static_cast<int64_t>(info.st_size));
  std::lock_guard<std::mutex> guard(lock_);
  entries_[path] = {key, result};
  ++inspections_;
  return result;
}

int64_t H3Checkpoints::Cache::inspections() const {
  std::lock_guard<std::mutex> guard(lock_);
  return inspections_;
}

H3Checkpoints::Cache& H3Checkpoints::cache() {
  static Cache shared;
  return shared;
}

std::vector<H3Checkpoint> H3Checkpoints::scan(const std::string& models) {
  std::vector<H3Checkpoint> out;
  for (const auto& folder : folders()) {
    for (const auto& relative : Folders::files(models + "/" + folder, {"safetensors"})) {
      if (hasHiddenComponent(relative)) continue;
      std::string name = folder + "/" + relative;
      if (auto checkpoint = cache().inspect(models + "/" + name, name)) out.push_back(*checkpoint);
    }
  }
  // Files come grouped by folder, so a last sort is needed to put "checkpoints/" names before
  // "diffusion_models/" ones.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::vector<std::string> H3Checkpoints::choices(const std::optional<std::string>& models) {
  std::vector<std::string> out = {autoChoice};
  if (!models) return out;
  for (const auto& checkpoint : scan(*models)) {
    if (!checkpoint.problem) out.push_back(checkpoint.name);
  }
  return out;
}

}  // namespace server
