/*
 * Derives the progress stages from a plan's options and maps worker stage names and sampling
 * phases onto the same keys. The list and the mapping both look at --base-latents, so they have to
 * change together.
 */
#include "ServerCore/H3Stages.hpp"

#include <algorithm>

namespace server {
namespace {

bool has(const std::vector<std::string>& args, const char* flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

}  // namespace

std::vector<std::string> H3Stages::list(const H3Plan& plan) {
  // A follow-up that starts with --interpolate-from runs no render stages, so smoothing is all
  // there is to show.
  if (plan.followUp && !plan.followUp->empty() && plan.followUp->front() == "--interpolate-from") return {"smooth"};
  std::vector<std::string> out = {"prepare"};
  if (!has(plan.args, "--base-latents")) out.push_back("draft");
  if (plan.refine) out.push_back("upscale");
  out.push_back("decode");
  auto fps = std::find(plan.args.begin(), plan.args.end(), "--fps");
  // The check on fps + 1 keeps a trailing --fps without a value from being read past the end.
  if (fps != plan.args.end() && fps + 1 != plan.args.end() && *(fps + 1) == "60") out.push_back("smooth");
  return out;
}

std::optional<std::string> H3Stages::key(const std::string& stage, const H3Plan& plan) {
  if (stage == "references" || stage == "text encoder") return "prepare";
  // With --base-latents the list has no "draft" entry, so DiT work is shown under "prepare"
  // instead.
  if (stage == "DiT") return has(plan.args, "--base-latents") ? "prepare" : "draft";
  if (stage == "refine") return "upscale";
  if (stage == "decode") return "decode";
  if (stage == "interpolate") return "smooth";
  return std::nullopt;
}

std::optional<std::string> H3Stages::key(const std::string& phase) {
  if (phase == "base") return "draft";
  if (phase == "refine") return "upscale";
  return std::nullopt;
}

}  // namespace server
