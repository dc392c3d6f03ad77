/*
 * Loads the tensors of one safetensors file, or of a folder of shards, into one ordered map by
 * full key and serves them by name below a prefix. Construction combines the shards' tensors,
 * metadata and quantisation records; lookups then put the prefix before the name. Reads through
 * checked and shape note the key in lastRead_, which rethrowLoading uses to name a tensor when an
 * engine error surfaces later. Dropped tensors are reported as missing from then on.
 */
#include "VelmoraCore/Checkpoint.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <typeinfo>

#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/SafeTensors.hpp"
#include "VelmoraCore/StageError.hpp"

namespace core {
namespace {

using nlohmann::json;

std::atomic<int64_t> opened{0};

// Fields that are absent or of the wrong type leave the defaults in place. A group size is read
// only when convrot is true, and is 256 unless the record gives another.
Checkpoint::LayerQuant readRecord(const json& record) {
  Checkpoint::LayerQuant q;
  if (auto f = record.find("format"); f != record.end() && f->is_string()) q.format = f->get<std::string>();
  bool convrot = false;
  if (auto c = record.find("convrot"); c != record.end() && c->is_boolean()) convrot = c->get<bool>();
  if (convrot) {
    q.convrotGroup = 256;
    if (auto g = record.find("convrot_groupsize"); g != record.end() && g->is_number_integer())
      q.convrotGroup = g->get<int64_t>();
  }
  return q;
}

// Records of "_quantization_metadata"; none unless "layers" is an object of objects.
std::map<std::string, Checkpoint::LayerQuant> readQuantMetadata(const std::string& shard,
                                                                 const std::string& text) {
  json meta;
  try {
    meta = json::parse(text);
  } catch (const json::exception& e) {
    throw LoadError::unsupported(shard + ": _quantization_metadata: " + e.what());
  }
  std::map<std::string, Checkpoint::LayerQuant> out;
  if (!meta.is_object()) return out;
  auto layers = meta.find("layers");
  if (layers == meta.end() || !layers->is_object()) return out;
  for (const auto& member : *layers)
    if (!member.is_object()) return out;
  for (auto it = layers->begin(); it != layers->end(); ++it) out[it.key()] = readRecord(*it);
  return out;
}

// A path that is not a folder is returned as it stands, without a check that it exists; opening it
// decides. Folder entries are sorted because directory order is unspecified and readShards lets
// the first shard win.
std::vector<std::string> shardPaths(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) return {path};
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    auto name = entry.path().filename().string();
    if (name.size() >= 12 && name.ends_with(".safetensors")) names.push_back(name);
  }
  if (names.empty()) throw LoadError::missing(path + ": no .safetensors files");
  std::sort(names.begin(), names.end());
  for (auto& n : names) n = path + "/" + n;
  return names;
}

}  // namespace

int64_t Checkpoint::openCount() { return opened.load(); }

// Takes the full stored key, as no prefix applies here, and stops at the first shard that has it.
// These reads do not add to openCount.
std::optional<std::vector<int64_t>> Checkpoint::storedShape(const std::string& path, const std::string& name) {
  for (const auto& shard : shardPaths(path)) {
    const auto file = SafeTensorsFile::open(shard);  // held: the loop reads its tensor list
    for (const auto& info : file->tensors()) {
      if (info.name == name) return info.shape;
    }
  }
  return std::nullopt;
}

std::optional<int64_t> Checkpoint::storedLength(const std::string& path, const std::string& name) {
  // Only a one-dimensional tensor has a length here; a scalar or a matrix gives nothing.
  if (auto shape = storedShape(path, name); shape && shape->size() == 1) return shape->front();
  return std::nullopt;
}

Checkpoint::Checkpoint(std::string path, std::string prefix)
    : path_(std::move(path)), prefix_(std::move(prefix)) {
  // Counted before reading, so an attempt that throws is included.
  opened.fetch_add(1);
  readShards();
}

Checkpoint::Checkpoint(std::string path, std::string prefix, Uncounted)
    : path_(std::move(path)), prefix_(std::move(prefix)) {
  readShards();
}

// When shards repeat a key, the first shard's tensor and metadata stay, but for quantisation
// records the last shard's entry replaces earlier ones.
void Checkpoint::readShards() {
  for (const auto& shard : shardPaths(path_)) {
    auto file = SafeTensorsFile::open(shard);
    for (const auto& info : file->tensors())
      if (!arrays_.count(info.name)) arrays_.emplace(info.name, file->tensor(info));
    for (const auto& [key, value] : file->metadata()) metadata_.emplace(key, value);
    if (auto q = file->metadata().find("_quantization_metadata"); q != file->metadata().end())
      for (auto& [layer, record] : readQuantMetadata(shard, q->second)) quant_[layer] = record;
  }
}

// The map receives full keys, prefix included, and its results are looked up under the same
// prefix. The same map is applied to the layer names of the quantisation records. If two keys map
// to one, the first in key order stays.
Checkpoint Checkpoint::rekeyed(const std::function<std::string(const std::string&)>& map) const {
  Checkpoint out;
  out.path_ = path_;
  out.prefix_ = prefix_;
  out.metadata_ = metadata_;
  for (const auto& [key, t] : arrays_) out.arrays_.emplace(map(key), t);
  for (const auto& [key, q] : quant_) out.quant_.emplace(map(key), q);
  return out;
}

