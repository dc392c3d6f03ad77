// Tokenising a long prompt with a synthetic byte-level BPE table of realistic size.
#include <benchmark/benchmark.h>

#include <random>

#include "VelmoraCore/BPETokenizer.hpp"

namespace {

struct Table {
  core::BPETokenizer::Vocab vocab;
  core::BPETokenizer::Merges merges;
};

// Merges of every letter pair, then of every space-letter pair, then of frequent bigram pairs.
Table syntheticTable() {
  Table t;
  int64_t id = 0;
  // Every single byte gets an id, 0 to 255, so any text can be encoded even where no merge
  // applies.
  for (int b = 0; b < 256; ++b) t.vocab[core::BPETokenizer::byteLevelEncode(std::string(1, char(b)))] = id++;
  // The position in merges is the merge's rank, and byte-pair encoding applies lower ranks first,
  // so the order of the loops below shapes the result.
  auto addMerge = [&](const std::string& left, const std::string& right) {
    t.merges.emplace_back(left, right);
    t.vocab.emplace(left + right, id++);
  };
  const std::string space = core::BPETokenizer::byteLevelEncode(" ");
  for (char a = 'a'; a <= 'z'; ++a) addMerge(space, std::string(1, a));
  for (char a = 'a'; a <= 'z'; ++a)
    for (char b = 'a'; b <= 'z'; ++b) addMerge(std::string(1, a), std::string(1, b));
  // Both sides of these merges are letter pairs added by the loop above, so "th" and "in" must
  // already exist before "thin" can form. The table ends at 256 + 26 + 676 + 100 = 1058 entries.
  for (const char* pair : {"th", "he", "in", "er", "an", "re", "on", "at", "en", "nd"})
    for (const char* next : {"th", "he", "in", "er", "an", "re", "on", "at", "en", "nd"}) addMerge(pair, next);
  return t;
}

std::string prompt(int words) {
  // A fixed seed gives the same text in every run, which keeps timings and token counts
  // comparable.
  std::mt19937 rng(7);
  std::string text;
  for (int w = 0; w < words; ++w) {
    // The remainder is 0 to 8, so words have 2 to 10 letters.
    int length = 2 + static_cast<int>(rng() % 9);
    if (w) text += (w % 17 == 0) ? ", " : " ";
    for (int i = 0; i < length; ++i) text.push_back(static_cast<char>('a' + rng() % 26));
  }
  return text;
}

void BM_TokenizePrompt(benchmark::State& state) {
  Table table = syntheticTable();
  // The special token's id lies far above the table's last id, 1057, so the two cannot collide.
  core::BPETokenizer tokenizer(table.vocab, table.merges, {{"<|im_start|>", 900000}});
  std::string text = prompt(static_cast<int>(state.range(0)));
  size_t tokens = 0;
  for (auto _ : state) {
    auto ids = tokenizer.encode(text);
    tokens = ids.size();
    benchmark::DoNotOptimize(ids.data());
  }
  state.counters["tokens"] = static_cast<double>(tokens);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TokenizePrompt)->Arg(4000)->Unit(benchmark::kMillisecond);

void BM_TokenizeOneLongWord(benchmark::State& state) {
  Table table = syntheticTable();
  core::BPETokenizer tokenizer(table.vocab, table.merges, {});
  std::mt19937 rng(3);
  std::string word;
  // Without a space or comma the text is one unbroken run of letters, so merging cannot be split
  // up at word boundaries as in the prompt benchmark.
  for (int64_t i = 0; i < state.range(0); ++i) word.push_back(static_cast<char>('a' + rng() % 26));
  for (auto _ : state) benchmark::DoNotOptimize(tokenizer.encode(word).size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * word.size()));
}
BENCHMARK(BM_TokenizeOneLongWord)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
