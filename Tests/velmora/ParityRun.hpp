#pragma once
// What the parity command tests share: a stage run on the installed program, copies of a dump
// with an edited run.json, the reading of a comparison line, and a suite over one dump.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "Support/AtomicFile.hpp"
#include "velmora/Ideogram4Fixture.hpp"

namespace velmora::test {

// The stage's standard output when it exits with `code` 0, else its error output.
inline std::string runStage(const InstalledProgram& installed, const std::vector<std::string>& args,
                            int code = 0) {
  const auto r = installed.run(args);
  EXPECT_EQ(r.status.code, code) << r.out << r.err;
  return code == 0 ? r.out : r.err;
}

// A copy of the dump at `copy` with run.json changed.
inline fs::path editedDump(const fs::path& dump, const fs::path& copy,
                           const std::function<void(nlohmann::json&)>& edit) {
  fs::copy(dump, copy, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  auto run = nlohmann::json::parse(support::readFile(copy / "run.json"));
  edit(run);
  std::ofstream(copy / "run.json") << run.dump();
  return copy;
}

// The comparison line of `name` ends in cosine 1.000000 (the relative error may show the last
// bits of a thread count other than the dump writer's).
inline bool agrees(const std::string& out, const std::string& name) {
  const size_t at = out.find("  " + name + ": rel max err ");
  if (at == std::string::npos) return false;
  const size_t end = out.find('\n', at);
  return out.compare(end - 17, 17, ", cosine 1.000000") == 0;
}

// A suite over one dump: `Family::Installed` (an InstalledProgram) is installed once per suite and
// `Family::write(installed, dump)` writes the dump folder <dir>/dump from it.
template <typename Family>
struct DumpSuite : ::testing::Test {
  using Installed = typename Family::Installed;
  static inline Installed* installed = nullptr;
  static inline fs::path dump;
  static void SetUpTestSuite() {
    installed = new Installed;
    dump = installed->dir / "dump";
    Family::write(*installed, dump);
  }
  static void TearDownTestSuite() {
    delete installed;
    installed = nullptr;
  }
  // Runs the stage; expects exit 0 unless told.
  std::string run(const std::vector<std::string>& args, int code = 0) const { return runStage(*installed, args, code); }
  // A copy of the dump with run.json changed, then `files` changed when given.
  fs::path edited(const std::string& name, const std::function<void(nlohmann::json&)>& edit,
                  const std::function<void(const fs::path&)>& files = nullptr) const {
    const fs::path copy = editedDump(dump, installed->dir / name, edit);
    if (files) files(copy);
    return copy;
  }
};

}  // namespace velmora::test
