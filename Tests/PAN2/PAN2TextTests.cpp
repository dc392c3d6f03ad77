// The PAN 2 prompt encoder: the default negative prompt, the chat template's crop and cut, and
// the 30-layer pass against a float64 reference of the tower.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyPAN2.hpp"
#include "Fixtures/Model/TinyQwen35.hpp"
#include "PAN2/PAN2Negative.hpp"
#include "PAN2/PAN2Text.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "VelmoraCore/Checkpoint.hpp"

namespace pan2 {
namespace {

namespace fs = std::filesystem;
using ordered = nlohmann::ordered_json;

// Pins the template by its structure and byte lengths, so an accidental edit to the long strings
// shows up without a second copy of the text here.
TEST(PAN2Negative, TheTemplateIsCompactOrderedJSONWithThreeSpans) {
  const std::string& t = PAN2Negative::templateText();
  EXPECT_EQ(t.size(), 7572u);
  const ordered doc = ordered::parse(t);
  // Parsing and dumping gives back the same bytes only if the text has no extra whitespace.
  // ordered_json keeps the keys in file order, where the plain json type would sort them.
  EXPECT_EQ(doc.dump(), t);
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"video_style", "lighting", "perspective_view", "subjects_lifecycle",
                                            "init_frame_visual_description", "events", "quality"}));
  const std::string style = doc["video_style"];
  EXPECT_EQ(style.size(), 863u);
  EXPECT_EQ(std::count(style.begin(), style.end(), ','), 41);
  EXPECT_TRUE(style.starts_with("low quality, blur, softness, reduced detail, noise, compression"));
  const auto& event = doc["events"][0];
  EXPECT_EQ(event["event_description"].get<std::string>().size(), 1908u);
  EXPECT_EQ(event["contained_actions"][0]["action"].get<std::string>().size(), 864u);
  EXPECT_EQ(doc["subjects_lifecycle"][0]["subject_attribute"].get<std::string>().size(), 787u);
  EXPECT_EQ(doc["init_frame_visual_description"].get<std::string>().size(), 1155u);
  EXPECT_EQ(doc["quality"]["video_quality"].get<std::string>().size(), 629u);
  EXPECT_EQ(doc["quality"]["artifacts"].size(), 13u);
  size_t spans = 0;
  // The quotes are part of the search, so a placeholder counts only when it is a whole JSON string
  // value.
  for (size_t at = t.find("\"__SPAN__\""); at != std::string::npos; at = t.find("\"__SPAN__\"", at + 1)) ++spans;
  EXPECT_EQ(spans, 3u);
  // The cast matters where char is signed: a byte of 128 or more would be negative there and pass
  // the comparison.
  for (char c : t) EXPECT_LT(static_cast<unsigned char>(c), 128u);
}

// The end of the span is (frames - 1) / 24 at six significant digits: 100 frames give 99 / 24 =
// 4.125 and 81 give 80 / 24 = 3.33333. A single frame gives 0.
TEST(PAN2Negative, TheSpanIsTheLastFramesTime) {
  const struct {
    int64_t frames;
    const char* span;
  } cases[] = {{241, "0 to 10"}, {121, "0 to 5"}, {100, "0 to 4.125"}, {81, "0 to 3.33333"}, {1, "0 to 0"}};
  for (const auto& c : cases) {
    const std::string prompt = PAN2Negative::prompt(c.frames, 24);
    const ordered doc = ordered::parse(prompt);
    EXPECT_EQ(doc["events"][0]["time_range_sec"], c.span) << c.frames;
    EXPECT_EQ(doc["events"][0]["camera_motion"][0]["time_range_sec"], c.span);
    EXPECT_EQ(doc["events"][0]["contained_actions"][0]["time_range_sec"], c.span);
    // Each quoted placeholder takes 10 bytes, 30 for the three, and is replaced by the span and
    // its two quotes. For "0 to 10" that is 7572 - 30 + 3 * 9 = 7569, which shows that nothing
    // else changed.
    EXPECT_EQ(prompt.size(), 7572 - 30 + 3 * (std::string(c.span).size() + 2)) << c.frames;
  }
  // Small values take the exponent form of printf's %g, with at least two exponent digits.
  EXPECT_EQ(PAN2Negative::formatG(1e-7), "1e-07");
  EXPECT_EQ(PAN2Negative::formatG(2.5), "2.5");
}

// One directory serves the suite: a tokenizer and the same four-layer int8 model written under two
// key layouts. Each test loads its own encoder from these files.
struct PAN2TextFiles : ::testing::Test {
  static fixtures::ScratchDir* dir;
  static void SetUpTestSuite() {
    dir = new fixtures::ScratchDir;
    fixtures::writeQwen35Tokenizer(dir->path() / "tokenizer");
    fixtures::TinyQwen35 text;
    text.layers = 4;
    text.vocab = fixtures::kQwen35TokenizerRows;
    text.int8 = true;
    text.convrotGroup = 16;
    text.write(dir->path() / "prefixed.safetensors");
    // Only the prefix changes between the two writes, so the files differ in key names and the
    // encodings can be compared exactly.
    text.prefix = "";
    text.write(dir->path() / "plain.safetensors");
  }
  static void TearDownTestSuite() { delete dir; }
  static PAN2Text encoder(const std::string& file = "plain.safetensors") {
    return PAN2Text((dir->path() / file).string(), (dir->path() / "tokenizer").string(), core::Int8Storage::int8);
  }
};
fixtures::ScratchDir* PAN2TextFiles::dir = nullptr;

