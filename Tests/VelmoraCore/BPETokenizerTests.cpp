/*
 * Builds a small tokenizer folder on disk, loads it through BPETokenizer, and compares encoded
 * ids, decoded text and error messages with values worked out by hand. The fixture writes a
 * vocabulary, a merge list and a config anew for each test, and a test that needs a broken folder
 * overwrites or removes one of them before it calls load. The last two tests need no folder: one
 * compares bpeMerge with a slow rescan on random words, the other builds a tokenizer from
 * in-memory tables. Ids follow from the position of a merged piece in the fixture's list, so
 * changing that list shifts the expected numbers.
 */
#include "VelmoraCore/BPEMerge.hpp"
#include "VelmoraCore/BPETokenizer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

using core::BPETokenizer;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps line feeds and raw bytes as given. The temporary stream closes at the end of
// the statement, so the file is complete before a following load reads it.
void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Reads the whole file byte for byte, so that a test can damage a file and later put the same
// bytes back.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Byte-level spelling of each byte: its id is the byte value.
nlohmann::json byteVocab() {
  nlohmann::json vocab = nlohmann::json::object();
  // The string is built from one raw byte, and byteLevelEncode turns it into printable text. Bytes
  // of 128 and up are not valid UTF-8 alone and could not be dumped as JSON keys.
  for (int b = 0; b < 256; ++b) vocab[BPETokenizer::byteLevelEncode(std::string(1, char(b)))] = b;
  return vocab;
}

// A merge's rank is its place in this list, and a later line may use what an earlier one built:
// "he" and "ll" must exist before "he ll" applies. Ġ spells a blank and Ċ a line feed. "1 2" and
// "N '" are here to show that a merge never crosses a word split, and the malformed and empty last
// lines must not stop the load.
const char* kMerges =
    "#version: 0.2\n"
    "h e\nl l\nhe ll\nhell o\n"
    "Ġ w\nĠw o\nr l\nĠwo rl\nĠworl d\n"
    "1 2\nN '\nĊ Ċ\nĠ Ġ\nĠ b\n"
    "malformed-line\n\n";

class TokenizerFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes running side by side out of each
    // other's folders.
    dir = fs::temp_directory_path() / ("bpe-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    nlohmann::json vocab = byteVocab();
    const char* merged[] = {"he", "ll", "hell", "hello", "Ġw", "Ġwo", "rl", "Ġworl", "Ġworld",
                            "12", "N'", "ĊĊ", "ĠĠ", "Ġb"};
    // Ids continue after the 256 bytes in list order: "he" is 256, "hello" 259, "Ġworld" 264, "ĊĊ"
    // 267, "ĠĠ" 268 and "Ġb" 269. The loop bound must follow the length of the list.
    for (int i = 0; i < 14; ++i) vocab[merged[i]] = 256 + i;
    writeFile(dir / "vocab.json", vocab.dump());
    writeFile(dir / "merges.txt", kMerges);
    // Token 302 is a prefix of the other two, which tests the longest match. Token 301 is also
    // given by the caller under another id, and the key "x1" is no number, so its text must encode
    // as plain bytes. Only 300 is marked special.
    nlohmann::json config = {{"added_tokens_decoder",
                              {{"300", {{"content", "<|im_start|>"}, {"special", true}}},
                               {"301", {{"content", "<|im_end|>"}}},
                               {"302", {{"content", "<|im"}}},
                               {"x1", {{"content", "<|bad-key|>"}}}}}};
    writeFile(dir / "tokenizer_config.json", config.dump());
  }
  void TearDown() override { fs::remove_all(dir); }
  // The second argument adds the caller's own tokens. Here it moves "<|im_end|>" from the config's
  // 301 to 400.
  BPETokenizer load() const { return BPETokenizer(dir.string(), {{"<|im_end|>", 400}}); }
  fs::path dir;
};

}  // namespace

TEST_F(TokenizerFolder, EncodesTheEdgeCaseTable) {
  auto tok = load();
  struct Case { const char* text; std::vector<int64_t> ids; };
  // Each row can be traced by hand. "hello" goes h e, l l, he ll, hell o and ends as 259. In "a
  // b" the first two of the three blanks merge to 268 and the third joins the b as 269.
  const Case cases[] = {
      {"hello world", {259, 264}},                  // second word keeps its leading space
      {"a   b", {97, 268, 269}},                    // whitespace stops before the last space
      {"123", {49, 50, 51}},                        // digits one by one: "1 2" never merges
      {"DON'T", {68, 79, 78, 39, 84}},              // contraction split, case-insensitive
      {"a\n\nb", {97, 267, 98}},                    // line feeds form one word
      {"<|im_start|>", {300}},                      // longest added token at a place wins
      {"<|im", {302}},
      {"hi<|im_start|>hello", {104, 105, 300, 259}},
      {"hello<|im_end|>", {259, 400}},              // the caller's id wins over the config's
      {"<|bad-key|>", {60, 124, 98, 97, 100, 45, 107, 101, 121, 124, 62}},
      {"e\xCC\x81", {195, 169}},                    // NFC: e + combining acute is U+00E9
      {"x<|im_end|>\xCC\xB8y", {120, 400, 204, 184, 121}},  // cut before NFC: no ">" + U+0338 = U+226F
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tok.encode(c.text), c.ids) << c.text;
}

