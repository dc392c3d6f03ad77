// The developer switches are read once per process (the capture once per model): ctest runs
// each of these tests in a process of its own, and a test skips when its switch was read first.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "FreshProcess.hpp"
#include "H3/H3AttentionTrace.hpp"
#include "H3/H3BlockTrace.hpp"
#include "H3/H3Profile.hpp"
#include "TinyTower.hpp"
#include "VelmoraCore/SafeTensors.hpp"

using fixtures::randomTensor;
using h3::H3Layout;
using h3::H3Transformer;
using h3test::TinyTower;

namespace {

// The members describe one sequence and have to agree: 5 text rows, 2 × 3 audio positions that
// become 6 tokens, and 2 × 4 × 4 video positions that become 8. That gives the 5 + 6 + 8 = 19
// tokens, the segment bounds and the row indices the tests expect, so changing one size means
// changing the layout and those numbers too.
struct HookInputs {
  at::Tensor video = randomTensor({1, 4, 2, 4, 4}, at::kFloat, 5);
  at::Tensor audio = randomTensor({1, 8, 2, 3}, at::kFloat, 6);
  H3Transformer::Conditioning conditioning{randomTensor({5, 64}, at::kBFloat16, 7), {1, 1, 0, 1, 0}, {}, {}};
  H3Layout layout{5, 2, 4, 4, 3};
};

// The prefix is cut off each match, so callers can compare or parse the remainder directly, as the
// JSON lines need. rfind with position 0 tests only the start of the line; a prefix further in
// does not count.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
  return out;
}

}  // namespace

TEST(H3Capture, SwitchValuesThatCaptureAndThatDoNot) {
  struct Case {
    const char* value;
    std::optional<H3Transformer::Capture> want;
  };
  // A run of colons separates the numbers like a single one, yet the path keeps its own colons, as
  // "/a:b" shows. Signs are accepted. A missing path, a letter, a space after the number or a
  // number too large for its type gives no capture at all, not a partial one.
  const Case cases[] = {{"12:3:/tmp/cap/x", H3Transformer::Capture{12, 3, "/tmp/cap/x"}},
                        {"12::3:/p", H3Transformer::Capture{12, 3, "/p"}},
                        {"0:0:/a:b", H3Transformer::Capture{0, 0, "/a:b"}},
                        {"+2:-1:p", H3Transformer::Capture{2, -1, "p"}},
                        {"12:3", std::nullopt},
                        {"12:x:/p", std::nullopt},
                        {"1 :2:/p", std::nullopt},
                        {"99999999999999999999:1:/p", std::nullopt},
                        {"", std::nullopt}};
  for (const Case& c : cases) {
    auto got = H3Transformer::parseCapture(c.value);
    // Stops the test on a mismatch, so past the check below both sides hold a value and can be
    // dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.value;
    if (!got) continue;
    EXPECT_EQ(got->block, c.want->block);
    EXPECT_EQ(got->call, c.want->call);
    EXPECT_EQ(got->path, c.want->path);
  }
  EXPECT_FALSE(H3Transformer::parseCapture(nullptr));
}

