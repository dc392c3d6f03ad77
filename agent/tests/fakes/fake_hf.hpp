#pragma once
// A stand-in for the model hub's command line: a shell script that records each run's
// arguments and environment, then runs the test's own shell body with $dir (the local folder),
// $repo, $remote and $rec (the record folder) set. Bodies below cover the usual behaviours.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Fixtures/FakePrograms.hpp"

namespace fakes {

struct FakeHf {
  std::filesystem::path program, rec;

  FakeHf(const std::filesystem::path& folder, const std::string& body) : program(folder / "hf"), rec(folder / "hf-runs") {
    std::filesystem::create_directories(rec);
    fixtures::writeScript(program, "rec='" + rec.string() + "'\n"
                                   "run=$(( $(cat \"$rec/count\" 2>/dev/null || echo 0) + 1 ))\n"
                                   "echo $run > \"$rec/count\"\n"
                                   "printf '%s\\n' \"$@\" > \"$rec/argv.$run\"\n"
                                   "env > \"$rec/env.$run\"\n"
                                   "dir=\"$3\"; repo=\"$5\"; remote=\"$6\"\n" +
                                       body);
  }
  int runs() const {
    std::ifstream in(rec / "count");
    int n = 0;
    in >> n;
    return n;
  }
  static std::vector<std::string> lines(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::vector<std::string> argv(int run) const { return lines(rec / ("argv." + std::to_string(run))); }
  std::vector<std::string> env(int run) const { return lines(rec / ("env." + std::to_string(run))); }
  // The value of one variable in a run's environment, or "<unset>".
  std::string var(int run, const std::string& name) const {
    for (auto& e : env(run))
      if (e.rfind(name + "=", 0) == 0) return e.substr(name.size() + 1);
    return "<unset>";
  }

  // Writes the requested file into the local folder.
  static std::string writes(const std::string& content = "weights") {
    return "mkdir -p \"$(dirname \"$dir/$remote\")\"\nprintf '%s' '" + content + "' > \"$dir/$remote\"\n";
  }
  // Grows the file by one byte every `pause` seconds, `steps` times, then exits 0.
  static std::string grows(int steps, const std::string& pause) {
    return "mkdir -p \"$(dirname \"$dir/$remote\")\"\ni=0\nwhile [ $i -lt " + std::to_string(steps) +
           " ]; do printf x >> \"$dir/$remote\"; sleep " + pause + "; i=$((i+1)); done\n";
  }
  // Never grows and never ends by itself; its grandchild ignores SIGTERM and records its pid.
  static std::string stalls() {
    return "(trap '' TERM; exec sleep 1000) &\necho $! > \"$rec/grandchild\"\nwait\n";
  }
};

}  // namespace fakes
