/*
 * Turns a flat list of flag and value strings into the options of one image render, and builds the
 * help entries and ready-made flags that go with them. Parsing writes through the references in
 * Fields and hands flags the family does not know to the member's table. The checks wait until the
 * last pair is in, because flags may come in any order and a later one overrides an earlier one.
 * Refusals raised here are thrown as SmokeError, so the first broken rule ends the parse.
 */
#include "velmora/ImageFamily/ImageArguments.hpp"

#include <algorithm>

#include "Support/AtomicFile.hpp"
#include "Support/NumberText.hpp"
#include "Support/SameFile.hpp"
#include "Support/Utf8Text.hpp"
#include "velmora/Program/ModelFiles.hpp"
#include "velmora/Program/OptionNumbers.hpp"
#include "velmora/Program/Paths.hpp"
#include "velmora/Program/SharedOptions.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora::ImageArguments {
namespace {

void checkSize(const char* name, int64_t value) {
  // Both ends are allowed: 256 and 2048 pass, 1008 passes as 63 * 16, and 1000 fails because it
  // leaves a remainder of 8.
  if (value % 16 != 0 || value < 256 || value > 2048) {
    throw SmokeError(std::string("--") + name + " must be a multiple of 16 from 256 to 2048, got " +
                     std::to_string(value));
  }
}

// The render writes image_1.png ... image_<batch>.png and run.json into the folder.
void refuseInputsAsOutputs(const Fields& f, const std::vector<std::string>& inputs) {
  support::FileUse files;
  files.reads(inputs);
  const std::string out = "--out " + f.out;
  files.writes(out, f.out + "/run.json");
  // The names must match those the render writes, counted from 1: a batch of 2 registers
  // image_1.png and image_2.png beside run.json.
  for (int64_t n = 1; n <= f.batch; ++n) files.writes(out, f.out + "/image_" + std::to_string(n) + ".png");
  if (auto shared = files.overlap()) throw SmokeError(*shared);
}

}  // namespace

std::string stripTrailingLineBreaks(std::string text) {
  // U+0085, U+2028 and U+2029 end in these UTF-8 tails; LF, VT, FF and CR are single bytes.
  auto endsWith = [&](std::string_view tail) {
    // The length test comes first, since the unsigned subtraction would wrap on a text shorter
    // than the tail.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  };
  // Each pass removes one break, so "a\r\n" loses the LF and then the CR. Breaks inside the text
  // stay, and a text made of breaks alone ends up empty.
  while (!text.empty()) {
    const char last = text.back();
    if (last == '\n' || last == '\v' || last == '\f' || last == '\r') {
      text.pop_back();
    } else if (endsWith("\xC2\x85")) {
      text.resize(text.size() - 2);
    } else if (endsWith("\xE2\x80\xA8") || endsWith("\xE2\x80\xA9")) {
      text.resize(text.size() - 3);
    } else {
      break;
    }
  }
  return text;
}

std::string readText(const std::string& path) {
  std::string text = support::readFile(path);
  // Checked before any stripping, which compares raw bytes and relies on whole UTF-8 sequences.
  if (!support::isValidUtf8(text)) throw SmokeError("cannot read " + path + ": not UTF-8 text");
  return text;
}

std::string readPrompt(const std::string& path) { return stripTrailingLineBreaks(readText(path)); }

void read(const std::vector<std::string>& args, const Fields& f, const Member& member) {
  f.models = Paths::models();
  std::string promptFile;
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    // An odd argument count shows up here at the last flag, before its name is looked at, so even
    // an unknown flag is reported as lacking a value.
    if (i + 1 >= args.size()) throw SmokeError(flag + " needs a value\n" + member.usage);
    const std::string& value = args[i + 1];
    if (flag == "--prompt") {
      f.prompt = value;
      // A prompt given later replaces the file's text, so the file no longer counts as an input in
      // the overlap check.
      promptFile.clear();
    } else if (flag == "--prompt-file") {
      f.prompt = member.promptFile ? member.promptFile(value) : readPrompt(value);
      promptFile = value;
    } else if (flag == "--out") {
      f.out = value;
    } else if (flag == "--models") {
      f.models = value;
      ModelFiles::givenRoot(value);
    } else if (flag == "--width") {
      f.width = OptionNumbers::integer(flag, value);
    } else if (flag == "--height") {
      f.height = OptionNumbers::integer(flag, value);
    } else if (flag == "--batch" && member.takesBatch) {
      // When the member takes no batch, the flag falls through to the member's table and is
      // unknown unless listed there.
      f.batch = OptionNumbers::integer(flag, value);
    } else if (flag == "--seed") {
      f.seed = OptionNumbers::seed(flag, value);
    } else {
      bool known = false;
      // Reached after the family's names have failed to match, so a table entry named like a
      // family flag handled above is never called. Among duplicate entries the first wins.
      for (const auto& [name, set] : member.flags) {
        if (name == flag) {
          set(value);
          known = true;
          break;
        }
      }
      if (!known) throw SmokeError("unknown flag " + flag + "\n" + member.usage);
    }
  }
  // This also catches a prompt file that held nothing but line breaks.
  if (f.prompt.empty() || f.out.empty()) throw SmokeError(member.usage);
  if (member.checks) member.checks();
  // Asked after the member's checks, so it can rely on what they settled. A true result skips the
  // size and batch rules, but the overlap check below still runs.
  if (!member.endsBeforeSize || !member.endsBeforeSize()) {
    checkSize("width", f.width);
    checkSize("height", f.height);
    if (f.batch < 1 || f.batch > 8) throw SmokeError("--batch 1 to 8");
  }
  std::vector<std::string> inputs = member.inputs ? member.inputs() : std::vector<std::string>{};
  inputs.push_back(promptFile);
  refuseInputsAsOutputs(f, inputs);
}

