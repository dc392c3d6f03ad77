#pragma once
// The argument rules every image render shares: (flag, value) pairs, the family's flags and
// messages, the members' flags and checks through a table, then the post-pair checks in order
// (prompt and output folder, the member's own, width, height, batch).
#include <ATen/core/ScalarType.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "VelmoraCore/Int8Storage.hpp"
#include "velmora/ImageFamily/FamilyOptions.hpp"
#include "velmora/Program/CommandHelp.hpp"

namespace velmora::ImageArguments {

// The family fields of a member's options.
struct Fields {
  std::string& prompt;
  std::string& out;
  int64_t& width;
  int64_t& height;
  uint64_t& seed;
  int64_t& batch;
  std::string& models;
};

// A member's own flag with what its value sets (throwing its own message).
using Flag = std::pair<std::string, std::function<void(const std::string&)>>;

struct Member {
  std::string usage;
  std::vector<Flag> flags;
  // The member's checks after the prompt and output folder, before the size rule.
  std::function<void()> checks;
  // After `checks`: true ends parsing before the size and batch rules (Qwen-Image's edit size).
  std::function<bool()> endsBeforeSize;
  // How "--prompt-file" reads its file; readPrompt when unset.
  std::function<std::string(const std::string&)> promptFile;
  // Whether "--batch" is a flag of the member (else it is an unknown flag).
  bool takesBatch = true;
  // The files the member reads besides the prompt file (its checkpoints, Qwen-Image's edit
  // pictures), which no image or record of the render may replace.
  std::function<std::vector<std::string>()> inputs;
};

// Last of all, an output folder whose image_N.png or run.json is the prompt file or one of the
// member's inputs is refused: "--out <dir> would overwrite the input <file>".
void read(const std::vector<std::string>& args, const Fields& fields, const Member& member);

// The file's UTF-8 text without trailing line breaks (a CR LF pair counts as one); throws a
// message naming the path when it cannot be read or is not UTF-8.
std::string readPrompt(const std::string& path);
// The file's whole text, which must be UTF-8; the same errors as readPrompt.
std::string readText(const std::string& path);
// The same rule on text already read.
std::string stripTrailingLineBreaks(std::string text);

// "--storage" over every storage name, else "unknown storage <value>".
Flag storageFlag(core::Int8Storage& target);
// "--storage" with only int8 and w8a8, else "--storage int8|w8a8".
Flag renderStorageFlag(core::Int8Storage& target);
// "--vae-dtype" with the given names among bf16, f32 and f16, else "--vae-dtype a|b|…".
Flag vaeDtypeFlag(at::ScalarType& target, std::vector<std::string> names);

// The help of a member's options: the family's (prompt, output folder, size, seed, batch when
// the member takes it), the member's `own` (one named like a family option replaces it), then
// the models root with the member's `files`.
std::vector<OptionHelp> familyHelp(std::vector<OptionHelp> own, const std::vector<std::string>& files,
                                   bool batch = true);

// `read` into the family fields of a member's options; the member table sets the rest.
inline void readInto(const std::vector<std::string>& args, ImageRender::FamilyOptions& o, const Member& member) {
  read(args, Fields{o.prompt, o.out, o.width, o.height, o.seed, o.batch, o.models}, member);
}

}  // namespace velmora::ImageArguments
