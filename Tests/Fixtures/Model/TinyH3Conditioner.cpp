/*
 * Joins a tiny Qwen3-VL text tower and vision tower into one prompt-encoder checkpoint. Both get
 * the same hidden width, so the vision output fits the text stream. The plain form keeps the text
 * tower's own keys; the P-H3 form moves both towers under other prefixes and adds the text
 * connector.
 */
#include "Fixtures/Model/TinyH3Conditioner.hpp"

#include "Fixtures/Model/TinyTokenizer.hpp"
#include "Fixtures/Model/TinyQwen3VLText.hpp"
#include "Fixtures/Model/TinyQwen3VLVision.hpp"

namespace fixtures {
namespace fs = std::filesystem;

TinyCheckpoint TinyH3Conditioner::checkpoint() const {
  TinyQwen3VLText text;
  text.vocab = 151676;
  text.hidden = hidden;
  text.layers = textLayers;
  text.heads = 1;
  text.kvHeads = 1;
  text.mlp = 32;
  text.seed = seed;
  TinyQwen3VLVision vision;
  vision.out = hidden;
  vision.blocks = visionBlocks;
  vision.seed = seed + 1000;
  TinyCheckpoint out;
  if (!pH3) {
    out = text.checkpoint();
    vision.addTo(out);
    return out;
  }
  // The named local keeps the map alive for the loop; tensors() returns a reference that would
  // dangle on a temporary.
  const TinyCheckpoint textTower = text.checkpoint();
  // substr(6) cuts the leading "model." so that the longer prefix replaces it.
  for (const auto& [name, stored] : textTower.tensors())
    out.add("model.language_model." + name.substr(6), stored.array, stored.dtype);
  vision.addTo(out, "model.");
  const int64_t in = 5 * hidden;
  out.add("text_connector.input_mean", randomTensor({in}, at::kFloat, seed + 1) * 0.1);
  out.add("text_connector.input_std", randomTensor({in}, at::kFloat, seed + 2).abs() + 0.5);
  out.add("text_connector.proj.weight", randomTensor({connectorOut, in}, at::kFloat, seed + 3) * 0.1);
  out.add("text_connector.output_mean", randomTensor({connectorOut}, at::kFloat, seed + 4));
  out.add("text_connector.output_std", randomTensor({connectorOut}, at::kFloat, seed + 5).abs() + 0.5);
  out.add("text_connector.sink_embedding", randomTensor({connectorOut}, at::kFloat, seed + 6) * 3);
  return out;
}

void writeH3Tokenizer(const fs::path& folder) {
  TinyTokenizer tokenizer;
  tokenizer.encoderOrder = false;
  tokenizer.chatMerges = false;
  // The largest id, 151655, lies inside the 151676-row vocabulary that checkpoint() gives the text
  // tower.
  tokenizer.added = {{"<|endoftext|>", 151643}, {"<|vision_start|>", 151652}, {"<|vision_end|>", 151653},
                     {"<|image_pad|>", 151655}};
  tokenizer.write(folder);
}

}  // namespace fixtures