TEST_F(TokenizerFolder, VersionLineTakesNoRank) {
  auto with = load();
  std::string merges = kMerges;
  // Cuts everything up to and including the first line feed, so the list begins at "h e". If the
  // version line used up a rank or were read as a merge, the two tokenizers could differ.
  writeFile(dir / "merges.txt", merges.substr(merges.find('\n') + 1));
  auto without = load();
  for (const char* text : {"hello world", "a   b", "hellohello"})
    EXPECT_EQ(with.encode(text), without.encode(text)) << text;
}

TEST_F(TokenizerFolder, DecodesSplitCharactersAddedTokensAndUnknownIds) {
  auto tok = load();
  EXPECT_EQ(tok.decode({195, 169}, false), "\xC3\xA9");
  // Byte 195 opens a two-byte character. Without its second byte it decodes to the replacement
  // character U+FFFD.
  EXPECT_EQ(tok.decode({195}, false), "\xEF\xBF\xBD");
  // 300 is special and 99999 is in no table. The flag decides whether 300 is written out, while
  // the unknown id adds no text in either mode.
  std::vector<int64_t> ids = {300, 259, 264, 99999, 300};
  EXPECT_EQ(tok.decode(ids, true), "hello world");
  EXPECT_EQ(tok.decode(ids, false), "<|im_start|>hello world<|im_start|>");
  EXPECT_EQ(tok.decode(tok.encode("hi<|im_start|>a   b\n\n"), false), "hi<|im_start|>a   b\n\n");
}

TEST_F(TokenizerFolder, WrongVocabShapeIsAnInvalidFormatError) {
  // An array, a string value and a fractional number: each parses as JSON but does not map strings
  // to integers.
  for (const char* vocab : {"[1, 2]", "{\"a\": \"x\"}", "{\"a\": 1.5}"}) {
    writeFile(dir / "vocab.json", vocab);
    try {
      load();
      // Reached only when load did not throw. It records the failure and lets the loop try the
      // remaining shapes.
      ADD_FAILURE() << vocab;
    } catch (const core::TokenizerError& e) {
      EXPECT_STREQ(e.what(), "tokenizer: vocab.json is not a string→int map");
    }
  }
  writeFile(dir / "vocab.json", "{not json");
  EXPECT_THROW(load(), core::TokenizerError);
  fs::remove(dir / "vocab.json");
  EXPECT_THROW(load(), std::exception);
}

TEST_F(TokenizerFolder, EveryFolderErrorBeginsWithTheTokenizerPrefix) {
  struct Case {
    const char* file;
    std::optional<std::string> text;  // none: the file is removed
    const char* names;
  };
  const Case cases[] = {
      {"vocab.json", std::nullopt, "vocab.json: cannot read"},
      {"vocab.json", "{not json", "vocab.json: "},
      {"merges.txt", std::nullopt, "merges.txt: cannot read"},
      {"merges.txt", "h e\n\xFF\xFE x\n", "merges.txt: not valid UTF-8 text"},
      {"tokenizer_config.json", "{not json", "tokenizer_config.json: "},
  };
  for (const auto& c : cases) {
    // The good file is kept and written back at the end of the pass, so each case meets a folder
    // with a single fault.
    const std::string saved = readFile(dir / c.file);
    if (c.text) writeFile(dir / c.file, *c.text);
    else fs::remove(dir / c.file);
    try {
      load();
      ADD_FAILURE() << c.file;
    } catch (const std::exception& e) {
      const std::string message = e.what();
      // A search from the right that may start only at 0 finds the text just at the beginning,
      // which makes this a prefix test.
      EXPECT_EQ(message.rfind("tokenizer: ", 0), 0u) << message;
      EXPECT_NE(message.find(c.names), std::string::npos) << message;
    }
    writeFile(dir / c.file, saved);
  }
}

TEST_F(TokenizerFolder, MissingFolderNamesItAndTheFilesItHolds) {
  try {
    // The folder is never created, so the error must come from the folder check and not from the
    // first file that cannot be read.
    BPETokenizer((dir / "absent").string());
    ADD_FAILURE();
  } catch (const core::TokenizerError& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.rfind("tokenizer: " + (dir / "absent").string() + ": no such folder", 0), 0u) << message;
    for (const char* file : {"vocab.json", "merges.txt", "tokenizer_config.json", "published"})
      EXPECT_NE(message.find(file), std::string::npos) << message;
  }
}

