// h3-tokenize, h3-refimages and h3-encode on a text-encoder dump our own stages wrote from a tiny
// H3 encoder and picture, and on edited copies of it.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "Fixtures/Model/ImageFixtures.hpp"
#include "Fixtures/Model/TinyH3Conditioner.hpp"
#include "H3/H3Conditioner.hpp"
#include "H3/H3Prompt.hpp"
#include "H3/H3References.hpp"
#include "Qwen3VL/Qwen3VLImage.hpp"
#include "Support/AtomicFile.hpp"
#include "velmora/Ideogram4Fixture.hpp"
#include "velmora/InstalledProgram.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/ParityRun.hpp"
#include "velmora/RenderSuite.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::agrees;

const std::string kPrompt = "<Picture 1> a fox by the river, in the light of a long evening";

// Sets up an installed program with a tiny encoder, a tokenizer and one picture, then writes a
// dump of what our own code makes of them. Tests run commands against that dump or against edited
// copies of it, so a zero difference means that the command took the same path as the code here.
struct InstalledEncoder : test::InstalledProgram {
  fs::path tokenizer = resources / "qwen25_tokenizer";
  fs::path dump = dir / "dump";
  // Kept after writing so that edited() can start from the same JSON for each copy.
  json description;

  // The order matters: writeDump loads the encoder, the tokenizer and the picture from disk, so
  // all three must be written first.
  InstalledEncoder() {
    fs::create_directories(models / "text_encoders");
    fixtures::TinyH3Conditioner{}.write(models / "text_encoders/te.safetensors");
    fixtures::writeH3Tokenizer(tokenizer);
    fixtures::writeBytes(dir / "ref.png", fixtures::encodePNG(fixtures::testPicture(80, 48)));
    writeDump();
  }
  // The dump of kPrompt with the picture, sized to 64 x 64 by "match".
  void writeDump() {
    fs::create_directories(dump);
    const auto tokens = h3::H3Prompt::tokenizer(tokenizer.string());
    const std::vector<h3::H3Prompt::Reference> kinds{h3::H3Prompt::Reference::image};
    std::vector<int64_t> sequence;
    for (const auto& item : h3::H3Prompt::present(kPrompt, kinds, *tokens, std::nullopt, "<Picture %d>: ")) {
      // The presentation mixes tokens with items that are not tokens, here the picture. Those are
      // recorded as -1, which no real token id uses, so the list keeps its length and order.
      sequence.push_back(item.kind == h3::H3Prompt::Item::Kind::token ? item.value : -1);
    }
    // The picture on disk is 80 x 48, so loading it at 64 x 64 really exercises the resizing.
    const at::Tensor image = h3::H3References::load((dir / "ref.png").string(), 64, 64, h3::H3References::Sizing::match);
    const h3::H3Conditioner encoder((models / "text_encoders/te.safetensors").string(), tokenizer.string(), false);
    // The prompt, the reference kinds and the label format must be the same as in the call to
    // present above; otherwise the recorded tokens and the context would describe different
    // inputs.
    const auto out = encoder.encode(kPrompt, kinds, {image}, std::nullopt, "<Picture %d>: ");
    std::map<std::string, at::Tensor> arrays{{"img0_input", image},
                                             {"img0_patches", qwen3vl::Qwen3VLImage::preprocess(image).patches},
                                             {"token_tags", at::tensor(out.tags, at::kInt)},
                                             {"context", out.context}};
    // Positions are optional and are stored only when the encoder returned some. A prompt without
    // a picture has none.
    if (out.positions) arrays["position_ids"] = *out.positions;
    test::saveArrays(dump / "te.safetensors", arrays);
    description = {{"tokens", sequence},
                   {"text_only_ids", tokens->encode(kPrompt)},
                   {"args", {{"prompt", kPrompt}, {"ref", {(dir / "ref.png").string()}}, {"ref_audio", json::array()},
                             {"width", 64}, {"height", 64}, {"ref_image_size", "match"}, {"clip", "te.safetensors"}}}};
    std::ofstream(dump / "te.json") << description.dump();
  }
  // A copy of the dump with te.json changed (and te.safetensors left out when `arrays` is off).
  fs::path edited(const std::string& name, const std::function<void(json&)>& edit, bool arrays = true) const {
    // The name must be new for each copy that takes the arrays along, because copy_file throws
    // when its target exists.
    const fs::path copy = dir / name;
    fs::create_directories(copy);
    if (arrays) fs::copy_file(dump / "te.safetensors", copy / "te.safetensors");
    // The edit works on a copy of the description, so changes made for one case never leak into
    // the next.
    json changed = description;
    edit(changed);
    std::ofstream(copy / "te.json") << changed.dump();
    return copy;
  }
  std::string out(const std::vector<std::string>& args, int code = 0) const { return test::runStage(*this, args, code); }
};

