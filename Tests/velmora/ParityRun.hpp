#pragma once
// What the parity command tests share: a stage run on the installed program, copies of a dump
// with an edited run.json, and the reading of a comparison line.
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
  EXPECT_EQ(r.status.code, code) << r.err;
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

}  // namespace velmora::test
