/*
 * Reads typed settings out of a dump's run.json and turns some of them into the attention mode and
 * the layout references that a replay needs. Required getters share found for the missing key and
 * then check the type themselves; the optional getters look the key up directly and answer none
 * for a wrong type. H3DumpArgs keeps a reference into the JSON it was built from, so that JSON
 * must outlive it and every reference it hands out. The last two functions do similar work for the
 * dump's array files.
 */
#include "velmora/H3/H3DumpArgs.hpp"

#include <stdexcept>

namespace velmora {
namespace {

// A run that is not an object is folded into the not-found case, so one test refuses both. The
// result points into run and is not a copy.
const nlohmann::json& argsOf(const nlohmann::json& run, const std::string& file) {
  const auto args = run.is_object() ? run.find("args") : run.end();
  if (args == run.end() || !args->is_object()) throw std::runtime_error(file + " \"args\" is not an object");
  return *args;
}

// The JSON library keeps large positive integers as unsigned, and reading 9223372036854775808 as
// int64_t would wrap to a negative number, so such values are refused. A number written as 3.0 is
// a float and fails as well.
bool fitsInt64(const nlohmann::json& value) {
  return value.is_number_integer() &&
         !(value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX));
}

}  // namespace

// The error text in argsOf uses file_, so file_ has to stay declared before args_: members are
// initialised in that order.
H3DumpArgs::H3DumpArgs(const nlohmann::json& run, std::string file) : file_(std::move(file)), args_(argsOf(run, file_)) {}

const nlohmann::json& H3DumpArgs::found(const std::string& key) const {
  const auto value = args_.find(key);
  if (value == args_.end()) throw std::runtime_error(file_ + " args has no \"" + key + "\"");
  return *value;
}

std::string H3DumpArgs::text(const std::string& key) const {
  const auto& value = found(key);
  if (!value.is_string()) throw std::runtime_error(file_ + " args \"" + key + "\" is not a string");
  return value.get<std::string>();
}

int64_t H3DumpArgs::integer(const std::string& key) const {
  const auto& value = found(key);
  if (!fitsInt64(value)) throw std::runtime_error(file_ + " args \"" + key + "\" is not an integer");
  return value.get<int64_t>();
}

// Reading through integer limits seeds to the signed 64-bit range. The sign is tested before the
// cast, which would turn -1 into 18446744073709551615.
uint64_t H3DumpArgs::seed(const std::string& key) const {
  const int64_t value = integer(key);
  if (value < 0) throw std::runtime_error(file_ + " args \"" + key + "\" is negative: " + std::to_string(value));
  return static_cast<uint64_t>(value);
}

// Whole numbers are accepted too: 12 reads as 12.0.
double H3DumpArgs::number(const std::string& key) const {
  const auto& value = found(key);
  if (!value.is_number()) throw std::runtime_error(file_ + " args \"" + key + "\" is not a number");
  return value.get<double>();
}

double H3DumpArgs::number(const std::string& key, double fallback) const {
  return args_.contains(key) ? number(key) : fallback;
}

std::optional<int64_t> H3DumpArgs::optionalInteger(const std::string& key) const {
  const auto value = args_.find(key);
  if (value == args_.end() || !fitsInt64(*value)) return std::nullopt;
  return value->get<int64_t>();
}

const nlohmann::json& H3DumpArgs::list(const std::string& key) const {
  const auto& value = found(key);
  if (!value.is_array()) throw std::runtime_error(file_ + " args \"" + key + "\" is not a list");
  return value;
}

std::optional<double> H3DumpArgs::optionalNumber(const std::string& key) const {
  const auto value = args_.find(key);
  if (value == args_.end() || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// Starts from a default H3AttentionMode and overwrites only what the args name, so {"attention":
// "dense"} changes that one field. The two words must be one of their listed choices; the two
// numbers are checked for type but not for range.
H3AttentionMode attentionMode(const H3DumpArgs& args) {
  H3AttentionMode mode;
  const auto word = [&](const char* key, std::string& field, const char* a, const char* b) {
    if (!args.json().contains(key)) return;
    field = args.text(key);
    // The field is already overwritten at this point, which does no harm because the throw
    // discards the whole mode.
    if (field != a && field != b)
      throw std::runtime_error("run.json args \"" + std::string(key) + "\" is " + field + ", not " + a + " or " + b);
  };
  word("attention", mode.attention, "vsa", "dense");
  word("dense_attention", mode.denseAttention, "int8", "bf16");
  mode.vsaKeep = args.number("vsa_keep", mode.vsaKeep);
  mode.vsaStart = args.number("vsa_start", mode.vsaStart);
  return mode;
}

// An empty list is valid and gives no references; a missing one is an error. The first bad block
// ends the reading, and most messages carry its index, counted from 0.
std::vector<h3::H3Layout::Reference> referenceBlocks(const nlohmann::json& run) {
  const auto blocks = run.is_object() ? run.find("ref_blocks") : run.end();
  if (blocks == run.end() || !blocks->is_array()) throw std::runtime_error("run.json \"ref_blocks\" is not a list");
  std::vector<h3::H3Layout::Reference> refs;
  for (size_t i = 0; i < blocks->size(); ++i) {
    const auto& block = (*blocks)[i];
    const std::string name = "run.json ref_blocks " + std::to_string(i);
    // Reads one size of the current block. A block that is not an object counts as lacking the
    // key, and the type is tested before the sign, so the read below cannot overflow.
    const auto whole = [&](const char* key) {
      const auto value = block.is_object() ? block.find(key) : block.end();
      if (value == block.end() || !fitsInt64(*value)) {
        throw std::runtime_error(name + ": \"" + key + "\" is not an integer");
      }
      if (value->get<int64_t>() < 0)
        throw std::runtime_error(name + ": \"" + key + "\" is " + value->dump() + ", not a size of 0 or more");
      return value->get<int64_t>();
    };
    const auto kind = block.is_object() ? block.find("kind") : block.end();
    if (kind == block.end()) throw std::runtime_error(name + " has no \"kind\"");
    // A kind that is not a string is kept as its JSON text, so it matches no known kind and the
    // refusal can show it: 5 gives "unsupported ref kind 5".
    const std::string text = kind->is_string() ? kind->get<std::string>() : kind->dump();
    if (text == "image") {
      refs.push_back(h3::H3Layout::ImageReference{whole("latent_h"), whole("latent_w")});
    } else if (text == "audio") {
      refs.push_back(h3::H3Layout::AudioReference{whole("ref_audio_t")});
    } else {
      throw std::runtime_error("unsupported ref kind " + text);
    }
  }
  return refs;
}

std::optional<Ideogram4Parity::Arrays> optionalFile(
    const Ideogram4Parity::Dump& dump, const std::string& name,
    const std::function<void(const std::string& name, const std::string& error)>& unreadable) {
  // An absent file is normal and passes silently; only a file that is present but fails to load
  // reaches the callback.
  if (!dump.has(name)) return std::nullopt;
  try {
    return dump.file(name);
  } catch (const std::exception& e) {
    if (unreadable) unreadable(name, e.what());
    return std::nullopt;
  }
}

std::vector<int> tokenTags(const Ideogram4Parity::Arrays& arrays, const std::string& file) {
  // Flattened and made contiguous because the next line reads the elements through a raw pointer.
  // The vector copies them, so it does not depend on the tensor afterwards.
  const at::Tensor flat = Ideogram4Parity::array(arrays, "token_tags", file).to(at::kInt).reshape({-1}).contiguous();
  return {flat.data_ptr<int>(), flat.data_ptr<int>() + flat.numel()};
}

}  // namespace velmora
