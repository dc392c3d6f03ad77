/*
 * Moves an attempt from current or uploading into a bounded finished list, and picks out attempts
 * that are listed as running but not held.
 */
#include "held.hpp"

#include <algorithm>

namespace agent::executor {

bool Held::contains(const std::string& attempt) const {
  return current == attempt || uploading.count(attempt) ||
         std::find(finished.begin(), finished.end(), attempt) != finished.end();
}

void Held::finish(const std::string& attempt) {
  if (current == attempt) current.reset();
  uploading.erase(attempt);
  // A repeat finish keeps the attempt's old place, so it isn't dropped any later.
  if (std::find(finished.begin(), finished.end(), attempt) != finished.end()) return;
  finished.push_back(attempt);
  if (finished.size() > kFinished) finished.pop_front();
}

std::vector<std::string> Reconciler::observe(const std::vector<std::string>& running, const Held& held) {
  ++observations_;
  for (auto it = seen_.begin(); it != seen_.end();) {
    bool listed = std::find(running.begin(), running.end(), it->first) != running.end();
    if (!listed || held.contains(it->first)) it = seen_.erase(it);
    else ++it;
  }
  std::vector<std::string> fail;
  for (auto& id : running) {
    if (held.contains(id)) continue;
    auto [it, added] = seen_.emplace(id, observations_);
    // An id listed twice in one call carries this observation's number, so the duplicate doesn't
    // count as a second sighting.
    if (!added && it->second < observations_ && std::find(fail.begin(), fail.end(), id) == fail.end()) fail.push_back(id);
  }
  return fail;
}

}  // namespace agent::executor
