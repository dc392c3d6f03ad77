// h3-i2v-encode on a dump our own stages wrote from a tiny prompt encoder, video VAE and two
// pictures, for the generation and the refine canvas, and on edited copies of it.
#include <gtest/gtest.h>

#include <fstream>

#include "Fixtures/Model/ImageFixtures.hpp"
#include "Fixtures/Model/TinyH3Conditioner.hpp"
#include "Fixtures/Model/TinyH3VideoVAE.hpp"
#include "H3/H3Conditioner.hpp"
#include "H3/H3VideoEncoder.hpp"
#include "velmora/H3/H3GuideFrames.hpp"
#include "velmora/Ideogram4/Ideogram4Parity.hpp"
#include "velmora/Ideogram4Fixture.hpp"
#include "velmora/InstalledProgram.hpp"
#include "velmora/ParityRun.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/RenderSuite.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Arrays = std::map<std::string, at::Tensor>;
using nlohmann::json;
using test::agrees;
using test::count;

// The same text goes into run.json and into the encoder call in stage, so the program and the dump
// tokenize one prompt.
const std::string kI2VPrompt = "<Picture 1> a fox by the river turns into <Picture 2> at dusk";

// The constructor writes the model files and tokenizer first, then the pictures and run.json, and
// only then calls stage, which loads the models from disk. A new step that needs a model must keep
// to this order.
struct InstalledI2V : test::InstalledProgram {
  fs::path tokenizer = resources / "qwen25_tokenizer";
  fs::path dump = dir / "dump";
  std::vector<core::RGBImage> pictures{fixtures::testPicture(80, 48), fixtures::testPicture(48, 64)};
  json description;
  // Filled by the first stage call only; one entry per encoded row, with 0 for a vision row.
  std::vector<int> tags;  // of the generation canvas

  InstalledI2V() {
    fs::create_directories(models / "text_encoders");
    fs::create_directories(models / "vae");
    fs::create_directories(dump);
    fixtures::TinyH3Conditioner{}.write(models / "text_encoders/te.safetensors");
    fixtures::writeH3Tokenizer(tokenizer);
    fixtures::TinyH3VideoVAE vae;
    vae.encoder = true;
    vae.encoderChannels = {32, 32, 32, 32, 32, 32};
    vae.write(models / "vae/vae.safetensors");
    json frames = json::array();
    for (size_t i = 0; i < pictures.size(); ++i) {
      const fs::path file = dir / ("kf" + std::to_string(i) + ".png");
      fixtures::writeBytes(file, fixtures::encodePNG(pictures[i]));
      frames.push_back(file.string());
    }
    // The sizes here must equal those of the two stage calls below: width and height go with
    // cond.safetensors, the refine pair with refine_cond.safetensors.
    description = {{"frames", frames},
           {"args", {{"vae", "vae.safetensors"}, {"clip", "te.safetensors"}, {"width", 64}, {"height", 48},
                     {"prompt", kI2VPrompt}, {"refine_width", 64}, {"refine_height", 64}}}};
    std::ofstream(dump / "run.json") << description.dump();
    test::saveArrays(dump / "cond.safetensors", stage(64, 48));
    test::saveArrays(dump / "refine_cond.safetensors", stage(64, 64));
  }
  // What the reference run records for one canvas: our own placement, latents and encoding.
  Arrays stage(int64_t width, int64_t height) {
    const h3::H3VideoEncoder vae((models / "vae/vae.safetensors").string(), at::kHalf);
    const h3::H3Conditioner encoder((models / "text_encoders/te.safetensors").string(), tokenizer.string(), false);
    const auto frames = H3Render::i2vFrames(pictures, width, height);
    Arrays arrays;
    // Each placed frame is stored and encoded with a leading batch axis of 1, so the recorded
    // latent comes from exactly the recorded pixels.
    for (size_t i = 0; i < frames.size(); ++i) {
      const std::string kf = "kf" + std::to_string(i);
      arrays[kf + "_pixels"] = frames[i].unsqueeze(0).contiguous();
      arrays[kf + "_latent"] = vae.encode(frames[i].unsqueeze(0));
    }
    const std::vector<h3::H3Prompt::Reference> kinds(frames.size(), h3::H3Prompt::Reference::image);
    // The same placed frames serve as vision input, in kf order, so the picture numbers in the
    // text follow the order of the paths.
    const auto out = encoder.encode(kI2VPrompt, kinds, frames, std::nullopt, "<Picture %d>: ");
    arrays["context"] = out.context.unsqueeze(0).contiguous();
    arrays["token_tags"] = at::tensor(out.tags, at::kInt);
    // Without the check the refine call would replace the tags, and the row ranges expected for
    // the generation canvas would be taken from the other one.
    if (tags.empty()) tags = out.tags;
    return arrays;
  }
  std::string out(const std::vector<std::string>& args, int code = 0) const { return test::runStage(*this, args, code); }
};