bool Checkpoint::has(const std::string& name) const { return arrays_.count(prefix_ + name) > 0; }

std::vector<std::string> Checkpoint::names() const {
  std::vector<std::string> out;
  // Keys sharing a prefix are adjacent in the ordered map, so the scan can stop at the first that
  // differs.
  for (auto it = arrays_.lower_bound(prefix_); it != arrays_.end() && it->first.starts_with(prefix_); ++it)
    out.push_back(it->first.substr(prefix_.size()));
  return out;
}

const StoredTensor& Checkpoint::stored(const std::string& name) const {
  auto it = arrays_.find(prefix_ + name);
  if (it == arrays_.end()) throw LoadError::missing(prefix_ + name);
  return it->second;
}

const at::Tensor& Checkpoint::checked(const std::string& key, const StoredTensor& t,
                                      std::initializer_list<DType> allowed) const {
  // Noted before the type check, so the key is on record whatever happens next.
  lastRead_ = key;
  if (auto refusal = storedTypeRefusal(key, t.dtype, allowed)) throw LoadError::unsupported(path_ + ": " + *refusal);
  return t.array;
}

at::Tensor Checkpoint::tensor(const std::string& name, std::initializer_list<DType> allowed) const {
  return checked(prefix_ + name, stored(name), allowed);
}

// Only absence gives an empty result; a tensor of a type that is not allowed still throws.
std::optional<at::Tensor> Checkpoint::optionalTensor(const std::string& name,
                                                     std::initializer_list<DType> allowed) const {
  auto it = arrays_.find(prefix_ + name);
  if (it == arrays_.end()) return std::nullopt;
  return checked(it->first, it->second, allowed);
}

std::vector<int64_t> Checkpoint::shape(const std::string& name) const {
  const auto sizes = stored(name).array.sizes();
  lastRead_ = prefix_ + name;
  return {sizes.begin(), sizes.end()};
}

// Call it only from inside a catch handler: the bare throw needs an exception in flight, and
// without one the program terminates.
void Checkpoint::rethrowLoading() const {
  try {
    throw;
  } catch (const std::exception& error) {
    // A few of the engine's header checks (a view's shape) throw a bare runtime_error.
    if (!isEngineError(error) && typeid(error) != typeid(std::runtime_error)) throw;
    // Reached by engine errors and by exactly std::runtime_error. Types derived from it, LoadError
    // or not, pass through unchanged unless isEngineError accepts them.
    throw LoadError::unsupported(path_ + ": " + (lastRead_.empty() ? "" : lastRead_ + ": ") + errorText(error));
  }
}

DType Checkpoint::storedDType(const std::string& name) const { return stored(name).dtype; }
DType Checkpoint::dtype(const std::string& name) const { return arrayDType(stored(name).dtype); }

// A record from the file metadata takes precedence over one stored as a tensor beside the layer.
std::optional<Checkpoint::LayerQuant> Checkpoint::quantization(const std::string& layer) const {
  if (auto it = quant_.find(prefix_ + layer); it != quant_.end()) return it->second;
  return comfyQuant(layer);
}

std::optional<Checkpoint::LayerQuant> Checkpoint::comfyQuant(const std::string& layer) const {
  // Whatever its type, the record's elements are taken as bytes.
  auto it = arrays_.find(prefix_ + layer + ".comfy_quant");
  if (it == arrays_.end()) return std::nullopt;
  at::Tensor bytes = it->second.array.to(at::kByte).contiguous().reshape({-1});
  const char* data = static_cast<const char*>(bytes.data_ptr());
  // Parsed with exceptions off: a malformed record here means no quantisation, while malformed
  // file metadata throws.
  json record = json::parse(data, data + bytes.numel(), nullptr, false);
  if (record.is_discarded() || !record.is_object()) return std::nullopt;
  return readRecord(record);
}

// Matches by leading text, not by whole name: forgetting "a.1" also drops "a.10.weight".
// Quantisation records are kept.
void Checkpoint::forget(const std::string& name) {
  const std::string key = prefix_ + name;
  auto it = arrays_.lower_bound(key);
  while (it != arrays_.end() && it->first.starts_with(key)) it = arrays_.erase(it);
}

void Checkpoint::release() { arrays_.clear(); }

int64_t Checkpoint::materializeAll(int64_t batch) {
  // A batch of zero would take no tensors per round, and the loop would never end.
  batch = std::max<int64_t>(batch, 1);
  int64_t total = 0;
  std::vector<at::Tensor> run;
  for (auto it = arrays_.begin(); it != arrays_.end();) {
    run.clear();
    // Each round takes up to batch tensors in key order: ten tensors with a batch of 4 go as 4, 4
    // and 2.
    for (int64_t i = 0; i < batch && it != arrays_.end(); ++i, ++it) run.push_back(it->second.array);
    total += materialize(run);
  }
  return total;
}

}  // namespace core