TEST(H3Capture, WritesQKVOfTheChosenCallAndEnds) {
  // The death test's child runs this body again: it reuses the parent's folder.
  fixtures::ScratchDir dir;
  // Empty in the parent, which then builds the value. The child inherits what the parent set just
  // before the death test, and so writes where the parent will look.
  const char* inherited = std::getenv("VELMORA_CAPTURE_QKV");
  const std::string value = inherited ? inherited : "0:1:" + (dir / "cap").string();
  // Drops "0:1:", four characters. Block and call must stay single digits for this offset to hold.
  const std::string prefix = value.substr(4);
  // In this style the child starts the test binary anew, so it reads the switch for itself instead
  // of inheriting whatever the parent process had already cached.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("VELMORA_CAPTURE_QKV", value.c_str(), 1);
  // The pattern is matched against the child's stderr, hence the dup2 that sends stdout there. A
  // capture that works ends the process with code 0 during a forward; reaching exit(3) means that
  // nothing was captured, and the code check fails. The 19 in the expected shape is the full
  // sequence, not the 3 rows given to refineText.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        TinyTower tower;
        HookInputs in;
        tower->refineText(randomTensor({3, 24}));
        tower->forward(in.video, in.audio, 0.5f, in.conditioning, in.layout, 1, 3, false);
        tower->forward(in.video, in.audio, 0.4f, in.conditioning, in.layout, 1, 3, false);
        std::exit(3);
      },
      testing::ExitedWithCode(0), "captured block 0 q/k/v \\[19, 1, 128\\] at forward call 1 to .*cap\\.\\*");
  // From here on the parent reads what the child left on disk.
  auto file = core::loadSafeTensors(prefix + ".safetensors");
  ASSERT_EQ(file.tensors.size(), 3u);
  EXPECT_EQ(file.tensors.at("q").array.sizes(), (at::IntArrayRef{19, 1, 128}));
  EXPECT_EQ(file.tensors.at("v").array.scalar_type(), at::kBFloat16);
  std::ifstream json(prefix + ".json");
  auto doc = nlohmann::json::parse(json);
  EXPECT_EQ(doc["block"], 0);
  EXPECT_EQ(doc["call"], 1);
  EXPECT_EQ(doc["signature"], nlohmann::json({5, 2, 4, 4, 3}));
  // Bounds are half-open, so each segment starts where the previous one ends and the last end
  // equals seq_len.
  EXPECT_EQ(doc["segments"], nlohmann::json::parse(R"([[0,5,"text"],[5,11,"audio"],[11,19,"video"]])"));
  EXPECT_EQ(doc["seq_len"], 19);
  unsetenv("VELMORA_CAPTURE_QKV");
}

TEST(H3Capture, FailureExitsWithAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("VELMORA_CAPTURE_QKV", "0:0:/nonexistent/folder/cap", 1);
  // The folder does not exist, so the write has to fail and end the process with code 1. No exit
  // call follows the forward: if it returned, the death test would fail because the child did not
  // die.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        TinyTower tower;
        HookInputs in;
        tower->forward(in.video, in.audio, 0.5f, in.conditioning, in.layout, 1, 3, false);
      },
      testing::ExitedWithCode(1), "capture failed: ");
  unsetenv("VELMORA_CAPTURE_QKV");
}

TEST(H3Capture, BlockBeyondTheTowerNeverMatches) {
  // The path cannot be written, so a block that matched by mistake would end this process as in
  // the failure test above. It must be set before the tower is built, since each model reads the
  // switch once.
  setenv("VELMORA_CAPTURE_QKV", "7:0:/nonexistent/cap", 1);
  TinyTower tower;
  HookInputs in;
  EXPECT_NO_THROW(tower->forward(in.video, in.audio, 0.5f, in.conditioning, in.layout, 1, 3, false));
  // The layout is there after the forward even though no block matched.
  EXPECT_TRUE(tower->captureLayout);
  unsetenv("VELMORA_CAPTURE_QKV");
}

