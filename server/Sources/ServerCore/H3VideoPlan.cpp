/*
 * Plans an H3 video job in three stages that share one draft: model options, conditioning, finish.
 * The first stage, found here, checks prompt, size, length and seed, settles the workflow, and
 * then picks the model files, LoRAs and sampling options that go with it. Later stages read the
 * size, frame count and workflow from the draft, so the stages can't be reordered. A failed check
 * ends planning at once, with the message charged to the node concerned.
 */
#include "ServerCore/H3VideoPlan.hpp"

#include <cstdio>

#include "ServerCore/CheckpointLookup.hpp"
#include "ServerCore/H3PlanDraft.hpp"
#include "ServerCore/NumericOrder.hpp"

namespace server {
namespace plan {
namespace {

const std::string kNvfp4TextEncoder = "qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors";
const std::string kInt8TextEncoder = "qwen3vl_32b_minimax_h3_int8_convrot.safetensors";

// When a workflow input is present it decides alone, and an unknown name is refused. The "lane"
// input is consulted only in its absence.
H3Workflow readWorkflow(const H3PlanDraft& draft) {
  if (draft.inputs.find("workflow")) {
    auto name = textOf(draft.inputs.value("workflow")).value_or("");
    auto workflow = H3Workflow::fromRawValue(name);
    if (!workflow) draft.fail("workflow " + name + ": pick " + H3Workflow::choiceList());
    return *workflow;
  }
  return H3Workflow::legacy(draft.inputs.optionalText("lane"));
}

void readDiT(H3PlanDraft& draft, const std::string& checkpoint) {
  const auto& models = draft.folders.models;
  const std::string name = draft.workflowName();
  // Only corvane-h3 on an automatic checkpoint can be planned without a models directory; it then
  // gets no --unet.
  if (!models) {
    if (draft.workflow == H3Workflow::corvaneH3 && checkpoint == "auto") return;
    draft.fail((checkpoint == "auto" ? name : std::string("checkpoint")) + " needs the models directory");
  }
  if (checkpoint == "auto") {
    auto candidates = draft.workflow.dits();
    // References make pi-h3 choose from a different list of model files. The links are checked on
    // the node directly because readReferences has not run yet.
    if (draft.workflow == H3Workflow::piH3 && H3Workflow::hasLinkedReferences(draft.inputs.node())) {
      candidates = H3Workflow::piH3RefDits();
    }
    auto dit = H3Workflow::findDiT(candidates, models);
    if (!dit) draft.fail(name + " needs " + (candidates.empty() ? "" : candidates.front()) + " (see Models)");
    draft.add({"--unet", *draft.folders.ditPath(*dit)});
  } else {
    requireCheckpoint(draft.inputs, *models, checkpoint);
    draft.add({"--unet", *models + "/" + checkpoint});
  }
  // Some workflows need this extra file besides the main model, whether that came from "auto" or
  // from a named checkpoint.
  if (auto pdd = draft.workflow.pdd()) {
    auto path = *draft.folders.pddPath(*pdd);
    if (!exists(path)) draft.fail(name + " needs " + *pdd + " (see Models)");
    draft.add({"--pdd", path});
  }
}

// An H3Nvfp4TextEncoder node anywhere in the graph forces the nvfp4 file, which must then exist.
// Otherwise int8 is preferred and nvfp4 is the fallback. If neither file is there, no --clip is
// written and planning goes on.
void readTextEncoder(H3PlanDraft& draft) {
  if (!draft.folders.models) return;
  auto nvfp4 = *draft.folders.textEncoderPath(kNvfp4TextEncoder);
  std::optional<std::string> nvfp4Node;
  for (const auto& [id, node] : draft.graph) {
    // Keeps the id that numeric sorts first, so with several such nodes the one blamed for a
    // missing file doesn't depend on the graph's iteration order.
    if (node.classType == "H3Nvfp4TextEncoder" && (!nvfp4Node || numeric(id, *nvfp4Node))) nvfp4Node = id;
  }
  if (nvfp4Node) {
    if (!exists(nvfp4)) plan::fail(*nvfp4Node, "needs " + kNvfp4TextEncoder + " (see Models)");
    draft.add({"--clip", nvfp4});
    return;
  }
  auto int8 = *draft.folders.textEncoderPath(kInt8TextEncoder);
  if (exists(int8)) {
    draft.add({"--clip", int8});
  } else if (exists(nvfp4)) {
    draft.add({"--clip", nvfp4});
  }
}

// lora_1 to lora_4; returns whether any was added.
bool readLoras(H3PlanDraft& draft) {
  bool any = false;
  for (int i = 1; i <= 4; ++i) {
    auto name = "lora_" + std::to_string(i);
    auto link = draft.inputs.link(name);
    if (!link) continue;
    auto node = nodeOfClass(draft.graph, link->node, "LoRA");
    if (!node) draft.fail(name + " must come from a LoRA node");
    NodeInputs lora(link->node, *node);
    auto file = lora.optionalText("lora");
    if (!file || !isSafeFileName(*file)) lora.fail("pick a LoRA");
    auto path = draft.folders.loraPath(*file);
    if (!path || !exists(*path)) lora.fail(*file + " isn't in the loras folder");
    // A missing strength means 1, but one that is present and not a number is refused, not
    // replaced by the default.
    double strength = 1.0;
    if (auto value = lora.find("strength")) {
      auto number = numberOf(*value);
      if (!number) lora.fail("strength must be a number");
      strength = *number;
    }
    draft.add({"--lora", *path + ":" + decimal(strength)});
    any = true;
  }
  return any;
}

void readSampling(H3PlanDraft& draft, bool hasLora) {
  const std::string name = draft.workflowName();
  switch (draft.workflow.value()) {
    case H3Workflow::pikaH3:
      // pika-h3 differs from trevik-h3 here only in needing a LoRA; the check accepts one on any
      // of the four slots. It then shares the sampler and sigmas below.
      if (!hasLora) draft.fail("pika-h3 needs Pika's LoRA on lora_1");
      [[fallthrough]];
    case H3Workflow::trevikH3:
      draft.add({"--sampler", "lcm", "--sigmas", H3Workflow::pikaSigmas});
      break;
    case H3Workflow::prismH3:
      draft.add({"--sigmas", H3Workflow::prismSigmas});
      break;
    case H3Workflow::piH3: {
      auto steps = draft.inputs.whole("steps");
      auto adapter = H3Workflow::piH3Adapter(steps);
      if (!adapter) draft.fail("pi-h3 runs 2 or 4 steps");
      auto path = *draft.folders.loraPath(*adapter);
      if (!exists(path)) {
        // Shows just the file name: "a/b.safetensors" becomes "b.safetensors". Without a slash
        // rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
        draft.fail("pi-h3 needs " + adapter->substr(adapter->rfind('/') + 1) + " (see Models)");
      }
      draft.add({"--adapter", path, "--scheduler", "piflow", "--steps", std::to_string(steps), "--dwd", "on",
                 "--vsa-start", "0"});
      break;
    }
    case H3Workflow::hyperflowH3:
    case H3Workflow::hyperflowH3FL2VA: {
      auto steps = draft.inputs.whole("steps");
      const auto& table = H3Workflow::hyperflowSigmas();
      // The step count is compared before the cast to int. A huge value such as 2^32 + 6 could
      // otherwise narrow to 6 and be accepted.
      auto found = steps == 6 || steps == 8 ? table.find(static_cast<int>(steps)) : table.end();
      if (found == table.end()) draft.fail(name + " runs 6 or 8 steps");
      draft.add({"--sigmas", found->second});
      break;
    }
    case H3Workflow::h3Tiny: {
      auto sigmas = H3Workflow::h3TinySigmas(draft.inputs.whole("steps"));
      if (!sigmas) draft.fail("h3-tiny runs 4 to 8 steps");
      draft.add({"--sigmas", *sigmas});
      break;
    }
    // The remaining workflows add no sampling options here; corvane-h3 already got its --steps in
    // readModelOptions.
    default:
      break;
  }
}

}  // namespace

std::string oneDecimal(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

// Returns the value only when it is usable, since fail doesn't return. For 1000 the suggestion is
// 1024, and for zero or a negative value it is 32.
int64_t H3PlanDraft::size(const std::string& name, bool allowZero) const {
  auto value = inputs.whole(name);
  if ((value > 0 && value % 32 == 0) || (allowZero && value == 0)) return value;
  // Rounded up in unsigned arithmetic: the largest whole input rounds up to 2^63.
  uint64_t suggestion = value < 1 ? 32 : (static_cast<uint64_t>(value) + 31) / 32 * 32;
  fail(name + " " + std::to_string(value) + ": velmora needs a multiple of 32 (try " + std::to_string(suggestion) +
       ")");
}

void readModelOptions(H3PlanDraft& draft) {
  auto prompt = textOf(draft.inputs.value("prompt"));
  if (!prompt || isBlank(*prompt)) draft.fail("prompt is empty");
  draft.width = draft.size("width", false);
  draft.height = draft.size("height", false);
  auto length = draft.inputs.whole("length");
  if (length < 5) draft.fail("length must be at least 5 frames");
  // The rounded count is what later stages use for frame indexes, guide length and times. A length
  // of 100 becomes 107 and the note gives 4.5 s.
  draft.frames = H3VideoPlan::frames(length);
  if (draft.frames != length) {
    draft.note(draft.h3, "H3 renders 17k + 5 frames: " + std::to_string(length) + " rounds up to " +
                             std::to_string(draft.frames) + " (" + oneDecimal(draft.frames / 24.0) + " s)");
  }
  // Must come before the steps, checkpoint and sampling checks below, which all depend on the
  // workflow.
  draft.workflow = readWorkflow(draft);
  auto seed = draft.inputs.whole("seed");
  if (seed < 0) draft.fail("seed must be 0 or more");
  // --length carries the length as typed, not the rounded draft.frames.
  draft.add({"--prompt", *prompt, "--width", std::to_string(draft.width), "--height", std::to_string(draft.height),
             "--length", std::to_string(length), "--seed", std::to_string(seed)});
  if (draft.workflow == H3Workflow::corvaneH3) {
    auto steps = draft.inputs.whole("steps");
    if (steps < 1) draft.fail("steps must be at least 1");
    draft.add({"--steps", std::to_string(steps)});
  }
  auto checkpoint = draft.inputs.optionalText("checkpoint").value_or("auto");
  // prism-h3 has no automatic choice and pi-h3 allows nothing else. Both are settled here so that
  // readDiT doesn't have to handle them.
  if (draft.workflow == H3Workflow::prismH3 && checkpoint == "auto") {
    draft.fail("prism-h3 needs a checkpoint from the models folder");
  }
  if (draft.workflow == H3Workflow::piH3 && checkpoint != "auto") {
    draft.fail("pi-h3 runs its adapters on the stock fl2va tower: leave checkpoint on auto");
  }
  readDiT(draft, checkpoint);
  readTextEncoder(draft);
  bool hasLora = readLoras(draft);
  readSampling(draft, hasLora);
}

}  // namespace plan

// Rounds up to the next 17k + 5, with 5 as the smallest result, also for zero and negative input.
// For 100 the rest is 95 % 17 = 10, so 7 is added to give 107.
int64_t H3VideoPlan::frames(int64_t n) {
  if (n < 5) return 5;
  int64_t rest = (n - 5) % 17;
  if (rest == 0) return n;
  // Saturates rather than overflows for lengths within 17 of the largest integer.
  int64_t step = 17 - rest;
  return n > INT64_MAX - step ? INT64_MAX : n + step;
}

// The draft keeps references to graph and folders, so both must outlive it; here it ends with the
// call.
H3Plan H3VideoPlan::make(const plan::Graph& graph, const Folders& folders) {
  plan::H3PlanDraft draft(graph, folders,
                          plan::findModelNode(graph, {"SaveVideo", "video", {"H3"},
                                                      "Prompt has no outputs (add a Video node)",
                                                      "video must come from an H3 node",
                                                      "velmora runs one H3 node per prompt"}));
  plan::readModelOptions(draft);
  plan::readConditioning(draft);
  return plan::finishPlan(draft);
}

}  // namespace server
