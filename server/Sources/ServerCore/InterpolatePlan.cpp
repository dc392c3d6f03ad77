/*
 * Turns a graph with one InterpolateVideo node into a worker job, checking the video, the frame
 * rate and the model file in that order before filling the plan.
 */
#include "ServerCore/InterpolatePlan.hpp"

namespace server {

H3Plan InterpolatePlan::make(const plan::Graph& graph, const Folders& folders) {
  auto model = plan::findModelNode(graph, {"SaveVideo", "video", {"InterpolateVideo"},
                                           "Prompt has no outputs (add a Video node)",
                                           "video must come from an InterpolateVideo node",
                                           "velmora runs one InterpolateVideo node per prompt"});
  plan::NodeInputs inputs(model.id, *model.node);
  auto video = inputs.optionalText("video");
  // The name check comes before the lookup, so only a name that passes isSafeFileName is ever
  // resolved against the input folder.
  if (!video || !plan::isSafeFileName(*video)) inputs.fail("pick a video");
  auto path = plan::existingInput(folders, *video);
  if (!path) inputs.fail(*video + " isn't in " + folders.input);
  // A missing fps and one that is not whole both end as nullopt and share the range message with 0
  // and 241.
  auto fps = inputs.find("fps") ? plan::wholeOf(*inputs.find("fps")) : std::nullopt;
  if (!fps || *fps < 1 || *fps > 240) inputs.fail("fps must be 1 to 240");
  if (folders.models && !plan::exists(*folders.models + "/" + file)) {
    inputs.fail("FILM needs " + file + " in the models folder");
  }
  H3Plan plan;
  plan.command = "interpolate";
  plan.args = {"--in", *path, "--fps", std::to_string(*fps)};
  plan.outputs = plan::outputsFor(model.saves, "", "video");
  plan.h3 = model.id;
  return plan;
}

}  // namespace server
