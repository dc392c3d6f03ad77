#pragma once
// The one prompt text the Music 3 code model reads, built from a caption (markdown and
// «<|key value|>» tags allowed) and lyrics under bracketed section tags, and the tokenizer
// stored in the code model's own checkpoint.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace core {
class BPETokenizer;
class Checkpoint;
}  // namespace core

namespace music3::Music3Prompt {

inline constexpr int64_t imStart = 151644;
inline constexpr int64_t audioCFG = 151654;
inline constexpr int64_t audioStart = 151669;
inline constexpr int64_t maxPromptTokens = 5000;

std::string build(const std::string& caption, const std::string& lyrics);
std::string cleanCaption(const std::string& caption);
std::string normalizeLyrics(const std::string& lyrics);
std::string removeMarkdown(const std::string& text);
std::vector<std::string> splitLines(const std::string& text);
std::string rstrip(const std::string& text);

// From the checkpoint's "tokenizer_json" bytes; throws the checkpoint's, the JSON reader's and
// the tokenizer's errors (wrong special ids among them).
std::unique_ptr<core::BPETokenizer> tokenizer(const core::Checkpoint& checkpoint);

}  // namespace music3::Music3Prompt
