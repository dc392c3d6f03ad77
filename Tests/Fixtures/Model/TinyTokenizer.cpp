/*
 * Writes a byte-level tokenizer folder and can install such a folder where the running program
 * looks for its resources. The vocabulary starts with 256 single-byte tokens, to which a few
 * merged tokens with fixed ids may be added. Installation goes through a staging folder and a
 * rename, and relies on tokenizer_config.json being present as the mark of a finished folder.
 */
#include "Fixtures/Model/TinyTokenizer.hpp"

#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "VelmoraCore/BPETokenizer.hpp"

namespace fixtures {
namespace {

namespace fs = std::filesystem;

// True for 188 of the 256 byte values. In encoder order these take ids 0 to 187 and the other 68
// follow, so byte 10, the eleventh of the rest, gets 188 + 10 = 198.
bool printable(int b) { return (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174; }

std::string byteToken(int b) { return core::BPETokenizer::byteLevelEncode(std::string(1, char(b))); }

}  // namespace

void TinyTokenizer::write(const fs::path& folder) const {
  fs::create_directories(folder);
  std::vector<int> order;
  for (int b = 0; b < 256; ++b) {
    if (!encoderOrder || printable(b)) order.push_back(b);
  }
  if (encoderOrder) {
    for (int b = 0; b < 256; ++b) {
      if (!printable(b)) order.push_back(b);
    }
  }
  nlohmann::json vocab = nlohmann::json::object();
  for (size_t id = 0; id < order.size(); ++id) vocab[byteToken(order[id])] = id;
  std::string merges = "#version: 0.2\n";
  if (chatMerges) {
    vocab["er"] = 261;
    vocab["\u010a\u010a"] = 271;
    vocab["us"] = 355;
    vocab["user"] = 872;
    // Each merge builds on tokens that exist by then: "us" and "er" must both be formed before "us
    // er" can yield "user".
    merges += "e r\n\u010a \u010a\nu s\nus er\n";
  }
  std::ofstream(folder / "vocab.json") << vocab.dump();
  std::ofstream(folder / "merges.txt") << merges;
  nlohmann::json decoder = nlohmann::json::object();
  for (const Added& token : added) {
    decoder[std::to_string(token.id)] = {{"content", token.text}, {"special", token.special}};
  }
  std::ofstream(folder / "tokenizer_config.json") << nlohmann::json{{"added_tokens_decoder", decoder}}.dump();
}

void installTokenizerBesideProgram() {
  installResourceBesideProgram("qwen25_tokenizer", [](const fs::path& folder) { TinyTokenizer{}.write(folder); });
}

void installResourceBesideProgram(const std::string& name, void (*write)(const fs::path& folder)) {
  const fs::path program = fs::canonical("/proc/self/exe");
  const fs::path folder = program.parent_path().parent_path() / "share/velmora" / name;
  if (fs::exists(folder / "tokenizer_config.json")) return;
  // Written under a private name and renamed, so parallel test processes never see half a folder.
  fs::create_directories(folder.parent_path());
  const fs::path staging = folder.string() + ".tmp" + std::to_string(::getpid());
  write(staging);
  std::error_code ignored;
  // When another process got there first, the target is a folder with files in it and the rename
  // fails. That is fine, since its content serves as well; the next line then removes this
  // process's copy.
  fs::rename(staging, folder, ignored);
  fs::remove_all(staging, ignored);
}

}  // namespace fixtures
