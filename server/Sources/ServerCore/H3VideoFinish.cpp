/*
 * Completes a video plan from the filled draft. It writes lipsync, refine and 60 fps options,
 * reads the guide, then moves the collected values into an H3Plan. The guide adds no arguments; it
 * travels as its own field of the plan.
 */
#include <algorithm>

#include "ServerCore/H3PlanDraft.hpp"

namespace server::plan {
namespace {

void writeLipsync(H3PlanDraft& draft) {
  if (!draft.lipsync) return;
  const auto& lipsync = *draft.lipsync;
  draft.add({"--lipsync", lipsync.path, "--lipsync-start", decimal(lipsync.start)});
  // With a start of 2 and a 124-frame clip the note reads 2.0-7.2 s, since 124 / 24 is about 5.17.
  draft.note(lipsync.node, "lipsync: " + oneDecimal(lipsync.start) + "-" +
                               oneDecimal(lipsync.start + draft.frames / 24.0) +
                               " s of the track is <Audio 1>, guided from frame 0; the mp4 carries it unchanged");
  // Finds the --ref-audio options that readReferences wrote. The lipsync track takes <Audio 1>, so
  // the others count from 2.
  if (std::find(draft.args.begin(), draft.args.end(), "--ref-audio") != draft.args.end()) {
    draft.note(draft.h3, "timbre audio refs follow the lipsync track: <Audio 2>, ...");
  }
}

std::optional<H3Plan::Guide> readGuide(H3PlanDraft& draft) {
  auto link = draft.inputs.link("guide");
  if (!link) return std::nullopt;
  auto node = nodeOfClass(draft.graph, link->node, "GuideVideo");
  if (!node) draft.fail("guide must come from a GuideVideo node");
  NodeInputs guide(link->node, *node);
  auto video = guide.optionalText("video");
  if (!video || !isSafeFileName(*video)) guide.fail("pick a video");
  auto path = existingInput(draft.folders, *video);
  if (!path) guide.fail(*video + " isn't in " + draft.folders.input);
  int64_t frames = 5;
  // A missing or unreadable frame count falls back to 5 instead of being refused.
  if (auto value = guide.find("frames")) frames = wholeOf(*value).value_or(5);
  // 22 passes because 22 - 5 is 17; 20 leaves 15 and is refused. A single frame is the one
  // exception to the pattern.
  if (frames != 1 && (frames < 5 || (frames - 5) % 17 != 0)) guide.fail("frames must be 1 or 17k + 5 (5, 22, 39, ...)");
  if (frames >= draft.frames) {
    guide.fail("a " + std::to_string(frames) + "-frame guide leaves nothing to render in " +
               std::to_string(draft.frames) + " frames");
  }
  bool audio = true;
  // Audio counts as on unless it is explicitly off, so a guide next to a lipsync track needs audio
  // set to false.
  if (auto value = guide.find("audio")) audio = boolOf(*value).value_or(true);
  if (audio && draft.lipsync) {
    guide.fail("a lipsync audio and a guide's audio both anchor sound at frame 0; turn one off");
  }
  draft.note(link->node, "guide: " + *video + "'s last " + std::to_string(frames) + " frame(s)" +
                             (audio ? " and their audio" : "") + " open the render");
  return H3Plan::Guide{link->node, *path, frames, audio};
}

bool readRefine(H3PlanDraft& draft) {
  auto input = draft.inputs.find("refine");
  // A missing value, or one that isn't a boolean, means no refine, and the refine sizes are then
  // not even checked.
  if (!input || boolOf(*input) != true) return false;
  auto width = draft.size("refine_width", true);
  auto height = draft.size("refine_height", true);
  if ((width == 0) != (height == 0)) draft.fail("set both refine sizes, or leave both at 0 for twice the size");
  draft.add({"--refine"});
  if (draft.workflow == H3Workflow::piH3) draft.add({"--refine-mode", "plain"});
  // With both sizes at 0 no size options are written, which stands for twice the size.
  if (width != 0) draft.add({"--refine-width", std::to_string(width), "--refine-height", std::to_string(height)});
  return true;
}

}  // namespace

H3Plan finishPlan(H3PlanDraft& draft) {
  writeLipsync(draft);
  auto guide = readGuide(draft);
  bool refine = readRefine(draft);
  auto fps = draft.inputs.find("fps_60");
  if (fps && boolOf(*fps) == true) draft.add({"--fps", "60"});

  // The draft's lists are moved out below, so all options and notes must be written before this
  // point and the draft must not be used for another plan.
  H3Plan plan;
  plan.command = "h3";
  plan.args = std::move(draft.args);
  plan.notes = std::move(draft.notes);
  plan.outputs = outputsFor(draft.outputs, refine ? "refined" : "", "video");
  plan.refine = refine;
  plan.h3 = draft.h3;
  plan.references = std::move(draft.references);
  plan.guide = std::move(guide);
  return plan;
}

}  // namespace server::plan