std::vector<OptionHelp> familyHelp(std::vector<OptionHelp> own, const std::vector<std::string>& files, bool batch) {
  std::vector<OptionHelp> all{
      {"--prompt-file", "<f>", "the prompt, read from a UTF-8 text file (line breaks at its end dropped); this or "
                               "--prompt is required, and the later of the two wins"},
      {"--prompt", "<text>", "the prompt itself"},
      {"--out", "<dir>", "the folder that receives image_1.png, image_2.png, ... and run.json (made when missing); "
                         "required"},
      {"--width", "<px>", "image width in pixels, a multiple of 16 from 256 to 2048; default 1024"},
      {"--height", "<px>", "image height in pixels, a multiple of 16 from 256 to 2048; default 1024"},
      {"--seed", "<n>", "seed of the initial noise, a whole number from 0 to 2^64 - 1; default 0"},
  };
  if (batch) all.push_back({"--batch", "<n>", "how many images, 1 to 8, each from its own noise; default 1"});
  for (auto& option : own) {
    // A member's option takes the place of the family's at the same position, which keeps the
    // listing order; new names follow in the member's order.
    auto same = std::find_if(all.begin(), all.end(), [&](const OptionHelp& o) { return o.name == option.name; });
    if (same != all.end()) {
      *same = std::move(option);
    } else {
      all.push_back(std::move(option));
    }
  }
  all.push_back(SharedOptions::models(files));
  return all;
}

Flag storageFlag(core::Int8Storage& target) {
  // The setter holds a reference, so the target must outlive the returned flag. A name that does
  // not parse leaves the target as it was.
  return {"--storage", [&target](const std::string& v) {
            const auto storage = core::parseStorage(v);
            if (!storage) throw SmokeError("unknown storage " + v);
            target = *storage;
          }};
}

Flag renderStorageFlag(core::Int8Storage& target) {
  // Only the two storages a render runs on; the parity tools take all four.
  return {"--storage", [&target](const std::string& v) {
            if (v == "int8") {
              target = core::Int8Storage::int8;
            } else if (v == "w8a8") {
              target = core::Int8Storage::w8a8;
            } else {
              throw SmokeError("--storage int8|w8a8");
            }
          }};
}

Flag vaeDtypeFlag(at::ScalarType& target, std::vector<std::string> names) {
  return {"--vae-dtype", [&target, names = std::move(names)](const std::string& v) {
            static const std::pair<const char*, at::ScalarType> known[] = {
                {"bf16", at::kBFloat16}, {"f32", at::kFloat}, {"f16", at::kHalf}};
            // The member's list decides what is accepted, and the table merely translates it, so
            // the names must come from the table for the target to be set.
            if (std::find(names.begin(), names.end(), v) != names.end()) {
              for (const auto& [name, dtype] : known) {
                if (v == name) target = dtype;
              }
              return;
            }
            std::string message = "--vae-dtype ";
            // The bar goes before each name but the first: bf16 and f32 give "--vae-dtype
            // bf16|f32".
            for (size_t i = 0; i < names.size(); ++i) message += (i ? "|" : "") + names[i];
            throw SmokeError(message);
          }};
}

}  // namespace velmora::ImageArguments
