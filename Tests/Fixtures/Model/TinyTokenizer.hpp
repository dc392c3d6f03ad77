#pragma once
// A tokenizer folder of the Qwen layout (vocab.json, merges.txt, tokenizer_config.json) with a
// byte-level vocabulary of the 256 byte tokens, and the same folder installed beside the running
// program where Resources::path finds it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace fixtures {

struct TinyTokenizer {
  struct Added {
    std::string text;
    int64_t id;
    bool special = true;
  };
  // Byte ids in the byte-level encoder's order, printable bytes first (so "\n" is 198), else
  // each byte's own value.
  bool encoderOrder = true;
  // The merges of the role word "user" (872) and of a double line feed (271) that the chat
  // templates meet.
  bool chatMerges = true;
  // tokenizer_config.json's added tokens: by default the chat markers 151644 and 151645 and the
  // vision markers 151652 (start), 151653 (end) and 151655 (image pad).
  std::vector<Added> added{{"<|im_start|>", 151644},
                           {"<|im_end|>", 151645},
                           {"<|vision_start|>", 151652},
                           {"<|vision_end|>", 151653},
                           {"<|image_pad|>", 151655}};

  void write(const std::filesystem::path& folder) const;
};

// The default tokenizer as <prefix>/share/velmora/qwen25_tokenizer for a program in
// <prefix>/<dir>/.
void installTokenizerBesideProgram();
// The folder `name` written by `write` beside the running program, once per program.
void installResourceBesideProgram(const std::string& name,
                                  void (*write)(const std::filesystem::path& folder));

}  // namespace fixtures