TEST(H3Profile, StepProfilePrintsTheStageTable) {
  h3test::inFreshProcess([] {
    setenv("VELMORA_STEPPROFILE", "1", 1);
    // With both switches set the step profile wins: countOnly is false and no count-only line may
    // appear in the output.
    setenv("VELMORA_METAL_H3_COUNTS", "1", 1);
    ASSERT_TRUE(h3::H3Profile::enabled()) << "VELMORA_STEPPROFILE was read before this test";
    EXPECT_FALSE(h3::H3Profile::countOnly());
    TinyTower tower;
    HookInputs in;
    testing::internal::CaptureStdout();
    tower->forward(in.video, in.audio, 0.5f, in.conditioning, in.layout, 1, 3, false);
    tower->forward(in.video, in.audio, 0.5f, in.conditioning, in.layout, 1, 3, false);
    std::string out = testing::internal::GetCapturedStdout();
    auto headers = linesStartingWith(out, "  profile forward ");
    ASSERT_EQ(headers.size(), 2u);
    // The profile numbers forwards from one, so the second header starts with 2, while the traces
    // below count from zero.
    EXPECT_EQ(headers[1].rfind("2 (19 tokens): ", 0), 0u) << headers[1];
    auto gemms = linesStartingWith(out, "    GEMMs       ");
    ASSERT_EQ(gemms.size(), 2u);
    for (const char* stage : {"qkv ", "out proj ", "fc1 ", "fc2 ", "adaln "})
      EXPECT_NE(gemms[0].find(stage), std::string::npos) << stage;
    // The GEMM row carries a rate; the elementwise row further down must not.
    EXPECT_NE(gemms[0].find("TFLOPS)"), std::string::npos);
    EXPECT_EQ(linesStartingWith(out, "    attention   ").size(), 2u);
    auto elementwise = linesStartingWith(out, "    elementwise ");
    ASSERT_EQ(elementwise.size(), 2u);
    EXPECT_EQ(elementwise[0].find("TFLOPS"), std::string::npos);
    EXPECT_TRUE(linesStartingWith(out, "    other").empty());
    EXPECT_TRUE(linesStartingWith(out, "H3 count-only ").empty());
  });
}

TEST(H3Profile, CountOnlyPrintsOneLinePerForward) {
  h3test::inFreshProcess([] {
    setenv("VELMORA_METAL_H3_COUNTS", "1", 1);
    // The counts switch on its own selects this mode; together with the step profile it does not.
    ASSERT_TRUE(h3::H3Profile::countOnly()) << "the profile switches were read before this test";
    TinyTower tower;
    HookInputs in;
    testing::internal::CaptureStdout();
    tower->forward(in.video, in.audio, 0.5f, in.conditioning, in.layout, 1, 3, false);
    tower->forward(in.video, in.audio, 0.4f, in.conditioning, in.layout, 1, 3, false);
    auto lines = linesStartingWith(testing::internal::GetCapturedStdout(), "H3 count-only ");
    ASSERT_EQ(lines.size(), 2u);
    // Compared as parsed JSON, so key order and spacing in the printed line are free. The tiny
    // tower leaves the calls object empty but still present.
    EXPECT_EQ(nlohmann::json::parse(lines[0]), nlohmann::json::parse(R"({"calls":{},"tokens":19})"));
  });
}

TEST(H3AttentionTrace, OneLinePerForwardCountingFromZero) {
  h3test::inFreshProcess([] {
    setenv("VELMORA_H3_ATTN_TRACE", "1", 1);
    ASSERT_TRUE(h3::H3AttentionTrace::enabled()) << "VELMORA_H3_ATTN_TRACE was read before this test";
    TinyTower tower;
    HookInputs in;
    testing::internal::CaptureStdout();
    tower->forward(in.video, in.audio, 0.5f, in.conditioning, in.layout, 1, 3, false);
    tower->forward(in.video, in.audio, 0.25f, in.conditioning, in.layout, 1, 3, false);
    auto lines = linesStartingWith(testing::internal::GetCapturedStdout(), "H3 attention trace ");
    ASSERT_EQ(lines.size(), 2u);
    // 0.5 and 0.25 are exact in binary, so the sigma survives the step from float to JSON number
    // and plain equality works.
    EXPECT_EQ(nlohmann::json::parse(lines[0]), nlohmann::json::parse(R"({"forward":0,"records":[],"sigma":0.5,"tokens":19})"));
    EXPECT_EQ(nlohmann::json::parse(lines[1])["forward"], 1);
    EXPECT_EQ(nlohmann::json::parse(lines[1])["sigma"], 0.25);
  });
}

