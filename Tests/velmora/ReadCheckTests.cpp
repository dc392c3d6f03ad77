/*
 * Checks the read-check command from two sides: called in process, where the thrown error or the
 * output stream can be examined directly, and run as the built program, where exit code, standard
 * output and standard error count. Checkpoints are written to a scratch folder for each test, and
 * the expected dump is built from the same tensors that went into the file. A dump is the tensors'
 * raw bytes joined in name order, while a timing run prints a single line.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <regex>
#include <sstream>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "Support/Subprocess.hpp"
#include "VelmoraCore/LoadError.hpp"
#include "velmora/InstalledProgram.hpp"
#include "velmora/Checks/ReadCheck.hpp"

namespace {

// Here args starts with the command word "read-check", unlike ReadCheck::run, which takes only
// what follows it. The variables named in unset are removed from the program's environment.
support::RunResult runReadCheck(std::vector<std::string> args, std::vector<std::string> unset = {}) {
  support::SpawnOptions options;
  options.unsetEnvironment = std::move(unset);
  return velmora::test::runProgram(velmora::test::builtProgram(), args, 60, options);
}

}  // namespace

TEST(ReadCheck, WrongArgumentsGiveTheUsageError) {
  // In order: nothing at all, a file without a mode, a mode without a file, a word too many, and
  // an unknown mode.
  for (const auto& args : {velmora::CommandArgs{}, velmora::CommandArgs{"f.safetensors"},
                           velmora::CommandArgs{"--time"}, velmora::CommandArgs{"f", "--time", "x"},
                           velmora::CommandArgs{"f", "--fast"}}) {
    try {
      velmora::ReadCheck::run(args);
      ADD_FAILURE() << "no error for " << args.size() << " arguments";
    } catch (const core::LoadError& e) {
      EXPECT_EQ(std::string(e.what()), "usage: read-check <file> --time|--dump");
    }
  }
  // The file does not exist either, yet the usage error is the one reported, so the arguments are
  // checked before the file is opened.
  auto r = runReadCheck({"read-check", "/nonexistent/file.safetensors"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.err, "error: usage: read-check <file> --time|--dump\n");
}

TEST(ReadCheck, DumpWritesRawBytesInNameOrder) {
  fixtures::ScratchDir dir;
  float b[2] = {1.5f, -3.25f};
  // "b" is added before "a", so a dump in insertion order would fail.
  fixtures::TinyCheckpoint()
      .add("b", at::tensor(at::ArrayRef<float>(b, 2)))
      .add("a", at::full({1}, -7, at::kChar))
      .write(dir / "t.safetensors");
  auto r = runReadCheck({"read-check", (dir / "t.safetensors").string(), "--dump"});
  EXPECT_EQ(r.status.code, 0) << r.err;
  // The dump is 9 bytes with nothing between the tensors: 0xF9 for the int8 -7, then two floats of
  // 4 bytes each.
  std::string expected(1, static_cast<char>(-7));
  expected.append(reinterpret_cast<const char*>(b), 8);
  EXPECT_EQ(r.out, expected);
}

TEST(ReadCheck, DumpCoversEveryDType) {
  fixtures::ScratchDir dir;
  fixtures::TinyCheckpoint t;
  std::string expected;
  const core::DType dtypes[] = {core::DType::bool_, core::DType::uint8, core::DType::int8, core::DType::uint16,
                                core::DType::int16, core::DType::float16, core::DType::bfloat16,
                                core::DType::uint32, core::DType::int32, core::DType::float32,
                                core::DType::uint64, core::DType::int64, core::DType::float64,
                                core::DType::float8_e4m3fn, core::DType::float8_e5m2};
  int i = 0;
  for (auto dtype : dtypes) {
    auto type = core::scalarTypeFor(dtype);
    // Lengths and values shift with i so that swapped tensors show: bool is true, false, true, and
    // i = 3 gives the six uint16 values 3 to 8, which are 12 bytes.
    at::Tensor v = dtype == core::DType::bool_ ? (at::arange(3) != 1)
                                              : at::arange(3 + i, at::kFloat).add(i).to(type);
    // Names run from "a" to "o" in the order of adding, so expected can be appended to in the same
    // loop.
    t.add(std::string(1, static_cast<char>('a' + i)), v, dtype);
    expected.append(static_cast<const char*>(v.data_ptr()), v.numel() * v.element_size());
    ++i;
  }
  t.write(dir / "all.safetensors");
  std::ostringstream out;
  velmora::ReadCheck::dump((dir / "all.safetensors").string(), out);
  EXPECT_EQ(out.str(), expected);
}

TEST(ReadCheck, TimePrintsTheReadLine) {
  fixtures::ScratchDir dir;
  // 2^18 floats are 1 MiB, which rounds to the 0.0 GB in the pattern.
  fixtures::TinyCheckpoint().add("w", at::zeros({1 << 18})).write(dir / "t.safetensors");
  // The variable is unset because the line must end in reads=auto whatever the caller's
  // environment holds.
  auto r = runReadCheck({"read-check", (dir / "t.safetensors").string(), "--time"}, {"MLX_PARALLEL_READS"});
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex(R"(read-check: 0\.0 GB in \d+\.\d\d s, \d+\.\d\d GB/s, \d+ minor faults, reads=auto\n)")))
      << r.out;
}

TEST(ReadCheck, UnreadableFileIsTheLoadersError) {
  fixtures::ScratchDir dir;
  std::ofstream(dir / "bad.safetensors") << "xx";
  auto r = runReadCheck({"read-check", (dir / "bad.safetensors").string(), "--dump"});
  EXPECT_EQ(r.status.code, 1);
  // Nothing may reach standard output before the failure, since a reader would take it for tensor
  // data.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find((dir / "bad.safetensors").string()), std::string::npos) << r.err;
}
