#pragma once
// The H3 text encoder as the model cache holds it.
#include <memory>
#include <string>

#include "velmora/H3/H3Models.hpp"

namespace h3 {
class H3Conditioner;
}

namespace velmora {

class H3TextEncoder final : public H3TextEncoderModel {
 public:
  explicit H3TextEncoder(std::shared_ptr<h3::H3Conditioner> model) : model(std::move(model)) {}
  int64_t loadWeights() override;
  std::shared_ptr<h3::H3Conditioner> model;
};

// Opens the conditioner of a checkpoint with the tokenizer folder, its text layers streamed
// when asked; reads no tensor until loadWeights.
std::shared_ptr<H3TextEncoderModel> loadH3TextEncoder(const std::string& checkpoint, bool stream,
                                                      const std::string& tokenizerFolder);
// The same with the tokenizer installed beside the program.
std::shared_ptr<H3TextEncoderModel> loadH3TextEncoder(const std::string& checkpoint, bool stream);

}  // namespace velmora