TEST(H3ConditioningChecks, TokenizeComparesThePresentationAndShowsTheFirstDifference) {
  InstalledEncoder installed;
  const std::vector<int64_t> tokens = installed.description["tokens"];
  // Only te.json is written here, which shows that tokenizing needs neither the arrays nor a model
  // run.
  const fs::path bare = installed.edited("bare", [](json&) {}, false);
  std::string out = installed.out({"h3-tokenize", "--dump", bare.string()});
  EXPECT_EQ(out.rfind("presentation: " + std::to_string(tokens.size()) + " items in ", 0), 0u) << out;
  EXPECT_NE(out.find("s (ComfyUI " + std::to_string(tokens.size()) + ")\ntokens identical\nprompt-only tokens: identical ("),
            std::string::npos) << out;

  const auto image = std::find(tokens.begin(), tokens.end(), -1) - tokens.begin();
  // Positions 1 and 10, changed below, must lie before the picture's placeholder, so that the
  // third position is the one that tests a window containing it.
  ASSERT_GT(image, 12);
  // Formats the items from `from` up to but not including `to`, cut off at the end of the list, in
  // the form the command prints.
  const auto window = [&](const std::vector<int64_t>& t, size_t from, size_t to) {
    std::string text = "[";
    for (size_t i = from; i < std::min(to, t.size()); ++i) text += (i > from ? ", " : "") + std::to_string(t[i]);
    return text + "]";
  };
  // Position 1 tests the cut at the start, with items 0 to 5 shown; position 10 tests a full
  // window, with items 7 to 14. The one just after the picture puts the -1 inside the window.
  for (const size_t at : {size_t{1}, size_t{10}, static_cast<size_t>(image) + 1}) {
    auto theirs = tokens;
    theirs[at] = 7;
    const fs::path copy = installed.edited("diff" + std::to_string(at), [&](json& d) { d["tokens"] = theirs; }, false);
    out = installed.out({"h3-tokenize", "--dump", copy.string()});
    // The index is unsigned, so subtracting 3 from a smaller one would wrap round to a huge number
    // instead of going below zero.
    const size_t from = at >= 3 ? at - 3 : 0;
    EXPECT_NE(out.find("\nFIRST MISMATCH at " + std::to_string(at) + ": ours " + window(tokens, from, at + 5) + " vs " +
                       window(theirs, from, at + 5) + "\n  ours decoded: "),
              std::string::npos) << out;
    // The line break and "prompt" belong to the search because the prompt-only line still says
    // "identical" here; only the verdict on the full token list must be gone.
    EXPECT_EQ(out.find("identical\nprompt"), std::string::npos);
  }
  // The picture's placeholder is no token of the decoded text.
  const size_t decoded = out.find("  ours decoded: ");
  // This looks at the output of the last pass, whose window holds the picture. The search starts
  // at the decoded text because the number lists before it do show the -1.
  EXPECT_EQ(out.find("-1", decoded), std::string::npos);

  auto longer = tokens;
  longer.push_back(13);
  // Their list is ours plus one token, so there is no mismatching position to report, only a
  // length. The prompt-only ids are replaced in the same copy to show that the two verdicts are
  // independent.
  const fs::path prefix = installed.edited("prefix", [&](json& d) {
    d["tokens"] = longer;
    d["text_only_ids"] = {1, 2};
  }, false);
  out = installed.out({"h3-tokenize", "--dump", prefix.string(), "--tokenizer", installed.tokenizer.string()});
  EXPECT_NE(out.find("\nprefix identical, lengths differ\nprompt-only tokens: DIFFER ("), std::string::npos) << out;

  // Without --dump the dump is the working folder.
  support::SpawnOptions options;
  // The program still needs the installed environment to find its resources; only the working
  // folder takes the place of the flag.
  options.setEnvironment = installed.environment();
  options.workingDirectory = bare;
  const auto here = test::runProgram(installed.program.string(), {"h3-tokenize"}, 60, options);
  EXPECT_EQ(here.status.code, 0) << here.err;
  EXPECT_NE(here.out.find("tokens identical\n"), std::string::npos) << here.out;
}

