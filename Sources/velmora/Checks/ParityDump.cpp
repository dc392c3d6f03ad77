/*
 * Gives checked access to a dump folder: run.json is parsed on the first call that needs it and
 * kept in run_, and the typed getters pass through one lookup that throws an error naming the key
 * when a member is missing or has the wrong type. Array files are loaded into a map from name to
 * tensor, from which array and latentArray pick single entries, the latter with extra checks on
 * the data. The other functions save such maps, flatten token ids and build model paths and
 * numbered names.
 */
#include <filesystem>

#include "Support/AtomicFile.hpp"
#include "VelmoraCore/FiniteCheck.hpp"
#include "VelmoraCore/SafeTensors.hpp"
#include "velmora/Ideogram4/Ideogram4Parity.hpp"
#include "velmora/Program/Paths.hpp"

namespace velmora::Ideogram4Parity {
namespace {

using nlohmann::json;

// The returned reference points into run, so it is valid only while that JSON object lives.
const json& value(const json& run, const std::string& key, json::value_t type, const char* what) {
  auto found = run.find(key);
  if (found == run.end()) throw std::runtime_error("run.json has no \"" + key + "\"");
  // Integers and floats are matched loosely, other types exactly. The parser stores 5 as an
  // unsigned number, so comparing its type with number_integer would reject it; asking for a float
  // also accepts a whole number such as 1.
  const bool matches = type == json::value_t::number_integer
                           ? found->is_number_integer()
                           : (type == json::value_t::number_float ? found->is_number()
                                                                  : found->type() == type);
  if (!matches) throw std::runtime_error("run.json \"" + key + "\" is not " + what);
  return *found;
}

}  // namespace

const json& Dump::run() const {
  if (!run_) {
    json parsed = json::parse(support::readFile(path("run.json")));
    if (!parsed.is_object()) throw std::runtime_error(path("run.json") + ": not a JSON object");
    // Stored only after the check, so a failed read or parse leaves run_ empty and the next call
    // tries again.
    run_ = std::move(parsed);
  }
  return *run_;
}

std::string Dump::text(const std::string& key) const {
  return value(run(), key, json::value_t::string, "a string").get<std::string>();
}

int64_t Dump::integer(const std::string& key) const {
  const json& v = value(run(), key, json::value_t::number_integer, "an integer");
  // Non-negative integers are held as uint64_t. Without this test 2^63 would wrap to a negative
  // number in the conversion below.
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    throw std::runtime_error("run.json \"" + key + "\" is out of range");
  }
  return v.get<int64_t>();
}

std::vector<double> Dump::numbers(const std::string& key) const {
  const json& list = value(run(), key, json::value_t::array, "a list of numbers");
  std::vector<double> out;
  for (const auto& item : list) {
    if (!item.is_number()) throw std::runtime_error("run.json \"" + key + "\" is not a list of numbers");
    out.push_back(item.get<double>());
  }
  return out;
}

const json& Dump::list(const std::string& key) const {
  return value(run(), key, json::value_t::array, "a list");
}

Arrays readArrays(const std::string& file) {
  Arrays out;
  for (auto& [key, stored] : core::loadSafeTensors(file).tensors) out[key] = stored.array;
  return out;
}

void saveArrays(const std::string& file, const Arrays& arrays) {
  std::map<std::string, core::StoredTensor> stored;
  // A tensor may be a strided view, so it is laid out in row-major order before its bytes are
  // saved.
  for (const auto& [name, tensor] : arrays) stored.emplace(name, tensor.contiguous());
  core::saveSafeTensors(file, stored);
}

std::vector<int64_t> tokenIds(const at::Tensor& ids) {
  // The pointer range below is read as one run of int64_t values, which needs both the kLong type
  // and contiguous memory.
  const at::Tensor flat = ids.to(at::kInt).reshape({-1}).to(at::kLong).contiguous();
  return {flat.data_ptr<int64_t>(), flat.data_ptr<int64_t>() + flat.numel()};
}

Arrays Dump::file(const std::string& name) const { return readArrays(path(name)); }

bool Dump::has(const std::string& name) const { return std::filesystem::exists(path(name)); }

at::Tensor array(const Arrays& arrays, const std::string& key, const std::string& fileName) {
  auto found = arrays.find(key);
  if (found == arrays.end()) throw std::runtime_error(fileName + " has no array \"" + key + "\"");
  return found->second;
}

at::Tensor latentArray(const Arrays& arrays, const std::string& key, const std::string& fileName) {
  at::Tensor t = array(arrays, key, fileName);
  const std::string named = fileName + ": \"" + key + "\"";
  if (!at::isFloatingType(t.scalar_type()))
    throw std::runtime_error(named + " is stored as " + std::string(core::dtypeName(t.scalar_type())) +
                             ", not a float type");
  if (!core::allFinite(t)) throw std::runtime_error(named + " holds non-finite values");
  return t;
}

std::string modelPath(const std::string& folder, const std::string& name) {
  return Paths::models() + "/" + folder + "/" + name;
}

std::string numbered(const std::string& stem, int64_t k) {
  std::string digits = std::to_string(k);
  // Pads to at least two digits and never cuts: 7 becomes "07", while 12 and 123 stay as they are.
  if (digits.size() < 2) digits.insert(0, 2 - digits.size(), '0');
  return stem + digits;
}

}  // namespace velmora::Ideogram4Parity