TEST(H3AttentionTrace, CollectorKeepsRecordsOfTheOpenForward) {
  h3::H3AttentionTrace::Collector c;
  // No forward is open yet, so this record is dropped.
  c.lists(1, 2, 3, 4, 5, false, false, 0, 0);
  EXPECT_TRUE(c.records.empty());
  c.begin(0.5f, 10);
  c.lists(4, 10, 2, 48, 47, true, false, 0, 0);
  // Records take the block that is current when they arrive. The first one came before this line
  // and reports -1, the later ones 3.
  c.block = 3;
  c.lists(4, 10, 2, 48, 48, false, true, 2, 1);
  c.attention(4, 10, 2, 640, 12, 1, false);
  auto report = c.finish();
  ASSERT_EQ(report["records"].size(), 3u);
  EXPECT_EQ(report["records"][0]["block"], -1);
  EXPECT_EQ(report["records"][0]["rebuilt"], true);
  EXPECT_EQ(report["records"][1]["rebuilt"], false);
  EXPECT_EQ(report["records"][2]["kind"], "attention");
  // finish closed the forward, so this record is dropped as well, while a second finish still
  // returns the three kept ones.
  c.attention(4, 10, 2, 640, 12, 1, false);
  EXPECT_EQ(c.finish()["records"].size(), 3u);
  // begin clears the records and moves the forward number from 0 to 1. The sigma expected below is
  // 0.1f widened to double, which is not 0.1.
  c.begin(0.1f, 5);
  EXPECT_EQ(c.finish(), nlohmann::json::parse(R"({"forward":1,"records":[],"sigma":0.10000000149011612,"tokens":5})"));
}

TEST(H3BlockTrace, WritesSampledRowsOfTheTracedBlocks) {
  h3test::inFreshProcess([] {
    fixtures::ScratchDir dir;
    setenv("VELMORA_H3_BLOCK_TRACE", (dir / "trace").c_str(), 1);
    // The root is read once per process, so it has to be set before anything asks for it. The
    // provenance path is read anew by later forwards, which is why the test can change it between
    // calls.
    ASSERT_EQ(h3::H3BlockTrace::root(), (dir / "trace").string()) << "VELMORA_H3_BLOCK_TRACE was read first";
    HookInputs in;
    TinyTower tower;
    setenv("VELMORA_H3_TRACE_PROVENANCE", (dir / "none.json").c_str(), 1);
    try {
      tower->forward(in.video, in.audio, 0.5f, in.conditioning, in.layout, 1, 3, false);
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      // The message must name the file that could not be read.
      EXPECT_NE(std::string(e.what()).find((dir / "none.json").string()), std::string::npos) << e.what();
    }
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a forward opens it.
    std::ofstream(dir / "prov.json") << R"({"states":[{"sigma":0.5},{"sigma":0.25}],"shared":{"seed":3},"run_manifest":"m"})";
    setenv("VELMORA_H3_TRACE_PROVENANCE", (dir / "prov.json").c_str(), 1);
    try {
      // The forward that failed above still used up call 0. This one is checked against states[1],
      // and 0.4 differs from its 0.25.
      tower->forward(in.video, in.audio, 0.4f, in.conditioning, in.layout, 1, 3, false);  // call 1 wants 0.25
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("call 1"), std::string::npos) << e.what();
    }
    // A new tower counts from call 0 again, where sigma 0.5 agrees with states[0].
    TinyTower fresh;
    fresh->forward(in.video, in.audio, 0.5f, in.conditioning, in.layout, 1, 3, false);
    const auto call = dir / "trace" / "call_0000";
    EXPECT_TRUE(std::filesystem::exists(call / "block_in.safetensors"));
    EXPECT_TRUE(std::filesystem::exists(call / "block_00.safetensors"));
    EXPECT_FALSE(std::filesystem::exists(call / "block_12.safetensors"));
    auto rows = core::loadSafeTensors(call / "block_00.safetensors").tensors.at("rows").array;
    // No kind has more than 256 rows, so all 19 are kept.
    EXPECT_EQ(rows.sizes(), (at::IntArrayRef{19, 64}));
    std::ifstream json(call / "layout.json");
    auto layout = nlohmann::json::parse(json);
    EXPECT_EQ(layout["dtype"], "bfloat16");
    EXPECT_EQ(layout["width"], 64);
    // The shared fields are merged with the state of this call, which goes under its own key.
    EXPECT_EQ(layout["provenance"], nlohmann::json::parse(R"({"seed":3,"state":{"sigma":0.5}})"));
    // Indices are positions in the whole sequence: the six audio rows follow the five text rows.
    EXPECT_EQ(layout["samples"][5]["indices"], nlohmann::json({5, 6, 7, 8, 9, 10}));
    TinyTower again;  // call 0 once more: its folder exists
    EXPECT_THROW(again->forward(in.video, in.audio, 0.5f, in.conditioning, in.layout, 1, 3, false), std::runtime_error);
    testing::internal::CaptureStdout();
    h3::H3BlockTrace::validateSmallCapture();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "H3 bounded block trace repeated/empty segments and snapshot ownership PASS\n");
    unsetenv("VELMORA_H3_BLOCK_TRACE");
  });
}

