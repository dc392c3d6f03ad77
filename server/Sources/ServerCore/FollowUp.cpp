/*
 * Appends a follow-up's options to a plan and, from the same kind of list, works out which file
 * must still exist for it to run.
 */
#include "ServerCore/FollowUp.hpp"

namespace server {

void FollowUp::apply(H3Plan& plan, const std::vector<std::string>& followUp) {
  plan.args.insert(plan.args.end(), followUp.begin(), followUp.end());
  plan.followUp = followUp;
  // Only the first element is tested, so this option has to lead the list.
  if (!followUp.empty() && followUp.front() == "--interpolate-from") {
    for (auto& output : plan.outputs) output.subfolder.clear();
    plan.guide.reset();
  }
}

std::optional<std::pair<std::string, std::string>> FollowUp::source(
    const std::optional<std::vector<std::string>>& followUp) {
  if (!followUp || followUp->size() != 2) return std::nullopt;
  const auto& option = (*followUp)[0];
  const auto& path = (*followUp)[1];
  if (option == "--base-latents") {
    return std::pair{path, std::string("its base latents are gone (they're kept on scratch disk until it's cleared)")};
  }
  // The path is a folder here, but the file itself for base latents.
  if (option == "--interpolate-from") return std::pair{path + "/render.mp4", std::string("its video is gone")};
  return std::nullopt;
}

}  // namespace server