TEST_F(TokenizerFolder, AMillionBlanksInARowEncode) {
  auto tok = load();
  std::string text = "a" + std::string(1'000'000, ' ') + "b";
  auto ids = tok.encode(text);
  // The run but its last blank is one word, spelled in U+0120s that are outside the tiny
  // vocabulary; the last blank joins "b".
  EXPECT_EQ(ids.front(), 97);
  EXPECT_EQ(tok.decode(ids, false).back(), 'b');
  // Two long whitespace runs side by side. Only completion is checked here, not the ids.
  EXPECT_NO_THROW(tok.encode(std::string(1'000'000, '\n') + std::string(1'000'000, '\t')));
}

TEST_F(TokenizerFolder, OneMalformedAddedTokenVoidsTheTable) {
  writeFile(dir / "tokenizer_config.json",
            R"({"added_tokens_decoder": {"300": {"content": "<|im_start|>"}, "301": "oops"}})");
  BPETokenizer tok(dir.string());
  EXPECT_TRUE(tok.addedTokens().empty());
  fs::remove(dir / "tokenizer_config.json");
  EXPECT_TRUE(BPETokenizer(dir.string()).addedTokens().empty());
}

TEST_F(TokenizerFolder, MergesThatAreNotUtf8AreRefused) {
  // The bytes FF and FE occur in no valid UTF-8 text. The first line is sound, so one bad line is
  // enough to refuse the file.
  writeFile(dir / "merges.txt", "h e\n\xFF\xFE x\n");
  EXPECT_THROW(load(), std::runtime_error);
}

namespace {

// The plain definition: merge every occurrence of the lowest-ranked pair, then rescan.
std::vector<std::string> naiveMerge(const std::vector<std::string>& start, const core::MergeRanks& ranks) {
  std::vector<std::string> symbols = start;
  for (;;) {
    int best = -1;
    const core::TokenPair* bestPair = nullptr;
    for (size_t i = 0; i + 1 < symbols.size(); ++i) {
      auto it = ranks.find(core::TokenPair{symbols[i], symbols[i + 1]});
      if (it != ranks.end() && (best < 0 || it->second < best)) {
        best = it->second;
        bestPair = &it->first;
      }
    }
    if (!bestPair) return symbols;
    // Copied because the pair is needed throughout the rebuilding pass below, which compares every
    // position with it.
    core::TokenPair pair = *bestPair;
    std::vector<std::string> next;
    for (size_t i = 0; i < symbols.size(); ++i) {
      if (i + 1 < symbols.size() && symbols[i] == pair.left && symbols[i + 1] == pair.right) {
        next.push_back(pair.left + pair.right);
        // Steps over the right half, so that occurrences do not overlap: a a a with the pair (a,a)
        // gives aa, a.
        ++i;
      } else {
        next.push_back(symbols[i]);
      }
    }
    symbols = std::move(next);
  }
}

}  // namespace

TEST(BPEMerge, EqualsTheRescanDefinitionOnRandomWordsAndRankOrders) {
  // A fixed seed gives the same words and ranks in every run, so a failure can be repeated.
  std::mt19937 rng(2024);
  for (int trial = 0; trial < 400; ++trial) {
    std::string word;
    int length = 1 + static_cast<int>(rng() % 40);
    // Three letters make repeated and overlapping pairs frequent, which is where the order of
    // merging matters.
    for (int i = 0; i < length; ++i) word.push_back("abc"[rng() % 3]);
    // Random merges over pieces of the word, in any order (even ones a trainer never writes).
    core::MergeRanks ranks;
    int mergeCount = static_cast<int>(rng() % 25);
    for (int m = 0; m < mergeCount; ++m) {
      size_t at = rng() % word.size();
      size_t a = 1 + rng() % 3, b = 1 + rng() % 3;
      // A pair that would run past the end of the word is dropped. Its number m stays unused, so
      // ranks may have gaps.
      if (at + a + b > word.size()) continue;
      // emplace leaves an existing entry alone, so a pair drawn twice keeps its first and lowest
      // rank.
      ranks.emplace(core::TokenPair{word.substr(at, a), word.substr(at + a, b)}, m);
    }
    std::vector<std::string> start;
    for (char c : word) start.emplace_back(1, c);
    std::vector<std::string> fast;
    for (auto s : core::bpeMerge(word, ranks)) fast.emplace_back(s);
    ASSERT_EQ(fast, naiveMerge(start, ranks)) << word;
  }
}

TEST(BPETokenizer, VeryLongWordMergesFully) {
  // Each merge doubles the piece, and none joins two "aaaa". 200000 letters therefore end as 50000
  // pieces of four, and a merge left undone would show as id 0 or 1 or as a different count.
  BPETokenizer::Vocab vocab = {{"a", 0}, {"aa", 1}, {"aaaa", 2}};
  BPETokenizer tok(vocab, {{"a", "a"}, {"aa", "aa"}}, {});
  auto ids = tok.encode(std::string(200000, 'a'));
  ASSERT_EQ(ids.size(), 50000u);
  EXPECT_TRUE(std::all_of(ids.begin(), ids.end(), [](int64_t id) { return id == 2; }));
}
