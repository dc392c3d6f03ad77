// h3-forward on dumps our own stages wrote from tiny towers: a posed clip with a keyframe, the
// PDD bank and two traced blocks, and a minimal dump of a time-embedder tower with its adaLN rows.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>

#include "Fixtures/ErrorText.hpp"
#include "Fixtures/Model/ImageFixtures.hpp"
#include "Fixtures/Model/TinyH3Control.hpp"
#include "Fixtures/Model/TinyH3PDD.hpp"
#include "Fixtures/Model/TinyH3Transformer.hpp"
#include "Fixtures/Model/TinyH3VideoVAE.hpp"
#include "H3/H3Control.hpp"
#include "H3/H3Noise.hpp"
#include "H3/H3PDD.hpp"
#include "H3/H3References.hpp"
#include "H3/H3Transformer.hpp"
#include "H3/H3VideoEncoder.hpp"
#include "VelmoraCore/LoRAFile.hpp"
#include "VelmoraCore/LoRALinear.hpp"
#include "velmora/H3/H3RenderLoRAs.hpp"
#include "velmora/H3/H3RenderPoses.hpp"
#include "velmora/Ideogram4/Ideogram4Parity.hpp"
#include "velmora/Ideogram4Fixture.hpp"
#include "velmora/ParityRun.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/RenderSuite.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Arrays = std::map<std::string, at::Tensor>;

// A table tower of two blocks with its control patch, video encoder, PDD file and PDD reference
// folder; and a tower with a time embedder and factored adaLN.
struct InstalledForward : test::InstalledProgram {
  fixtures::TinyH3Transformer tower;
  fs::path pdd = dir / "pdd.safetensors";
  InstalledForward() {
    for (const char* folder : {"diffusion_models/h3", "vae", "model_patches"}) fs::create_directories(models / folder);
    // These sizes must be set before the writes below and match the channel counts of the tensors
    // in the dumps: 24 for video and 32 for audio.
    tower.latents = 24;
    tower.audioLatents = 32;
    tower.mainBlocks = 2;
    tower.write(models / "diffusion_models/h3/tiny.safetensors");
    // A copy, so both towers share their sizes and differ only in the time embedder and the adaLN
    // form.
    fixtures::TinyH3Transformer plain = tower;
    plain.time = fixtures::TinyH3Transformer::Time::plain;
    plain.factoredAdaln = true;
    plain.write(models / "diffusion_models/h3/plain.safetensors");
    fixtures::TinyH3VideoVAE vae;
    vae.encoder = true;
    vae.write(models / "vae/tiny_vae.safetensors");
    fixtures::TinyH3Control control;
    control.places = "[0, 1]";
    control.write(models / "model_patches/tiny_control.safetensors");
    // The PDD file and its references are both derived from `tower`, so they have to be written
    // after its sizes are set.
    fixtures::TinyH3PDD{tower}.write(pdd);
    fixtures::writeH3PDDReferences(resources / "h3_pdd", tower);
  }
  // Takes the name without the `h3/` folder, whereas the `unet` entry in run.json includes it.
  std::string model(const std::string& name) const { return (models / "diffusion_models/h3" / name).string(); }
};

void writeRun(const fs::path& dump, const json& run) { std::ofstream(dump / "run.json") << run.dump(); }

// The control run the posed dump was made with: two pose pictures at frames -2 and 0 of a clip
// of 7 latent frames (22 frames), encoded by our encoder at 32 x 32.
at::Tensor poseLatent(const InstalledForward& installed, const fs::path& dump) {
  // Leaves both pictures in the dump folder as well, because run.json names them by path and the
  // command loads and encodes them itself.
  fixtures::writeBytes(dump / "a.png", fixtures::encodePNG(fixtures::testPicture(32, 32)));
  // A different shape from the first, so the fit to 32 x 32 has work to do and takes part in the
  // comparison.
  fixtures::writeBytes(dump / "b.png", fixtures::encodePNG(fixtures::testPicture(24, 40)));
  const at::Tensor a = h3::H3References::poseFrame(core::RGBImage::load((dump / "a.png").string()), 32, 32);
  const at::Tensor b = h3::H3References::poseFrame(core::RGBImage::load((dump / "b.png").string()), 32, 32);
  std::vector<at::Tensor> video;
  // Each index points into the list {0, 20}: 0 selects `b`, the pose at frame 0, and 1 selects
  // `a`, given as frame -2, which is 22 - 2 = 20.
  for (size_t p : H3Render::nearestPoses({0, 20}, 22)) video.push_back(p == 0 ? b : a);
  return h3::H3VideoEncoder((installed.models / "vae/tiny_vae.safetensors").string(), at::kHalf).encode(at::stack(video));
}

