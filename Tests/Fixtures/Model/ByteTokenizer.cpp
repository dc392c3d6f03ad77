/*
 * Writes a small tokenizer folder: a vocabulary with one entry per byte value, a merges file with
 * only its version line, and a config naming the added tokens.
 */
#include "Fixtures/Model/ByteTokenizer.hpp"

#include <fstream>
#include <nlohmann/json.hpp>

#include "VelmoraCore/BPETokenizer.hpp"

namespace fixtures {

void writeByteTokenizer(const std::filesystem::path& folder, const std::map<std::string, int64_t>& added) {
  std::filesystem::create_directories(folder);
  nlohmann::json vocab = nlohmann::json::object();
  // The key is the byte's byte-level text form, since a raw byte from 128 up is not valid UTF-8 by
  // itself and dump() would throw on it.
  for (int b = 0; b < 256; ++b) vocab[core::BPETokenizer::byteLevelEncode(std::string(1, char(b)))] = b;
  std::ofstream(folder / "vocab.json") << vocab.dump();
  std::ofstream(folder / "merges.txt") << "#version: 0.2\n";
  nlohmann::json decoder = nlohmann::json::object();
  for (const auto& [text, id] : added) decoder[std::to_string(id)] = {{"content", text}, {"special", true}};
  std::ofstream(folder / "tokenizer_config.json") << nlohmann::json{{"added_tokens_decoder", decoder}}.dump();
}

}  // namespace fixtures
