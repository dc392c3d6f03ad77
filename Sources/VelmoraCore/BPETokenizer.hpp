#pragma once
// Byte-level BPE over a published tokenizer folder (vocab.json, merges.txt and optionally
// tokenizer_config.json) or over tables a caller already holds. Immutable once built.
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace core {

struct TokenPair {
  std::string left;
  std::string right;
  bool operator==(const TokenPair&) const = default;
};

class TokenizerError : public std::runtime_error {
 public:
  explicit TokenizerError(const std::string& message)
      : std::runtime_error("tokenizer: " + message), message_(message) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

class BPETokenizer {
 public:
  using Vocab = std::unordered_map<std::string, int64_t>;
  using Merges = std::vector<std::pair<std::string, std::string>>;

  // Reads directory + "/vocab.json", "/merges.txt" and "/tokenizer_config.json"; extraTokens
  // win over the config's added tokens. A missing folder, file and JSON errors throw
  // TokenizerError naming the folder or file.
  explicit BPETokenizer(const std::string& directory,
                        const std::map<std::string, int64_t>& extraTokens = {});
  BPETokenizer(const Vocab& vocab, const Merges& merges, const Vocab& addedTokens);
  ~BPETokenizer();
  BPETokenizer(const BPETokenizer&) = delete;
  BPETokenizer& operator=(const BPETokenizer&) = delete;

  // Cuts the added tokens out of the text as it stands, then normalises (NFC), pre-tokenises and
  // merges the text between them.
  std::vector<int64_t> encode(std::string_view text) const;
  std::string decode(const std::vector<int64_t>& ids, bool skipAdded) const;
  const Vocab& addedTokens() const;

  // The byte-level spelling of raw bytes (GPT-2's printable alphabet).
  static std::string byteLevelEncode(std::string_view bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace core