// A posed clip of 7 latent frames with one keyframe and the PDD bank, call 0 traced at blocks 0
// and 1, the rebase of the bank's block-0 adaLN factors.
struct PosedDump {
  using Installed = InstalledForward;
  static void write(const Installed& installed, const fs::path& dump) {
    fs::create_directories(dump);
    // Also written to run.json. The reference rows below depend on it, so the command can rebuild
    // them only from the same seed.
    const uint64_t seed = 4;
    const at::Tensor context = fixtures::randomTensor({1, 5, 24}, at::kFloat, 3);
    const std::vector<int> tags{1, 1, 0, 1, 1};
    const at::Tensor keyframe = fixtures::randomTensor({1, 24, 1, 2, 2}, at::kFloat, 8);
    test::saveArrays(dump / "cond.safetensors",
                     {{"context", context}, {"token_tags", at::tensor(tags, at::kInt)}, {"kf0_latent", keyframe}});
    const at::Tensor refRows = *h3::H3Noise::refVideoRows({keyframe}, seed, 0.999);
    test::saveArrays(dump / "cond_rows.safetensors", {{"video", refRows}});

    h3::H3Transformer dit(installed.model("tiny.safetensors"), core::Int8Storage::resident);
    // The file is read against this tower's LoRA targets, so the tower has to be loaded first.
    const core::LoRAFile file(installed.pdd.string(), 1.0f, dit.loraTargets());
    // Must come before the layer is read below and before the forward, since both need the bank
    // attached.
    H3Render::attachPDD(std::make_shared<h3::H3PDD>(file, std::nullopt, 1.0f), file, dit, "error",
                        [](const std::string&) {}, (installed.resources / "h3_pdd").string());
    const auto adaln = std::dynamic_pointer_cast<core::LoRALinear>(dit.loraLayer("blocks.0.adaln_proj.linear"));
    const auto& group = adaln->groups().at(0);
    test::saveArrays(dump / "pdd_rebase.safetensors",
                     {{"diffusion_model.blocks.0.adaln_proj.linear.diff", at::matmul(group.b.to(at::kFloat), group.a.to(at::kFloat))},
                      {"diffusion_model.blocks.0.adaln_proj.linear.diff_b", *group.bias}});

    const at::Tensor latent = poseLatent(installed, dump);
    // One weight for each of the 7 latent frames. Five are nonzero and two are zero, which gives
    // the report its separate lines for video rows with and without weight.
    const std::vector<float> weights{1, 0.5, 0, 1, 0, 1, 1};
    auto control = std::make_shared<const h3::H3Control>((installed.models / "model_patches/tiny_control.safetensors").string(),
                                                         dit, core::Int8Storage::resident);
    // The strength 0.8 has to equal `pose_strength` in run.json, and the control has to be in
    // place before the forward for its skip to be traced.
    dit.control = h3::H3Transformer::ControlRun{control, h3::H3Control::rows(latent), weights, 0.8f};
    const std::vector<float> sigmas{1.0f, 0.6f, 0.25f, 0.0f};
    dit.runningSigmas = sigmas;

    // The sequence has 5 text rows, 1 keyframe row, 2 x 8 = 16 audio rows and 7 video rows, 29 in
    // all. A 2 x 2 latent frame makes a single row, and the 8 in the last argument is the
    // keyframe's `frame_index` in run.json.
    const h3::H3Layout layout(5, 7, 2, 2, 8, {}, {{8, 1, 0}});
    // The refined text, not the raw context, goes into the call file, while the raw context goes
    // into cond.safetensors. The command refines the latter itself and compares the two.
    const at::Tensor text = dit.refineText(context[0]);
    const h3::H3Transformer::Conditioning conditioning{text, tags, refRows, std::nullopt};
    const at::Tensor video = fixtures::randomTensor({1, 24, 7, 2, 2}, at::kFloat, 5);
    const at::Tensor audio = fixtures::randomTensor({1, 32, 2, 8}, at::kFloat, 6);
    h3::H3Transformer::Trace trace({0, 1});
    // The sigma 0.6 is stored as timestep 600 and must be one of `sigmas`; the audio scale 0.9
    // reaches the command through the call's entry in run.json.
    const auto [v, a] = dit(video, audio, 0.6f, 0.9f, conditioning, layout, 12, 3, false, &trace);
    test::saveArrays(dump / "call00.safetensors", {{"context", text.unsqueeze(0)}, {"x_video", video}, {"x_audio", audio},
                                                   {"timestep", at::full({1}, 600.0f)}, {"out_video", v}, {"out_audio", a}});
    // One row of three coordinates for each place in the sequence, 29 x 3 here, stored in single
    // precision.
    const at::Tensor positions = at::tensor(layout.positions, at::kDouble).to(at::kFloat).reshape({layout.seqLen, 3});
    test::saveArrays(dump / "blocks.safetensors",
                     {{"position_ids", positions}, {"block0_in", *trace.blockIn}, {"block0_out", trace.blockOuts.at(0)},
                      {"block1_out", trace.blockOuts.at(1)}, {"block_out", at::zeros({1})}, {"control_latent", latent},
                      {"control_weights", at::tensor(weights)}, {"control_skip", *trace.controlSkip}});
    // These values repeat the ones used for the forward above. A change to the seed, strength,
    // audio scale, keyframe place or sigmas in one spot only would make the comparison fail.
    writeRun(dump, {{"args", {{"unet", "h3/tiny.safetensors"}, {"seed", seed}, {"vae", "tiny_vae.safetensors"},
                              {"control", "tiny_control.safetensors"}, {"pose_strength", 0.8}}},
                    {"ref_blocks", json::array()},
                    {"keyframe", {{{"frame_index", 8}, {"latent_shape", {1, 24, 1, 2, 2}}}}},
                    {"poses", {{{"frame", -2}, {"path", (dump / "a.png").string()}}, {{"frame", 0}, {"path", (dump / "b.png").string()}}}},
                    {"calls", {{{"audio_scale", 0.9}}}},
                    {"sigmas", sigmas}});
  }
};
using H3ForwardPosed = test::DumpSuite<PosedDump>;

