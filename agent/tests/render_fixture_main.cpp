// A render machine's installation for the agent's end-to-end render on the real worker: the
// built program copied beside its tokenizer folder, and the tiny Z-Image files in the real
// tensor layout under a models root.
//   agent-render-fixture <velmora> <prefix> <models>
#include <filesystem>
#include <iostream>

#include "Fixtures/Model/TinyTokenizer.hpp"
#include "Fixtures/Model/TinyZImage.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: agent-render-fixture <velmora> <prefix> <models>\n";
    return 64;
  }
  const fs::path prefix = argv[2];
  fs::create_directories(prefix / "bin");
  // A copy: the program finds its resources beside its own path, links resolved.
  fs::copy_file(argv[1], prefix / "bin/velmora", fs::copy_options::overwrite_existing);
  fixtures::TinyTokenizer{}.write(prefix / "share/velmora/qwen25_tokenizer");
  fixtures::writeZImageModels(argv[3]);
  return 0;
}