// One installed program and dump for the suite; the tests edit copies of the dump.
struct H3I2VEncode : ::testing::Test {
  // A pointer, so that the object is built in SetUpTestSuite and not at program start; the reset
  // to null after delete leaves no stale address if the suite runs again.
  static inline InstalledI2V* installed = nullptr;
  static void SetUpTestSuite() { installed = new InstalledI2V; }
  static void TearDownTestSuite() {
    delete installed;
    installed = nullptr;
  }
};

// Each maximal run of vision rows as " rows s..<e".
std::vector<std::string> spans(const std::vector<int>& tags) {
  std::vector<std::string> out;
  for (size_t s = 0; s < tags.size(); ++s) {
    // A run starts at a 0 whose left neighbour is not 0. For 1 1 0 0 0 1 0 0 the run at s = 2
    // extends to e = 5, rows 3 and 4 are skipped since their neighbour is 0, and the run at 6 ends
    // at the size, 8: rows 2..<5 and 6..<8.
    if (tags[s] != 0 || (s > 0 && tags[s - 1] == 0)) continue;
    size_t e = s;
    while (e < tags.size() && tags[e] == 0) ++e;
    out.push_back(" rows " + std::to_string(s) + "..<" + std::to_string(e));
  }
  return out;
}

TEST_F(H3I2VEncode, BothCanvasesAgreeWithTheirDump) {
  // The qualifier is needed: a bare installed here would name the reference being declared, not
  // the static pointer.
  const InstalledI2V& installed = *H3I2VEncode::installed;
  const std::string out = installed.out({"h3-i2v-encode", "--dump", installed.dump.string()});
  EXPECT_EQ(out.rfind("cond.safetensors at 64x48:\n  frame 0 pixels: max abs diff 0.000000 (x255 = 0.00)\n", 0), 0u) << out;
  // The leading newline goes to the second half, so each half holds one canvas and the counts
  // below are per canvas.
  const size_t refine = out.find("\nrefine_cond.safetensors at 64x64:\n");
  ASSERT_NE(refine, std::string::npos) << out;
  for (const std::string& half : {out.substr(0, refine), out.substr(refine)}) {
    // Two frames give two pixel lines. Placement is repeated by the same code on the same
    // pictures, so the difference has to be zero to the digits printed, while the model outputs go
    // through agrees.
    EXPECT_EQ(count(half, "pixels: max abs diff 0.000000 (x255 = 0.00)\n"), 2u) << half;
    for (const char* name : {"frame 0 latent", "frame 1 latent", "context", "  text rows", "  vision rows",
                             "context from ComfyUI's pixels"}) {
      EXPECT_TRUE(agrees(half, name)) << name << "\n" << half;
    }
    EXPECT_NE(half.find("\n  token tags identical\n  context: rel max err "), std::string::npos) << half;
    EXPECT_EQ(count(half, "\n      picture "), 2u) << half;
  }
  const std::string rows = std::to_string(installed.tags.size());
  EXPECT_NE(out.find("\n  encoded " + rows + " tokens (ComfyUI " + rows + ") in "), std::string::npos) << out;
  const auto pictures = spans(installed.tags);
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_TRUE(agrees(out, "    picture 1" + pictures[0])) << out;
  EXPECT_TRUE(agrees(out, "    picture 2" + pictures[1])) << out;
}