// Standard output with times, memory and PDD's own lines masked, every agreeing report line as
// "<name>: agrees" and equal nonzero skip peaks as "ours =, ComfyUI =".
std::vector<std::string> masked(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("  pdd: ")) continue;
    // Only a line whose printed cosine is exactly 1.000000 is shortened; its error figure is
    // dropped, as it can vary between machines. Any other line keeps its numbers, so it fails the
    // match with its values visible.
    line = std::regex_replace(line, std::regex(R"(: rel max err \S+, cosine 1\.000000$)"), ": agrees");
    line = std::regex_replace(line, std::regex(R"(\d+\.\d+s\b)"), "#s");
    line = std::regex_replace(line, std::regex(R"(\d+\.\d GB)"), "# GB");
    line = std::regex_replace(line, std::regex(R"(max\|ref\| \d+)"), "max|ref| #");
    // The back reference demands the same printed number on both sides. The lookahead leaves a
    // plain 0 as it is, so `ours 0.52, ComfyUI 0.52` becomes `ours =, ComfyUI =` while `ours 0,
    // ComfyUI 0` stays, and a peak that should be zero is told apart from one that should not.
    line = std::regex_replace(line, std::regex(R"(ours (?!0(?:,|$))(\S+), ComfyUI \1(,|$))"), "ours =, ComfyUI =$2");
    lines.push_back(line);
  }
  return lines;
}

void expectLines(const std::string& out, const std::vector<std::string>& expected) {
  const std::vector<std::string> got = masked(out);
  // Runs to the longer of the two lists and fills the shorter with `(none)`, so a missing or an
  // extra line fails at its own place instead of reading past the end.
  for (size_t i = 0; i < std::max(got.size(), expected.size()); ++i)
    EXPECT_EQ(i < got.size() ? got[i] : "(none)", i < expected.size() ? expected[i] : "(none)") << "line " << i << "\n" << out;
}

