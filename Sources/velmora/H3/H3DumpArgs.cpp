#include "velmora/H3/H3DumpArgs.hpp"

#include <stdexcept>

namespace velmora {
namespace {

const nlohmann::json& argsOf(const nlohmann::json& run, const std::string& file) {
  const auto args = run.is_object() ? run.find("args") : run.end();
  if (args == run.end() || !args->is_object()) throw std::runtime_error(file + " \"args\" is not an object");
  return *args;
}

bool fitsInt64(const nlohmann::json& value) {
  return value.is_number_integer() &&
         !(value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX));
}

}  // namespace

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

uint64_t H3DumpArgs::seed(const std::string& key) const {
  const int64_t value = integer(key);
  if (value < 0) throw std::runtime_error(file_ + " args \"" + key + "\" is negative: " + std::to_string(value));
  return static_cast<uint64_t>(value);
}

double H3DumpArgs::number(const std::string& key) const {
  const auto& value = found(key);
  if (!value.is_number()) throw std::runtime_error(file_ + " args \"" + key + "\" is not a number");
  return value.get<double>();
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

}  // namespace velmora
