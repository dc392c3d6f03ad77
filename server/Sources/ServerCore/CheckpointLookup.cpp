/*
 * Every call scans the models folder again and accepts a name only when it equals a scanned name
 * exactly, so an unusable file is told apart from an unknown one.
 */
#include "ServerCore/CheckpointLookup.hpp"

#include "ServerCore/H3Checkpoints.hpp"

namespace server::plan {

void requireCheckpoint(const NodeInputs& inputs, const std::string& models, const std::string& name) {
  for (const auto& checkpoint : H3Checkpoints::scan(models)) {
    if (checkpoint.name != name) continue;
    if (checkpoint.problem) inputs.fail("checkpoint " + name + ": " + *checkpoint.problem);
    return;
  }
  std::string folders;
  for (const auto& folder : H3Checkpoints::folders()) folders += (folders.empty() ? "" : ", ") + folder;
  inputs.fail("checkpoint " + name + " isn't an H3 DiT under " + folders + " in the models folder");
}

}  // namespace server::plan
