#pragma once
// The report of a long pass over countable units (tiles, frames, chunks, blocks): called after
// each unit with the units done so far and the pass's total, which stays the same for the pass.
#include <cstdint>
#include <functional>

namespace core {

using UnitProgress = std::function<void(int64_t done, int64_t total)>;

}  // namespace core