TEST(H3BlockTrace, KeepsAtMost256RowsPerKind) {
  h3::H3Layout layout(1000, 1, 4, 4, 0);
  fixtures::ScratchDir dir;
  h3::H3BlockTrace trace(dir / "c", layout, 0.5f, nlohmann::json::object(), "", 0);
  auto text = trace.metadata["samples"][0]["indices"];
  ASSERT_EQ(text.size(), 256u);
  // Rows are spread evenly by integer division: i = 1 gives 1000 / 256 = 3 and i = 255 gives
  // 255000 / 256 = 996, so the last row, 999, is not among them.
  for (size_t i : {size_t{0}, size_t{1}, size_t{255}}) EXPECT_EQ(text[i], 1000 * i / 256);
  trace.finish();
  std::ifstream json(dir / "c" / "layout.json");
  auto written = nlohmann::json::parse(json);
  // The trace was finished without being given any rows, so there is no dtype or width to write.
  EXPECT_FALSE(written.contains("dtype"));
  EXPECT_FALSE(written.contains("width"));
}

TEST(H3BlockTrace, FiftyBlockTowersTraceBlocks12_24And49) {
  h3test::inFreshProcess([] {
    fixtures::ScratchDir dir;
    setenv("VELMORA_H3_BLOCK_TRACE", (dir / "trace").c_str(), 1);
    ASSERT_EQ(h3::H3BlockTrace::root(), (dir / "trace").string()) << "VELMORA_H3_BLOCK_TRACE was read first";
    std::ofstream(dir / "prov.json") << R"({"states":[{"sigma":0.5}],"shared":{},"run_manifest":""})";
    setenv("VELMORA_H3_TRACE_PROVENANCE", (dir / "prov.json").c_str(), 1);
    fixtures::TinyH3Transformer spec;
    spec.hidden = 16;
    spec.mlp = 16;
    spec.mainBlocks = 50;
    TinyTower tower(spec);
    HookInputs in;
    // The text width must follow the tower's hidden size, 16 here instead of 64; the row count
    // stays 5 to match the layout.
    in.conditioning.text = randomTensor({5, 16}, at::kBFloat16, 7);
    tower->forward(in.video, in.audio, 0.5f, in.conditioning, in.layout, 1, 3, false);
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "trace" / "call_0000"))
      files.push_back(entry.path().filename().string());
    // Directory order is unspecified. Comparing the full sorted list also proves that no other
    // block was written.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"block_00.safetensors", "block_12.safetensors", "block_24.safetensors",
                                               "block_49.safetensors", "block_in.safetensors", "layout.json"}));
    unsetenv("VELMORA_H3_BLOCK_TRACE");
  });
}