TEST_F(H3ForwardPosed, EveryStageOfTheCallAgreesWithOurOwnForward) {
  const fs::path saved = installed->dir / "ours.safetensors";
  // Naming the dump again with `--blocks` adds the comparison of the block 0 input, which is left
  // out without that flag.
  const std::string out = run({"h3-forward", "--dump", dump.string(), "--blocks", dump.string(), "--pdd",
                               installed->pdd.string(), "--save", saved.string()});
  // Block 49 is reported missing because the tower has two blocks. Pose frame -2 appears as 20,
  // its place in a clip of 22 frames, and the poses are listed in order of frame.
  expectLines(out, {"layout: seq 29, segments [\"text:5\", \"cond:1\", \"audio:16\", \"video:7\"]",
                    "  positions max abs err 0",
                    "  rebase blocks.0.adaln_proj.linear: weight rel 0, bias rel 0",
                    "  rebase blocks.49.adaln_proj.linear: missing",
                    "loaded DiT in #s (storage resident), active # GB",
                    "  refined text: agrees",
                    "  keyframe rows: agrees",
                    "  control latent (our fit and encode): agrees",
                    "control: 2 blocks after tower blocks [0, 1], poses at frames [0, 20], weights [1.0, 0.5, 0.0, 1.0, 0.0, 1.0, 1.0]",
                    "forward #s (sigma 0.6000, audio scale 0.9000), peak # GB",
                    "  block0 in: agrees",
                    "    text: agrees",
                    "    cond: agrees",
                    "    audio: agrees",
                    "    video: agrees",
                    "  control skip (block 0): agrees",
                    "    text rows: max |skip| ours =, ComfyUI =, cosine 1.000000",
                    "    cond rows: max |skip| ours 0, ComfyUI 0",
                    "    audio rows: max |skip| ours 0, ComfyUI 0",
                    "    video rows with weight (5 latent frames): max |skip| ours =, ComfyUI =, cosine 1.000000",
                    "    video rows without weight (2 latent frames): max |skip| ours 0, ComfyUI 0",
                    "  block0  cos 1.000000 | text 1.00000 cond 1.00000 audio 1.00000 video 1.00000 | max|ref| #",
                    "  block1  cos 1.000000 | text 1.00000 cond 1.00000 audio 1.00000 video 1.00000 | max|ref| #",
                    "saved 10 tensors to " + saved.string(),
                    "  out video: agrees",
                    "  out audio: agrees"});
  // The keys below are the ten tensors that the report says were saved.
  const Arrays ours = Ideogram4Parity::readArrays(saved.string());
  for (const char* key : {"out_video", "out_audio", "block0_out", "block1_out", "block0_in", "time_emb_silu",
                          "block0_linear_2", "final_linear", "t", "r"})
    EXPECT_TRUE(ours.count(key)) << key;
}

TEST_F(H3ForwardPosed, AnEditedCopyShowsEveryDifference) {
  // Works on a copy, so the shared dump stays intact for the other tests. The first function edits
  // run.json and the second edits the files.
  const fs::path other = edited("other", [](json&) {}, [](const fs::path& d) {
    auto blocks = Ideogram4Parity::readArrays((d / "blocks.safetensors").string());
    // Moving each position by 1 gives exactly the maximum error of 1 expected below.
    blocks["position_ids"] = blocks["position_ids"] + 1;
    // A negated tensor has cosine -1 with the original in each segment. Block 0 is left alone, so
    // the difference belongs to block 1.
    blocks["block1_out"] = -blocks["block1_out"];
    test::saveArrays(d / "blocks.safetensors", blocks);
    auto call = Ideogram4Parity::readArrays((d / "call00.safetensors").string());
    // The difference from its own negative is twice the value, hence a relative error of 2 with a
    // cosine of -1.
    call["out_video"] = -call["out_video"];
    // Keeps 7 of the 8 places in the last dimension. The slice is a view with gaps in memory, so
    // it is copied to a dense tensor before it is saved.
    call["out_audio"] = call["out_audio"].slice(3, 0, 7).contiguous();
    test::saveArrays(d / "call00.safetensors", call);
    // An unreadable optional file must be reported on a line of its own, with the other
    // comparisons still printed.
    fixtures::writeBytes(d / "adaln00.safetensors", "not a safetensors file");
    fs::remove(d / "pdd_rebase.safetensors");
  });
  const std::string out = run({"h3-forward", "--dump", other.string(), "--pdd", installed->pdd.string()});
  const auto lines = masked(out);
  // Matches whole masked lines, so a longer line that merely contains the text does not count.
  const auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("  positions max abs err 1")) << out;
  EXPECT_TRUE(has("  block1  cos -1.000000 | text -1.00000 cond -1.00000 audio -1.00000 video -1.00000 | max|ref| #")) << out;
  EXPECT_TRUE(has("  out video: rel max err 2.000e+00, cosine -1.000000")) << out;
  EXPECT_TRUE(has("  out audio: shape mismatch [1, 32, 2, 8] vs [1, 32, 2, 7]")) << out;
  EXPECT_NE(out.find("\n  (could not load adaln00.safetensors: "), std::string::npos) << out;
  // Without --blocks the dump's own file is read, but its block input is not compared; without
  // the rebase file there is no rebase check.
  EXPECT_EQ(out.find("block0 in"), std::string::npos) << out;
  EXPECT_EQ(out.find("rebase"), std::string::npos) << out;
}

