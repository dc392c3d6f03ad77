/*
 * Reads what steers an H3 video besides its prompt: references, first and last frames, pinned
 * keyframes and poses. The read functions check linked nodes and fill the draft, while the later
 * steps decide which combinations the workflow accepts and write options and notes. Some options,
 * such as --ref, are written during reading, so the argument order follows the call order in
 * readConditioning. The code relies on width, height, frames and workflow having been set by
 * readModelOptions.
 */
#include <algorithm>

#include "ServerCore/H3PlanDraft.hpp"
#include "ServerCore/PoseWindows.hpp"

namespace server::plan {
namespace {

const std::string kPoseControl = "minimax_h3_fun_controlnet_union_2.0_pruned_int8_convrot.safetensors";
// Pose weights list every latent window of the clip; beyond this the option cannot be written.
constexpr int64_t kMaxPoseFrames = 17 * 100000 + 5;

// The linked node's "image": "pick an image", then "<name> isn't in <input folder>".
std::string imageFile(const H3PlanDraft& draft, const NodeInputs& image) {
  auto name = image.optionalText("image");
  if (!name || !isSafeFileName(*name)) image.fail("pick an image");
  auto path = existingInput(draft.folders, *name);
  if (!path) image.fail(*name + " isn't in " + draft.folders.input);
  return *path;
}

// A frame_idx counted from the start, or from the end when negative.
std::pair<int64_t, int64_t> frameIndex(const H3PlanDraft& draft, const NodeInputs& image) {
  int64_t index = 0;
  if (auto value = image.find("frame_idx")) {
    auto whole = wholeOf(*value);
    if (!whole) image.fail("frame_idx must be a whole number");
    index = *whole;
  }
  const int64_t frames = draft.frames;
  // For a 22-frame clip this accepts 0 to 21 and -22 to -1.
  bool inside = index >= 0 ? index < frames : index >= -frames;
  if (!inside) {
    image.fail("frame_idx " + std::to_string(index) + " is outside the clip's " + std::to_string(frames) +
               " frames (0 to " + std::to_string(frames - 1) + ", or -1 to -" + std::to_string(frames) +
               " from the end)");
  }
  // Returns the index as given and the frame it resolves to. In a 22-frame clip -1 gives {-1, 21}
  // and -22 gives {-22, 0}.
  return {index, index >= 0 ? index : frames + index};
}

// Walks the image slots and then the audio slots, skipping unlinked ones. Each accepted link adds
// its node id to draft.references, including a lipsync audio, so a lipsync track alone already
// counts as a reference when chooseFrameMode picks the path.
void readReferences(H3PlanDraft& draft) {
  struct Kind {
    const char* prefix;
    int count;
    const char* nodeClass;
    const char* file;
    const char* option;
  };
  static const Kind kinds[] = {{"image_", 9, "ReferenceImage", "image", "--ref"},
                               {"audio_", 3, "ReferenceAudio", "audio", "--ref-audio"}};
  for (const auto& kind : kinds) {
    for (int i = 1; i <= kind.count; ++i) {
      auto name = kind.prefix + std::to_string(i);
      auto link = draft.inputs.link(name);
      if (!link) continue;
      auto node = nodeOfClass(draft.graph, link->node, kind.nodeClass);
      if (!node) draft.fail(name + " must come from a " + kind.nodeClass + " node");
      NodeInputs reference(link->node, *node);
      auto file = reference.optionalText(kind.file);
      if (!file || !isSafeFileName(*file)) reference.fail("pick a file");
      auto path = existingInput(draft.folders, *file);
      if (!path) reference.fail(*file + " isn't in " + draft.folders.input);
      draft.references.push_back(link->node);
      // A lipsync track is held back in the draft instead of going out as --ref-audio;
      // writeLipsync writes its options in the last stage. An audio without a mode is treated as
      // an ordinary reference.
      if (std::string(kind.nodeClass) == "ReferenceAudio" && reference.optionalText("mode") == "lipsync") {
        if (draft.lipsync) reference.fail("one lipsync audio per render");
        double start = 0;
        // A missing start, or one that isn't a number, leaves 0, the beginning of the track. Only
        // a negative number is refused.
        if (auto value = reference.find("start")) {
          if (auto number = numberOf(*value)) {
            if (*number < 0) reference.fail("start must be 0 or more seconds");
            start = *number;
          }
        }
        draft.lipsync = H3PlanDraft::Lipsync{link->node, *path, start};
      } else {
        draft.add({kind.option, *path});
      }
    }
  }
}

// The default "match" writes no option.
void readReferenceSizing(H3PlanDraft& draft) {
  auto sizing = draft.inputs.optionalText("ref_image_size").value_or("match");
  if (sizing != "match" && sizing != "max") draft.fail("ref_image_size is match or max");
  bool piH3 = draft.workflow == H3Workflow::piH3;
  if (sizing == "max") {
    if (piH3) draft.fail("pi-h3 sizes references to match the video");
    // Reached by workflows other than pi-h3, since "max" has just been refused for it. That is why
    // the guide check can sit in the else branch and still see each pi-h3 plan that gets past this
    // point.
    draft.add({"--ref-image-size", "max"});
  } else if (piH3 && draft.inputs.link("guide")) {
    draft.fail("pi-h3 takes no guide");
  }
}

void readSocketFrames(H3PlanDraft& draft) {
  // first_frame must be read first. Later code takes the front entry as the first frame and, when
  // there are two, the second as the last frame.
  for (const char* socket : {"first_frame", "last_frame"}) {
    auto link = draft.inputs.link(socket);
    if (!link) continue;
    auto node = nodeOfClass(draft.graph, link->node, "FrameImage");
    if (!node) draft.fail(std::string(socket) + " must come from a FrameImage node");
    NodeInputs frame(link->node, *node);
    draft.socketFrames.push_back({socket, link->node, imageFile(draft, frame)});
  }
}

// Keyframes (GuideImage) and poses (PoseImage) share their checks.
template <typename Entry>
void readPinned(H3PlanDraft& draft, const std::string& prefix, int count, const std::string& nodeClass,
                const std::string& what, const std::string& frameImageMessage, std::vector<Entry>& entries) {
  for (int n = 1; n <= count; ++n) {
    auto name = prefix + std::to_string(n);
    auto link = draft.inputs.link(name);
    if (!link) continue;
    auto node = nodeOfClass(draft.graph, link->node, nodeClass);
    if (!node) draft.fail(name + " must come from a " + nodeClass + " node");
    NodeInputs image(link->node, *node);
    // Checked per linked slot, so other workflows are refused only when a keyframe or pose is
    // really connected.
    if (draft.workflow != H3Workflow::trevikH3 && draft.workflow != H3Workflow::corvaneH3) {
      image.fail(nodeClass + " " + what + " need the trevik-h3 or corvane-h3 workflow");
    }
    // Needs readSocketFrames to have run already. The refusal is charged to the first FrameImage
    // node, not to the keyframe or pose.
    if (!draft.socketFrames.empty()) {
      plan::fail(draft.socketFrames.front().node,
                 "FrameImage makes " + draft.workflowName() + " image to video, which takes no " + nodeClass +
                     frameImageMessage);
    }
    auto path = imageFile(draft, image);
    auto [index, frame] = frameIndex(draft, image);
    // Compares resolved frames, not typed indexes: in a 22-frame clip 21 and -1 collide. Entries
    // holds one kind, so a keyframe and a pose may share a frame.
    for (const auto& other : entries) {
      if (other.frame == frame) {
        image.fail("another " + nodeClass + " (node " + other.node + ") is already at frame " +
                   std::to_string(frame));
      }
    }
    // Pose has no index member, so the four-value form would not compile for it; the branch has to
    // be chosen at compile time.
    if constexpr (std::is_same_v<Entry, H3PlanDraft::Keyframe>) {
      entries.push_back({link->node, path, index, frame});
    } else {
      entries.push_back({link->node, path, frame});
    }
  }
}

// Writes the first and last frame options. A lone last_frame, references and a guide are refused
// before anything is written. With no frames at all it leaves a note and adds no option, which
// happens for pi-h3 and hyperflow-h3-fl2va, as the other callers make sure a frame is there.
void imageToVideo(H3PlanDraft& draft) {
  const std::string name = draft.workflowName();
  if (!draft.socketFrames.empty() && draft.socketFrames.front().socket != "first_frame") {
    draft.fail("last_frame needs a first_frame");
  }
  if (!draft.references.empty()) {
    plan::fail(draft.references.front(), name + " takes no references, only first_frame and last_frame");
  }
  if (draft.inputs.link("guide")) draft.fail(name + " takes no guide");
  if (draft.socketFrames.empty()) {
    draft.note(draft.h3, "no frames: H3 renders from the prompt alone");
    return;
  }
  const std::string size = std::to_string(draft.width) + "x" + std::to_string(draft.height);
  const auto& first = draft.socketFrames.front();
  draft.add({"--i2v-first", first.path});
  draft.note(first.node, "first frame: stretched to " + size + ", the clip's frame 0");
  // The front entry is known to be first_frame by now, so a second entry can only be last_frame.
  if (draft.socketFrames.size() > 1) {
    const auto& last = draft.socketFrames[1];
    draft.add({"--i2v-last", last.path});
    draft.note(last.node, "last frame: cropped to " + size + ", the clip's frame " + std::to_string(draft.frames - 1));
  }
}

// The path for plans without first and last frames. Linked frames are refused here, and the
// prompt-alone note appears only when references, keyframes and poses are all missing.
void referencePath(H3PlanDraft& draft) {
  if (!draft.socketFrames.empty()) {
    const auto& frame = draft.socketFrames.front();
    plan::fail(frame.node, frame.socket + " needs the h3-i2v, hyperflow-h3-fl2va, pi-h3, trevik-h3 or corvane-h3 workflow");
  }
  if (draft.references.empty() && draft.keyframes.empty() && draft.poses.empty()) {
    draft.note(draft.h3, "no references: H3 renders from the prompt alone");
  }
}

void chooseFrameMode(H3PlanDraft& draft) {
  switch (draft.workflow.value()) {
    case H3Workflow::piH3:
      // pi-h3 takes either references or frames. With references it must return before
      // imageToVideo, which refuses them; their options were already written by readReferences.
      if (!draft.references.empty()) {
        if (!draft.socketFrames.empty()) {
          plan::fail(draft.socketFrames.front().node, "pi-h3 takes references or frames, not both");
        }
        return;
      }
      imageToVideo(draft);
      return;
    case H3Workflow::hyperflowH3FL2VA:
      imageToVideo(draft);
      return;
    case H3Workflow::h3I2V:
      // Here a first frame is required. The other image-to-video workflows may go without frames,
      // so this can't move into imageToVideo.
      if (draft.socketFrames.empty() || draft.socketFrames.front().socket != "first_frame") {
        draft.fail("h3-i2v needs a first_frame");
      }
      imageToVideo(draft);
      return;
    case H3Workflow::corvaneH3:
    case H3Workflow::trevikH3:
      // These two workflows support both paths, and a linked frame is what selects image to video.
      // Without one, references, keyframes and poses are open to them.
      if (!draft.socketFrames.empty()) {
        imageToVideo(draft);
      } else {
        referencePath(draft);
      }
      return;
    default:
      referencePath(draft);
  }
}

void writeKeyframes(H3PlanDraft& draft) {
  for (const auto& keyframe : draft.keyframes) {
    // The worker gets the index as typed, such as path@-1, while the note shows the resolved
    // frame, such as 21 in a 22-frame clip.
    draft.add({"--keyframe", keyframe.path + "@" + std::to_string(keyframe.index)});
    draft.note(keyframe.node, "keyframe: cropped to cover " + std::to_string(draft.width) + "x" +
                                  std::to_string(draft.height) + ", held at the clip's frame " +
                                  std::to_string(keyframe.frame));
  }
}

// Does nothing without poses, so the control file and pose_strength are checked only when a pose
// is linked.
void writePoses(H3PlanDraft& draft) {
  if (draft.poses.empty()) return;
  const auto& first = draft.poses.front();
  if (!draft.folders.models) plan::fail(first.node, "PoseImage needs the models directory");
  auto patch = *draft.folders.modelPatchPath(kPoseControl);
  if (!exists(patch)) plan::fail(first.node, "PoseImage needs " + kPoseControl + " (see Models)");
  double strength = 1;
  if (auto value = draft.inputs.find("pose_strength")) {
    auto number = numberOf(*value);
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!number || !(*number > 0 && *number <= 10)) draft.fail("pose_strength must be above 0, at most 10");
    strength = *number;
  }
  if (draft.frames > kMaxPoseFrames) {
    plan::fail(first.node, "PoseImage poses need a clip of at most " + std::to_string(kMaxPoseFrames) + " frames");
  }
  std::vector<int64_t> frames;
  for (const auto& pose : draft.poses) frames.push_back(pose.frame);
  // One weights option covers the entire clip and all poses together. The frames arrive in
  // ascending order because readConditioning has sorted the poses.
  draft.add({"--control", patch, "--pose-weights", PoseWindows::flag(PoseWindows::weights(draft.frames, frames))});
  // Left out at the default strength of 1.
  if (strength != 1) draft.add({"--pose-strength", decimal(strength)});
  // Unlike a keyframe, a pose is sent with its resolved frame. The seconds assume 24 frames per
  // second, so frame 36 reads as 1.5 s.
  for (const auto& pose : draft.poses) {
    draft.add({"--pose", pose.path + "@" + std::to_string(pose.frame)});
    draft.note(pose.node, "pose: fitted inside " + std::to_string(draft.width) + "x" + std::to_string(draft.height) +
                              ", acts around the clip's frame " + std::to_string(pose.frame) + " (" +
                              oneDecimal(pose.frame / 24.0) + " s)");
  }
}

}  // namespace

// The order matters: references and socket frames must be known before pinned images are checked,
// and the frame mode is settled before keyframe and pose options are written.
void readConditioning(H3PlanDraft& draft) {
  readReferences(draft);
  readReferenceSizing(draft);
  readSocketFrames(draft);
  readPinned(draft, "keyframe_", 2, "GuideImage", "keyframes", "; pin frames with GuideImage alone", draft.keyframes);
  readPinned(draft, "pose_", 5, "PoseImage", "poses", "", draft.poses);
  // Orders poses by resolved frame whatever slot they came from. Keyframes stay in slot order.
  std::stable_sort(draft.poses.begin(), draft.poses.end(),
                   [](const auto& a, const auto& b) { return a.frame < b.frame; });
  chooseFrameMode(draft);
  writeKeyframes(draft);
  writePoses(draft);
}

}  // namespace server::plan
