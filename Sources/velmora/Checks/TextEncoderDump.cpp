/*
 * Loads the dump's arrays on construction and its JSON description on first use, and turns a
 * missing member into an error that names it.
 */
#include "velmora/Checks/TextEncoderDump.hpp"

#include "Support/AtomicFile.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora {

// The path is built from the member directory_, as the parameter has been moved from. This relies
// on directory_ being declared before arrays_.
TextEncoderDump::TextEncoderDump(std::string directory)
    : directory_(std::move(directory)), arrays_(Ideogram4Parity::readArrays(directory_ + "/te.safetensors")) {}

const at::Tensor& TextEncoderDump::array(const std::string& name) const {
  auto it = arrays_.find(name);
  if (it == arrays_.end()) throw SmokeError("te.safetensors has no \"" + name + "\"");
  return it->second;
}

const nlohmann::json& TextEncoderDump::description() const {
  if (!description_) {
    nlohmann::json parsed = nlohmann::json::parse(support::readFile(directory_ + "/te.json"));
    if (!parsed.is_object()) throw SmokeError("te.json: the top level is not an object");
    description_ = std::move(parsed);
  }
  return *description_;
}

const nlohmann::json& TextEncoderDump::list(const std::string& key) const {
  const nlohmann::json& te = description();
  // The contains test must come first, because operator[] on a const JSON object is undefined for
  // a missing key.
  if (!te.contains(key) || !te[key].is_array()) throw SmokeError("te.json has no list \"" + key + "\"");
  return te[key];
}

std::string TextEncoderDump::image(int64_t i, const std::string& what) {
  return "img" + std::to_string(i) + "_" + what;
}

}  // namespace velmora