// Without the refine file one canvas; a moved pixel, a context cut to the eight rows of other
// tags: the tag groups are skipped, the pictures follow the recorded tags.
TEST_F(H3I2VEncode, AnEditedCopyShowsEachDifference) {
  const InstalledI2V& installed = *H3I2VEncode::installed;
  const fs::path copy = test::editedDump(installed.dump, installed.dir / "edited", [](json&) {});
  // run.json still gives the refine size; the missing file alone makes the program report a single
  // canvas.
  fs::remove(copy / "refine_cond.safetensors");
  Arrays arrays = Ideogram4Parity::readArrays((copy / "cond.safetensors").string());
  arrays["kf1_pixels"] = arrays["kf1_pixels"].clone();
  // Chained indexing gives views, so this adds to one stored value of the tensor. A step of 1/255
  // is printed as 0.003922, and times 255 as 1.00.
  arrays["kf1_pixels"][0][3][5][1] += 1.0f / 255;
  const at::Tensor context = arrays["context"];
  // The first eight rows are kept unchanged, so row n of the cut context still equals row n of a
  // full encoding. That is why both pictures agree below although the tags are made up.
  arrays["context"] = context.narrow(1, 0, 8).contiguous();
  arrays["token_tags"] = at::tensor(std::vector<int>{1, 1, 0, 0, 0, 1, 0, 0}, at::kInt);
  test::saveArrays(copy / "cond.safetensors", arrays);

  const std::string out = installed.out({"h3-i2v-encode", "--dump", copy.string()});
  EXPECT_EQ(out.find("refine_cond"), std::string::npos) << out;
  EXPECT_NE(out.find("\n  frame 1 pixels: max abs diff 0.003922 (x255 = 1.00)\n"), std::string::npos) << out;
  EXPECT_TRUE(agrees(out, "frame 1 latent")) << out;
  const std::string rows = std::to_string(context.size(1)), width = std::to_string(context.size(2));
  EXPECT_NE(out.find("\n  encoded " + rows + " tokens (ComfyUI 8) in "), std::string::npos) << out;
  EXPECT_NE(out.find("\n  token tags DIFFER\n  context: shape mismatch [" + rows + ", " + width + "] vs [8, " + width + "]\n"),
            std::string::npos) << out;
  EXPECT_EQ(out.find("text rows"), std::string::npos) << out;
  EXPECT_EQ(out.find("vision rows"), std::string::npos) << out;
  EXPECT_TRUE(agrees(out, "    picture 1 rows 2..<5")) << out;
  EXPECT_TRUE(agrees(out, "    picture 2 rows 6..<8")) << out;
  EXPECT_EQ(out.find("picture 3"), std::string::npos) << out;
}

// Each refused naming the argument, key or array: in process before any model is read, and
// through the program after the lines already printed.
TEST_F(H3I2VEncode, ArgumentsAndDumpMembersAreRefusedNamingThem) {
  const InstalledI2V& installed = *H3I2VEncode::installed;
  const auto edited = [&](const std::string& name, const std::function<void(json&)>& edit) {
    return test::editedDump(installed.dump, installed.dir / name, edit).string();
  };
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--dump"}, "usage: h3-i2v-encode --dump <dir>"},
      {{"--dir", "x"}, "usage: h3-i2v-encode --dump <dir>"},
      {{"--dump", "x", "--dump"}, "usage: h3-i2v-encode --dump <dir>"},
      {{"--dump", edited("novae", [](json& r) { r["args"].erase("vae"); })}, "run.json args has no \"vae\""},
      {{"--dump", edited("norefine", [](json& r) { r["args"].erase("refine_height"); })},
       "run.json args has no \"refine_height\""},
      {{"--dump", edited("noframes", [](json& r) { r.erase("frames"); })}, "run.json has no \"frames\""},
      {{"--dump", edited("paths", [](json& r) { r["frames"] = {3}; })}, "run.json \"frames\" is not a list of paths"},
  };
  for (const auto& [args, message] : cases) {
    // This text stays only if nothing is thrown, so a case that is wrongly accepted shows up as a
    // failed comparison.
    std::string error = "(ran)";
    try {
      runH3I2VEncode(args);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, message);
  }

  const fs::path noLatent = edited("nolatent", [](json&) {});
  Arrays arrays = Ideogram4Parity::readArrays((noLatent / "cond.safetensors").string());
  arrays.erase("kf1_latent");
  test::saveArrays(noLatent / "cond.safetensors", arrays);
  // Only frame 1's latent is gone, so its pixel line is already on standard output when the lookup
  // fails; the error goes to standard error with exit code 1.
  const auto r = installed.run({"h3-i2v-encode", "--dump", noLatent.string()});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.err, "error: cond.safetensors has no array \"kf1_latent\"\n");
  EXPECT_NE(r.out.find("  frame 1 pixels: max abs diff 0.000000"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace velmora