TEST_F(H3ForwardPosed, MalformedDumpsAndOptionsAreRefused) {
  // `--call x` fails as a number, while `--call -1` parses and is then refused as an index. An
  // unknown storage name is answered with the names that are accepted.
  const std::vector<std::pair<std::vector<std::string>, std::string>> options{
      {{}, "--dump <dir> is required"},
      {{"--dump"}, "--dump needs a value"},
      {{"--dump", "d", "--encode", "1"}, "unknown flag --encode"},
      {{"--call", "x", "--dump", "d"}, "--call: not a number: x"},
      {{"--call", "-1", "--dump", "d"}, "--call -1 is not a recorded call"},
      {{"--storage", "fp8", "--dump", "d"}, "--storage must be resident, int8, packed or w8a8, got fp8"},
  };
  for (const auto& [args, message] : options) EXPECT_EQ(test::parseError(runH3Forward, args), message);

  // Refused before the DiT loads, so run here; then two that need it, in the installed program.
  const std::vector<std::pair<std::function<void(json&)>, std::string>> early{
      {[](json& r) { r = json::array(); }, "run.json"},
      {[](json& r) { r.erase("calls"); }, "run.json \"calls\" is not a list"},
      {[](json& r) { r["calls"] = json::array(); }, "--call 0 is outside the 0 recorded calls"},
      {[](json& r) { r["ref_blocks"] = {{{"kind", "depth"}}}; }, "unsupported ref kind depth"},
      {[](json& r) { r["args"]["shift_video"] = "12"; }, "run.json args \"shift_video\" is not a number"},
      // Sizes the run claims, held against the rows it gives before anything is allocated.
      {[](json& r) { r["keyframe"][0]["latent_shape"] = {1, 24, 1000000000, 2, 2}; },
       "run.json \"ref_blocks\" and \"keyframe\" describe 1000000000 reference video rows; cond_rows.safetensors "
       "\"video\" holds 1"},
      {[](json& r) { r["ref_blocks"] = {{{"kind", "image"}, {"latent_h", 30000}, {"latent_w", 30000}}}; },
       "describe 225000001 reference video rows"},
      {[](json& r) { r["ref_blocks"] = {{{"kind", "audio"}, {"ref_audio_t", -4}}}; },
       "run.json ref_blocks 0: \"ref_audio_t\" is -4, not a size of 0 or more"},
      {[](json& r) {
         r.erase("keyframe");
         r["args"]["seed"] = -1;
       },
       "run.json args \"seed\" is negative: -1"},
      {[](json& r) { r["sigmas"] = {1e300, 0}; }, "run.json \"sigmas\" holds inf at 0, not a finite time"},
  };
  for (size_t i = 0; i < early.size(); ++i) {
    // The index in the name gives each case its own copy, so one edit does not carry over into the
    // next.
    const std::string copy = edited("early" + std::to_string(i), early[i].first).string();
    const std::string err = fixtures::errorText([&] { runH3Forward({"--dump", copy}); });
    EXPECT_NE(err.find(early[i].second), std::string::npos) << err;
  }
  const fs::path nanTime = edited("nantime", [](json&) {}, [](const fs::path& d) {
    auto call = Ideogram4Parity::readArrays((d / "call00.safetensors").string());
    // JSON has no way to write NaN, so this case edits the call file instead of run.json.
    call["timestep"] = at::full({1}, NAN);
    test::saveArrays(d / "call00.safetensors", call);
  });
  EXPECT_EQ(fixtures::errorText([&] { runH3Forward({"--dump", nanTime.string()}); }),
            "call00.safetensors \"timestep\" holds nan at 0, not a finite time");
  // Entries are counted from 0, so `poses 1` is the second pose. These messages come from the
  // installed program, which must also exit with 1.
  const std::vector<std::pair<std::function<void(json&)>, std::string>> late{
      {[](json& r) { r["poses"][1].erase("path"); }, "run.json poses 1 has no \"path\""},
      {[](json& r) { r["calls"][0] = json::object(); }, "run.json calls 0 has no number \"audio_scale\""},
  };
  for (size_t i = 0; i < late.size(); ++i) {
    const std::string err = run({"h3-forward", "--dump", edited("late" + std::to_string(i), late[i].first).string()}, 1);
    EXPECT_NE(err.find(late[i].second), std::string::npos) << err;
  }
  const fs::path weights = edited("weights", [](json&) {}, [](const fs::path& d) {
    auto blocks = Ideogram4Parity::readArrays((d / "blocks.safetensors").string());
    // Six weights for a clip of 7 latent frames.
    blocks["control_weights"] = at::ones({6});
    test::saveArrays(d / "blocks.safetensors", blocks);
  });
  // Runs the program directly, because both its output and its error text are needed: the control
  // latent must already have been compared when the weights are refused.
  const auto r = installed->run({"h3-forward", "--dump", weights.string()});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_TRUE(test::agrees(r.out, "control latent (our fit and encode)")) << r.out;
  EXPECT_NE(r.err.find("blocks.safetensors \"control_weights\" has 6 weights for 7 latent frames"), std::string::npos) << r.err;
}