// Crop is the index of the first id after the user header; what follows it is the prompt and then
// the template's tail. The limit of maxTokens counts from the crop, not from the start of the ids.
TEST_F(PAN2TextFiles, TheCropFollowsTheUserHeaderAndTheIdsAreCut) {
  const PAN2Text text = encoder();
  const std::vector<int64_t> user = text.tokenizer().encode("<|im_start|>user\n");
  const std::vector<int64_t> tail = text.tokenizer().encode(PAN2Text::tail);

  const auto empty = text.tokenize("");
  const auto space = text.tokenize(" ");
  // An empty prompt is encoded as a single space, so at least one prompt id stands between the
  // header and the tail.
  EXPECT_EQ(empty.ids, space.ids);
  EXPECT_EQ(static_cast<int64_t>(empty.ids.size()) - empty.crop, 1 + static_cast<int64_t>(tail.size()));
  // The ids just before the crop have to be the user header itself, which ties the crop to the
  // header's end and not merely to a count.
  EXPECT_TRUE(std::equal(user.begin(), user.end(), empty.ids.begin() + empty.crop - static_cast<int64_t>(user.size())));

  // Every byte is one id: a prompt of 2000 letters keeps exactly crop + 1536 ids, the tail lost.
  const auto cut = text.tokenize(std::string(2000, 'a'));
  EXPECT_EQ(static_cast<int64_t>(cut.ids.size()), cut.crop + PAN2Text::maxTokens);
  EXPECT_EQ(cut.ids.back(), text.tokenizer().encode("a").front());
  // The longest prompt that keeps its tail: the letters and the tail together fill maxTokens
  // exactly, so the last id is still the tail's. One more letter would push the tail over the
  // limit.
  const auto exact = text.tokenize(std::string(PAN2Text::maxTokens - tail.size(), 'a'));
  EXPECT_EQ(static_cast<int64_t>(exact.ids.size()), exact.crop + PAN2Text::maxTokens);
  EXPECT_EQ(exact.ids.back(), tail.back());

  // A leading line break merges with the header's line feed: no crop, an error, never a stop.
  EXPECT_THROW(text.tokenize("\nprompt"), std::runtime_error);
}

TEST_F(PAN2TextFiles, EncodingReturnsTheRowsFromTheCropAndBothKeyLayoutsLoad) {
  const PAN2Text plain = encoder();
  const PAN2Text prefixed = encoder("prefixed.safetensors");
  EXPECT_EQ(plain.model().layerCount(), 4);
  const auto tokens = plain.tokenize("a red fox");
  qwen35::Qwen35Text::Trace trace;
  const at::Tensor rows = plain.encode(tokens.ids, tokens.crop, &trace);
  EXPECT_EQ(rows.scalar_type(), at::kFloat);
  EXPECT_EQ(rows.size(0), static_cast<int64_t>(tokens.ids.size()) - tokens.crop);
  EXPECT_EQ(rows.size(1), 32);
  EXPECT_EQ(trace.layers.size(), 4u);
  // The result is the output of the last of the four layers, index 3, from the crop on and
  // converted to float, with no further step after that layer.
  EXPECT_TRUE(at::equal(rows, trace.layers.at(3).narrow(0, tokens.crop, rows.size(0)).to(at::kFloat)));
  // Goes through the overload that takes a string, so this also checks that it tokenizes and crops
  // as the two separate calls do.
  EXPECT_TRUE(at::equal(rows, prefixed.encode("a red fox")));

  // The layers against the float64 reference tower on the dequantised weights.
  fixtures::writeDenseTwin(core::Checkpoint((dir->path() / "plain.safetensors").string()), dir->path() / "dense.safetensors");
  const core::Checkpoint dense((dir->path() / "dense.safetensors").string());
  // The reference starts from the model's own embeddings, so the error measured below comes from
  // the layers alone.
  const at::Tensor input = plain.model().embed(tokens.ids);
  const at::Tensor expected = fixtures::reference::tower(dense, input, 4, false);
  const at::Tensor got = rows.to(at::kDouble);
  const at::Tensor want = expected.narrow(0, tokens.crop, rows.size(0));
  // The largest deviation is taken relative to the largest reference value. The bound is loose
  // because the encoder runs on int8 weights while the reference works in float64.
  EXPECT_LT((got - want).abs().max().item<double>() / want.abs().max().item<double>(), 0.05);
}

// A flag set beforehand makes encode throw, unlike the transformer's forward pass, which returns
// early without an exception. The flag is cleared afterwards for the tests that follow.
TEST_F(PAN2TextFiles, ACancelBeforeEncodingThrowsCancelled) {
  const PAN2Text text = encoder();
  core::Cancellation::cancel();
  EXPECT_THROW(text.encode("a red fox"), core::Cancellation::Cancelled);
  core::Cancellation::reset();
}

}  // namespace
}  // namespace pan2
