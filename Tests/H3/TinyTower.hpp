/*
 * Writes a small model file and loads it, keeping the folder, the model and its progress lines
 * together for one test.
 */
#pragma once
// Loads a tiny H3 tower written into a scratch folder.
#include <memory>
#include <string>
#include <vector>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyH3Transformer.hpp"
#include "H3/H3Transformer.hpp"

namespace h3test {

struct TinyTower {
  // Members are destroyed in reverse order, so the model goes before the folder that holds its
  // file.
  fixtures::ScratchDir dir;
  std::string path;
  std::unique_ptr<h3::H3Transformer> model;
  std::vector<std::string> progress;

  explicit TinyTower(const fixtures::TinyH3Transformer& spec = {},
                     core::Int8Storage storage = core::Int8Storage::resident) {
    path = (dir / "dit.safetensors").string();
    spec.write(path);
    // The file must exist by now. The callback captures this, so the object has to stay at its
    // address while the model can report.
    model = std::make_unique<h3::H3Transformer>(path, storage, std::nullopt, h3::H3Transformer::Config{},
                                                [this](const std::string& line) { progress.push_back(line); });
  }
  h3::H3Transformer& operator*() { return *model; }
  h3::H3Transformer* operator->() { return model.get(); }
};

}  // namespace h3test