// Only run.json, cond.safetensors and the call files of calls 0 and 2, with call 2's adaLN rows,
// from a tower with a time embedder and factored adaLN.
struct MinimalDump {
  using Installed = InstalledForward;
  static void write(const Installed& installed, const fs::path& dump) {
    fs::create_directories(dump);
    const at::Tensor context = fixtures::randomTensor({1, 4, 24}, at::kFloat, 13);
    const std::vector<int> tags{1, 0, 1, 1};
    test::saveArrays(dump / "cond.safetensors", {{"context", context}, {"token_tags", at::tensor(tags, at::kInt)}});
    h3::H3Transformer dit(installed.model("plain.safetensors"), core::Int8Storage::resident);
    const at::Tensor text = dit.refineText(context[0]);
    // Gives 4 text rows, 2 x 6 = 12 audio rows and 2 video rows, 18 in all.
    const h3::H3Layout layout(4, 2, 2, 2, 6);
    const h3::H3Transformer::Conditioning conditioning{text, tags, std::nullopt, std::nullopt};
    // Each call has its own timestep and, through `k`, its own random inputs, so reading the wrong
    // call file would not pass unnoticed. Timesteps are 1000 times the sigma: 400 is sigma 0.4.
    for (const auto& [k, timestep] : std::vector<std::pair<int, float>>{{0, 1000.0f}, {2, 400.0f}}) {
      const at::Tensor video = fixtures::randomTensor({1, 24, 2, 2, 2}, at::kFloat, 20 + k);
      const at::Tensor audio = fixtures::randomTensor({1, 32, 2, 6}, at::kFloat, 30 + k);
      h3::H3Transformer::Trace trace;
      const auto [v, a] = dit(video, audio, timestep / 1000, 1.0f, conditioning, layout, 12, 3, false, &trace);
      test::saveArrays(dump / ("call0" + std::to_string(k) + ".safetensors"),
                       {{"context", text.unsqueeze(0)}, {"x_video", video}, {"x_audio", audio},
                        {"timestep", at::full({1}, timestep)}, {"out_video", v}, {"out_audio", a}});
      // Call 0 gets no adaLN file, so its report has no time rows.
      if (k != 2) continue;
      // The reference's rows in reverse order, so that each of ours is found by its times; its
      // time embedding before the SiLU.
      std::vector<float> t, r;
      for (const auto& pair : trace.timePairs) {
        // Inserting at the front reverses the order, and `t` and `r` stay paired because both are
        // treated alike.
        t.insert(t.begin(), pair.t);
        r.insert(r.begin(), pair.r);
      }
      // Counts down from the last index, for example 2, 1, 0 for three rows. The traced tensors
      // are picked in this order, so row i still belongs to `t[i]` and `r[i]`. The time embedding
      // needs no picking, as it is computed from the reversed times.
      const at::Tensor ts = at::tensor(t, at::kFloat), flip = at::arange(static_cast<int64_t>(t.size()) - 1, -1, -1);
      test::saveArrays(dump / "adaln02.safetensors",
                       {{"t", ts}, {"r", at::tensor(r, at::kFloat)}, {"t_emb", (*dit.timeEmbedder)(ts)},
                        {"block0_linear_1", trace.block0AdalnMid->index_select(0, flip)},
                        {"block0_linear_2", trace.block0Adaln->index_select(0, flip)},
                        {"final_linear", trace.finalAdaln->index_select(0, flip)}});
    }
    // Three calls are listed although call 1 has no file, because `--call 2` is an index into this
    // list.
    writeRun(dump, {{"args", {{"unet", "h3/plain.safetensors"}}}, {"ref_blocks", json::array()},
                    {"calls", {{{"audio_scale", 1.0}}, {{"audio_scale", 1.0}}, {{"audio_scale", 1.0}}}}});
  }
};
using H3ForwardMinimal = test::DumpSuite<MinimalDump>;

