/*
 * Checks the dtype tables and the safetensors reader and writer against real files on disk.
 * Well-formed files come from saveSafeTensors and are loaded back; faulty or oddly laid out ones
 * are assembled from raw bytes, mostly through writeRaw. The failure expected of the loader is
 * core::SafeTensorsError, and the table of bad files also pins parts of its text. Each test that
 * touches the disk has its own ScratchDir.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "VelmoraCore/DType.hpp"
#include "VelmoraCore/SafeTensors.hpp"

using core::DType;

namespace {

// A file made of an explicit header length, header text and data bytes.
void writeRaw(const std::filesystem::path& path, uint64_t headerLength, const std::string& header,
              const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  // The length goes out as eight bytes, lowest first: 1000 is 0x3E8, so the file starts with E8 03
  // and six zero bytes. It is not tied to header.size(), which lets a case state a false length.
  for (int i = 0; i < 8; ++i) out.put(static_cast<char>(headerLength >> (8 * i)));
  out << header << data;
}

// Takes the length from the header itself, for files whose layout should be consistent up to the
// data.
void writeRaw(const std::filesystem::path& path, const std::string& header, const std::string& data) {
  writeRaw(path, header.size(), header, data);
}

// Raw bytes let one comparison serve every dtype and avoid float equality, under which NaN differs
// from itself. contiguous() comes first because the elements of a strided view need not follow one
// another from data_ptr().
std::string bytesOf(const at::Tensor& t) {
  auto c = t.contiguous();
  return std::string(static_cast<const char*>(c.data_ptr()), c.numel() * c.element_size());
}

}  // namespace

// Checks each row in both directions, name and code to dtype and back, so a dtype added to one
// lookup but not to its inverse fails. A new dtype needs a row here and a place in the list of the
// round trip test.
TEST(DType, NamesCodesAndSizesAgree) {
  struct Case {
    DType dtype;
    const char* name;
    const char* code;
    size_t size;
  };
  const Case cases[] = {
      {DType::bool_, "bool", "BOOL", 1},        {DType::uint8, "uint8", "U8", 1},
      {DType::int8, "int8", "I8", 1},           {DType::uint16, "uint16", "U16", 2},
      {DType::int16, "int16", "I16", 2},        {DType::float16, "float16", "F16", 2},
      {DType::bfloat16, "bfloat16", "BF16", 2}, {DType::uint32, "uint32", "U32", 4},
      {DType::int32, "int32", "I32", 4},        {DType::float32, "float32", "F32", 4},
      {DType::uint64, "uint64", "U64", 8},      {DType::int64, "int64", "I64", 8},
      {DType::float64, "float64", "F64", 8},    {DType::float8_e4m3fn, "float8_e4m3fn", "F8_E4M3", 1},
      {DType::float8_e5m2, "float8_e5m2", "F8_E5M2", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::dtypeName(c.dtype), c.name);
    EXPECT_EQ(core::safetensorsCode(c.dtype), c.code);
    EXPECT_EQ(core::dtypeSize(c.dtype), c.size) << c.name;
    EXPECT_EQ(core::dtypeFromSafetensorsCode(c.code), c.dtype);
    EXPECT_EQ(core::parseDTypeName(c.name), c.dtype);
    // The ATen type that holds the dtype must have the same width, or the byte count in a file
    // would not fit the array.
    EXPECT_EQ(static_cast<size_t>(at::elementSize(core::scalarTypeFor(c.dtype))), c.size) << c.name;
  }
  EXPECT_EQ(core::arrayDType(DType::float8_e4m3fn), DType::uint8);
  // The lookup reports an unknown code by an empty result, not by throwing; the loader turns the
  // same code into "unknown dtype F4" in the table of bad files.
  EXPECT_FALSE(core::dtypeFromSafetensorsCode("F4"));
}

TEST(SafeTensors, RoundTripsEveryDTypeWithMetadata) {
  fixtures::ScratchDir dir;
  std::map<std::string, core::StoredTensor> tensors;
  // Cycles the shape through 3x1, 3x2 and 3x3, so a one-byte dtype takes 3, 6 or 9 bytes.
  int seed = 0;
  for (auto dtype : {DType::bool_, DType::uint8, DType::int8, DType::uint16, DType::int16, DType::float16,
                     DType::bfloat16, DType::uint32, DType::int32, DType::float32, DType::uint64,
                     DType::int64, DType::float64, DType::float8_e4m3fn, DType::float8_e5m2}) {
    // Odd sizes so that a naive layout would misalign the wider types.
    at::Tensor raw = at::randint(0, 255, {3, 1 + seed % 3}, at::kByte);
    auto type = core::scalarTypeFor(dtype);
    // Bool comes from a comparison, which gives a mix of true and false; the other dtypes take the
    // random bytes by way of float32.
    at::Tensor t = dtype == DType::bool_ ? (raw > 100) : raw.to(at::kFloat).to(type);
    tensors.emplace("t" + std::string(core::dtypeName(dtype)), core::StoredTensor(t, dtype));
    ++seed;
  }
  // The two edges of the shape rules: a scalar has no dimensions yet holds four bytes, while the
  // 0x4 tensor has two dimensions and no bytes.
  tensors.emplace("scalar", core::StoredTensor(at::scalar_tensor(2.5, at::kFloat)));
  tensors.emplace("empty", core::StoredTensor(at::empty({0, 4}, at::kFloat)));
  auto file = dir / "all.safetensors";
  core::saveSafeTensors(file, tensors, {{"format", "pt"}, {"note", "ünïcode"}});

  auto back = core::loadSafeTensors(file);
  EXPECT_EQ(back.metadata, (std::map<std::string, std::string>{{"format", "pt"}, {"note", "ünïcode"}}));
  // Equal counts, together with at() throwing on an absent name, show that no tensor was lost or
  // added.
  ASSERT_EQ(back.tensors.size(), tensors.size());
  for (const auto& [name, t] : tensors) {
    const auto& b = back.tensors.at(name);
    EXPECT_EQ(b.dtype, t.dtype) << name;
    EXPECT_EQ(b.array.sizes(), t.array.sizes()) << name;
    EXPECT_EQ(bytesOf(b.array), bytesOf(t.array)) << name;
    // The address must be a multiple of the element size, for example of 8 for int64, whatever the
    // sizes of the tensors stored before it.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.array.data_ptr()) % b.array.element_size(), 0u) << name;
  }
}

// Multiplies a loaded tensor in place and then loads the file afresh: memory shows 3, the file
// still gives 1. The inner scope ends the first load before the second begins, so the second
// result cannot lean on arrays still held.
TEST(SafeTensors, InPlaceOpsNeverWriteTheFile) {
  fixtures::ScratchDir dir;
  auto file = dir / "w.safetensors";
  core::saveSafeTensors(file, {{"w", at::ones({1024}, at::kFloat)}});
  {
    auto loaded = core::loadSafeTensors(file);
    loaded.tensors.at("w").array.mul_(3);
    EXPECT_EQ(loaded.tensors.at("w").array[0].item<float>(), 3.0f);
  }
  EXPECT_EQ(core::loadSafeTensors(file).tensors.at("w").array[7].item<float>(), 1.0f);
}

TEST(SafeTensors, UnalignedTensorIsCopied) {
  fixtures::ScratchDir dir;
  auto file = dir / "odd.safetensors";
  // A 1-byte tensor first puts the float32 at data offset 1.
  std::string header = R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},)"
                       R"("b":{"dtype":"F32","shape":[2],"data_offsets":[1,9]}})";
  // Pads with spaces, which JSON ignores, to a multiple of 8: a remainder of 5 adds 3, a remainder
  // of 0 adds none. The data then starts at a file offset divisible by 8, so "b" at data offset 1
  // is certain to be misaligned in the file.
  header.append((8 - header.size() % 8) % 8, ' ');
  float values[2] = {1.5f, -2.0f};
  writeRaw(file, header, std::string("\x07", 1) + std::string(reinterpret_cast<char*>(values), 8));
  auto loaded = core::loadSafeTensors(file);
  const auto& b = loaded.tensors.at("b").array;
  // Used in place, "b" would sit one byte past a multiple of 8; an address divisible by 4 shows
  // that its values were moved.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data_ptr()) % 4, 0u);
  EXPECT_EQ(b[1].item<float>(), -2.0f);
  EXPECT_EQ(loaded.tensors.at("a").array[0].item<uint8_t>(), 7);
}

// Each row breaks one rule of the format and gives a part of the message it must cause. The full
// path must appear too, so that a user with many model files knows which one is at fault.
TEST(SafeTensors, BadFilesFailWithAnErrorNamingTheFile) {
  struct Case {
    const char* label;
    std::string header;
    std::string data;
    std::optional<uint64_t> headerLength;  // instead of the header's own length
    const char* expected;
  };
  const std::string f4 = std::string(4, '\0');
  // The sizes are chosen to hit one check each. Shape [2] of F32 needs 8 bytes where the offsets
  // give 4. Two dimensions of 2^32 multiply to 2^64, which wraps to 0 in 64 bits. 2^62 elements
  // still fit, but at 8 bytes each the byte count is 2^65 and wraps as well. UINT64_MAX plus the 8
  // length bytes would wrap to 7, so the limit has to be tested before any such sum.
  const Case cases[] = {
      {"truncated", "", "", 0, "truncated"},
      {"length past end", "{}", "", 1000, "runs past the end"},
      {"huge length", "{}", "", UINT64_MAX, "over the limit"},
      {"not json", "{nope", "", {}, "not JSON"},
      {"not an object", "[1,2]", "", {}, "not a JSON object"},
      {"entry not object", R"({"a":3})", "", {}, "not an object"},
      {"unknown dtype", R"({"a":{"dtype":"F4","shape":[1],"data_offsets":[0,1]}})", "x", {}, "unknown dtype F4"},
      {"offsets out of range", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,8]}})", f4, {}, "outside the data"},
      {"offsets reversed", R"({"a":{"dtype":"U8","shape":[0],"data_offsets":[4,0]}})", f4, {}, "outside the data"},
      {"byte count", R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,4]}})", f4, {}, "needs 8"},
      {"hole", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})", f4 + f4, {}, "hole"},
      {"trailing bytes", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", f4 + f4, {}, "holds 8 bytes"},
      {"overlap",
       R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"b":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})",
       f4, {}, "overlaps"},
      {"overflowing shape",
       R"({"a":{"dtype":"F32","shape":[4294967296,4294967296,16],"data_offsets":[0,4]}})", f4, {}, "too many elements"},
      {"bytes overflow", R"({"a":{"dtype":"F64","shape":[4611686018427387904],"data_offsets":[0,4]}})", f4, {},
       "too many elements"},
      {"negative dim", R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", f4, {}, "bad shape"},
      {"metadata not strings", R"({"__metadata__":{"k":1}})", "", {}, "not a string"},
      {"a tensor named twice",
       R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
       f4 + f4, {}, "header names a twice"},
      {"a metadata key twice", R"({"__metadata__":{"k":"1","k":"2"}})", "", {}, "header names k twice"},
      {"a field twice", R"({"a":{"dtype":"F32","dtype":"I32","shape":[1],"data_offsets":[0,4]}})", f4, {},
       "header names dtype twice"},
      {"header over the limit", "{}", "", 100'000'001, "header length 100000001 is over the limit of 100000000 bytes"},
      {"deep shape",
       R"({"a":{"dtype":"F32","shape":)" + std::string(100000, '[') + std::string(100000, ']') + "}}", "", {},
       "header nests deeper than 512 levels"},
  };
  fixtures::ScratchDir dir;
  for (const auto& c : cases) {
    auto file = dir / (std::string(c.label) + ".safetensors");
    // Three bytes cannot even hold the eight-byte length, so this file bypasses writeRaw, which
    // would write all eight.
    if (std::string(c.label) == "truncated") {
      std::ofstream(file, std::ios::binary) << "abc";
    } else {
      writeRaw(file, c.headerLength.value_or(c.header.size()), c.header, c.data);
    }
    try {
      core::loadSafeTensors(file);
      // Reached when the load succeeds. Another exception type is not caught below and fails the
      // test as well.
      ADD_FAILURE() << c.label << ": no error";
    } catch (const core::SafeTensorsError& e) {
      std::string message = e.what();
      EXPECT_NE(message.find(file.string()), std::string::npos) << c.label << ": " << message;
      EXPECT_NE(message.find(c.expected), std::string::npos) << c.label << ": " << message;
    }
  }
}

TEST(SafeTensors, MissingFileAndDirectoryAreErrors) {
  fixtures::ScratchDir dir;
  EXPECT_THROW(core::loadSafeTensors(dir / "absent.safetensors"), core::SafeTensorsError);
  EXPECT_THROW(core::loadSafeTensors(dir.path()), core::SafeTensorsError);
}

// Feeds the loader damaged copies of one good file. Either outcome of a load is accepted, a result
// or a SafeTensorsError; a crash or another exception is not.
TEST(SafeTensors, TruncatedOrCorruptedFilesNeverReadOutsideTheMapping) {
  fixtures::ScratchDir dir;
  auto good = dir / "good.safetensors";
  core::saveSafeTensors(good, {{"a", at::arange(6, at::kFloat)}, {"b", at::arange(3, at::kChar)}}, {{"k", "v"}});
  std::string bytes;
  {
    std::ifstream in(good, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto bad = dir / "bad.safetensors";
  auto tryLoad = [&](const std::string& content) {
    // The stream is a temporary, so the file is flushed and closed before the load on the next
    // lines.
    std::ofstream(bad, std::ios::binary | std::ios::trunc) << content;
    try {
      auto loaded = core::loadSafeTensors(bad);
      // Summing reads each element, so a tensor reaching past its data would be touched here and
      // not just created.
      for (auto& [name, t] : loaded.tensors) t.array.sum();
    } catch (const core::SafeTensorsError&) {
    }
  };
  // Tries each proper prefix, from the empty file to one byte short of the whole.
  for (size_t n = 0; n < bytes.size(); ++n) tryLoad(bytes.substr(0, n));
  // Replaces one byte at a time with a value likely to upset the length, the JSON or the offsets:
  // a zero, a digit, a quote, a closing brace and a byte that is not valid UTF-8.
  for (size_t i = 0; i < bytes.size(); ++i)
    for (char c : {'\0', '9', '"', '}', '\xff'}) {
      std::string corrupt = bytes;
      corrupt[i] = c;
      tryLoad(corrupt);
    }
}
