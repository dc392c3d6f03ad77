/*
 * Builds the text encoder for the model cache in two stages: the load functions require the
 * checkpoint and construct the conditioner around it, and loadWeights later forwards to that
 * conditioner for the reading of tensors.
 */
#include "velmora/H3/H3TextEncoder.hpp"

#include "H3/H3Conditioner.hpp"
#include "velmora/Program/ModelFiles.hpp"
#include "velmora/Program/Resources.hpp"

namespace velmora {

int64_t H3TextEncoder::loadWeights() { return model->loadWeights(); }

std::shared_ptr<H3TextEncoderModel> loadH3TextEncoder(const std::string& checkpoint, bool stream,
                                                      const std::string& tokenizerFolder) {
  ModelFiles::require(checkpoint);
  return std::make_shared<H3TextEncoder>(std::make_shared<h3::H3Conditioner>(checkpoint, tokenizerFolder, stream));
}

std::shared_ptr<H3TextEncoderModel> loadH3TextEncoder(const std::string& checkpoint, bool stream) {
  return loadH3TextEncoder(checkpoint, stream, Resources::path("qwen25_tokenizer"));
}

}  // namespace velmora
