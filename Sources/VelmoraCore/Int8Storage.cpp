/*
 * Maps storage values to their option text and back through one table, whose rows must stay in
 * enumerator order because storageName indexes it by the enum's numeric value.
 */
#include "VelmoraCore/Int8Storage.hpp"

#include <array>
#include <utility>

namespace core {
namespace {

constexpr std::array<std::pair<Int8Storage, std::string_view>, 4> kNames{{
    {Int8Storage::resident, "resident"},
    {Int8Storage::int8, "int8"},
    {Int8Storage::packed, "packed"},
    {Int8Storage::w8a8, "w8a8"},
}};

}  // namespace

std::string_view storageName(Int8Storage storage) { return kNames[static_cast<std::size_t>(storage)].second; }

std::optional<Int8Storage> parseStorage(std::string_view name) {
  // The comparison is exact, so "INT8" finds no row.
  for (const auto& [storage, text] : kNames)
    if (text == name) return storage;
  return std::nullopt;
}

}  // namespace core