TEST(H3ConditioningChecks, RefImagesAndEncodeAgreeWithTheirDump) {
  InstalledEncoder installed;
  std::string out = installed.out({"h3-refimages", "--dump", installed.dump.string()});
  EXPECT_NE(out.find("image 0: [64, 64, 3] (ComfyUI [64, 64, 3]), max abs diff 0.000000 (\u00d7255 = 0.00), "),
            std::string::npos) << out;
  EXPECT_NE(out.find("\n  grid (1, "), std::string::npos) << out;
  EXPECT_NE(out.find("\n    patches: rel max err 0.000e+00, cosine 1.000000\n"), std::string::npos) << out;
  // A dump without references is not an error: the command succeeds and prints nothing.
  EXPECT_EQ(installed.out({"h3-refimages", "--dump", installed.edited("none", [](json& d) { d["args"]["ref"] = json::array(); }).string()}),
            "");

  out = installed.out({"h3-encode", "--dump", installed.dump.string()});
  EXPECT_EQ(out.rfind("loaded encoder + 1 images in ", 0), 0u) << out;
  EXPECT_NE(out.find("\nencoded "), std::string::npos);
  EXPECT_NE(out.find("\n  positions max abs err 0\n  token tags identical\n"), std::string::npos) << out;
  EXPECT_TRUE(agrees(out, "context")) << out;

  // The max sizing changes the picture, so the encoding differs; a prompt alone has no positions.
  const fs::path alone = installed.edited("alone", [](json& d) {
    d["args"]["ref"] = json::array();
    d["args"]["ref_image_size"] = "max";
  });
  out = installed.out({"h3-encode", "--dump", alone.string()});
  EXPECT_EQ(out.rfind("loaded encoder + 0 images in ", 0), 0u) << out;
  // The copied arrays still hold the positions recorded with the picture, but this encoding
  // produces none, so the line is left out rather than reported as a difference.
  EXPECT_EQ(out.find("positions"), std::string::npos) << out;
  EXPECT_NE(out.find("  token tags DIFFER\n"), std::string::npos) << out;
  // The recorded context includes the picture's items, so the sequence lengths differ and no
  // values can be compared.
  EXPECT_NE(out.find("  context: shape mismatch "), std::string::npos) << out;
}

// In process: each is refused before any model is read.
TEST(H3ConditioningChecks, ArgumentsAndDumpMembersAreRefusedNamingThem) {
  InstalledEncoder installed;
  const std::string tokenizer = installed.tokenizer.string();
  const fs::path sizing = installed.edited("sizing", [](json& d) { d["args"]["ref_image_size"] = "fit"; });
  const fs::path tokens = installed.edited("tokens", [](json& d) { d["tokens"] = "1 2 3"; }, false);
  const fs::path noPrompt = installed.edited("noprompt", [](json& d) { d["args"].erase("prompt"); }, false);
  // Read as a signed 64-bit number this value would wrap to -1, which "tokens" accepts as the
  // picture's placeholder. The message must therefore show the full unsigned number.
  const fs::path huge = installed.edited("huge", [](json& d) { d["tokens"][1] = std::numeric_limits<uint64_t>::max(); }, false);
  // The lower limit depends on the list: -1 is allowed in "tokens" but not here, since the
  // prompt's own text contains no picture.
  const fs::path below = installed.edited("below", [](json& d) { d["text_only_ids"][0] = -1; }, false);
  struct Case {
    CommandEntry command;
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases{
      {runH3RefImages, {"--dump"}, "usage: h3-refimages --dump <dir>"},
      {runH3RefImages, {"--dir", "x"}, "usage: h3-refimages --dump <dir>"},
      {runH3Encode, {"--dump", "x", "y"}, "usage: h3-encode --dump <dir>"},
      {runH3Tokenize, {"--vocab", "x"}, "unknown flag --vocab"},
      {runH3Tokenize, {"--dump"}, "--dump needs a value"},
      {runH3RefImages, {"--dump", sizing.string()}, "te.json args \"ref_image_size\" is neither match nor max: fit"},
      {runH3Tokenize, {"--dump", tokens.string(), "--tokenizer", tokenizer}, "te.json \"tokens\" is not a list"},
      {runH3Tokenize, {"--dump", noPrompt.string(), "--tokenizer", tokenizer}, "te.json args has no \"prompt\""},
      {runH3Tokenize, {"--dump", huge.string(), "--tokenizer", tokenizer},
       "te.json \"tokens\" 1: 18446744073709551615 is not a token id (-1 to 2147483647)"},
      {runH3Tokenize, {"--dump", below.string(), "--tokenizer", tokenizer},
       "te.json \"text_only_ids\" 0: -1 is not a token id (0 to 2147483647)"},
  };
  for (const auto& c : cases) {
    // The starting text stays when a command returns without throwing, so such a case fails with
    // "(ran)" in place of the expected message.
    std::string error = "(ran)";
    try {
      c.command(c.args);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.message);
  }
}

}  // namespace
}  // namespace velmora
