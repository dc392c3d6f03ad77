#pragma once
// The prompt side of the H3 video model: its tokenizer (the shared byte-level BPE plus seven
// added tokens), a prompt presented as token and image items (reference labels first, then the
// text), and the time-routed syntax in which <time a-b> ... </time> lines aim text at a stretch
// of the clip.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "H3/H3VSARoute.hpp"
#include "VelmoraCore/BPETokenizer.hpp"

namespace h3 {

struct H3PromptError : std::runtime_error {
  explicit H3PromptError(const std::string& description) : std::runtime_error(description) {}
  std::string description() const { return what(); }
};

struct H3Prompt {
  static constexpr int64_t visionStart = 151652;
  static constexpr int64_t visionEnd = 151653;
  static constexpr int64_t pad = 151643;
  static const std::map<std::string, int64_t>& extraTokens();

  enum class Reference : uint8_t { image, audio };

  struct Item {
    enum class Kind { token, image };
    Kind kind = Kind::token;
    int64_t value = 0;  // the token id, or the 0-based reference image index
    static Item token(int64_t id) { return {Kind::token, id}; }
    static Item image(int64_t index) { return {Kind::image, index}; }
    bool operator==(const Item&) const = default;
  };

  struct Piece {
    std::string text;
    int segment = 0;  // 0 outside every block, k for the k-th block
    bool operator==(const Piece&) const = default;
  };

  struct Routed {
    std::vector<Piece> pieces;
    std::vector<H3VSARoute::Span> spans;
    std::vector<H3VSARoute::Audience> audiences;

    // None when the prompt holds no time block; H3PromptError on a syntax error. Lines end at
    // "\n"; a carriage return before it is blank space to the tag patterns.
    static std::optional<Routed> parse(const std::string& prompt);
    // The segment of every text row: leading rows 0, then each piece's token count of its
    // segment. Throws std::invalid_argument when the pieces hold more tokens than textRows.
    std::vector<int32_t> textSegments(int64_t textRows, const core::BPETokenizer& tokenizer) const;
    std::vector<std::string> texts() const;
  };

  static std::unique_ptr<core::BPETokenizer> tokenizer(const std::string& directory);
  static std::vector<Item> present(const std::string& prompt, const std::vector<Reference>& references,
                                   const core::BPETokenizer& tokenizer,
                                   const std::optional<std::vector<std::string>>& pieces,
                                   const std::string& pictureLabel);
};

}  // namespace h3