TEST_F(H3ForwardMinimal, AMinimalDumpAndALaterCallWithItsTimeRows) {
  // Without poses, keyframe, PDD or traced blocks, those lines must be absent from the report. The
  // missing reference rows are mentioned but do not stop the run.
  expectLines(run({"h3-forward", "--dump", dump.string()}),
              {"layout: seq 18, segments [\"text:4\", \"audio:12\", \"video:2\"]",
               "loaded DiT in #s (storage resident), active # GB", "  refined text: agrees",
               "  (no cond_rows.safetensors: reference rows missing)",
               "forward #s (sigma 1.0000, audio scale 1.0000), peak # GB", "  out video: agrees", "  out audio: agrees"});

  const std::string out = run({"h3-forward", "--dump", dump.string(), "--call", "2", "--storage", "int8"});
  const std::vector<std::string> lines = masked(out);
  const auto at = std::find(lines.begin(), lines.end(), "  time rows (ours t, r | ComfyUI t, r):");
  // Stops the test here if the heading is not found, since the lines around it are read through
  // this iterator.
  ASSERT_NE(at, lines.end()) << out;
  ASSERT_GE(lines.end() - at, 8) << out;
  EXPECT_EQ(lines[1], "loaded DiT in #s (storage int8), active # GB");
  EXPECT_EQ(at[-1], "forward #s (sigma 0.4000, audio scale 1.0000), peak # GB");
  // Each of our rows is matched to the reference row of the same times.
  for (auto row = at + 1; row != lines.end() && row->starts_with("    "); ++row) {
    // A row has four spaces, our times, ` | ` and the reference's times. The text from 4 up to the
    // bar is compared with the text 3 characters after it. As the dump's rows are reversed,
    // pairing them by position would not satisfy this.
    const size_t bar = row->find(" | ");
    ASSERT_NE(bar, std::string::npos) << *row;
    EXPECT_EQ(row->substr(4, bar - 4), row->substr(bar + 3)) << *row;
  }
  for (const char* name : {"time embedding (silu)", "block0 adaLN linear_1", "block0 adaLN", "final adaLN", "out video"})
    EXPECT_TRUE(test::agrees(out, name)) << name << "\n" << out;

  // Odd latent sides round up in the layout; our DiT then refuses the odd latent.
  const fs::path odd = edited("odd", [](json&) {}, [](const fs::path& d) {
    auto call = Ideogram4Parity::readArrays((d / "call00.safetensors").string());
    // The 45 x 80 frame counts as 46 x 80, so it has 23 x 40 = 920 rows, and with 4 text and 12
    // audio rows the sequence is 936 long. The name before `::` is looked up only among namespaces
    // and types, so the iterator `at` above does not hide the tensor library's namespace.
    call["x_video"] = at::zeros({1, 24, 1, 45, 80});
    test::saveArrays(d / "call00.safetensors", call);
  });
  const auto r = installed->run({"h3-forward", "--dump", odd.string()});
  EXPECT_EQ(r.status.code, 1);
  // The layout line must be out before the tower refuses the latent, so it is read from the output
  // of a failed run.
  EXPECT_EQ(masked(r.out).at(0), "layout: seq 936, segments [\"text:4\", \"audio:12\", \"video:920\"]") << r.out;
}

}  // namespace
}  // namespace velmora
