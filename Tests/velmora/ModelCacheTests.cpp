/*
 * Checks how the worker decides which models stay in memory between jobs. Most tests fill a cache
 * slot by hand with a key, a size and a null model, set a budget with configure, then ask for room
 * and compare the slots and log lines left behind. Others replace the loaders with counting fakes,
 * or load tiny real files, to see when a model is reused, reset or loaded again. The last tests
 * put the same questions to the other model families, whose headroom and ways of sizing a slot
 * differ.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyH3Conditioner.hpp"
#include "Fixtures/Model/TinyH3Transformer.hpp"
#include "Fixtures/Model/TinyTokenizer.hpp"
#include "H3/H3Conditioner.hpp"
#include "H3/H3Transformer.hpp"
#include "velmora/H3/H3DiT.hpp"
#include "velmora/H3/H3Models.hpp"
#include "velmora/H3/H3TextEncoder.hpp"
#include "velmora/Worker/WorkerCaches.hpp"

namespace velmora {
namespace {

using Kind = H3Models::Kind;
constexpr int64_t GB = 1'000'000'000;

struct Logged {
  std::vector<std::string> lines;
  // The returned function keeps a pointer to this object, so the Logged must stay in place and
  // outlive the cache that logs to it.
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
};

// A temporary folder with files of given sizes (sparse, so large sizes cost nothing).
struct TempFiles {
  // The process id keeps test programs running at the same time apart, and the object's address
  // does the same for two of these within one program.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("velmora-cache-" + std::to_string(::getpid()) + "-" +
                               std::to_string(reinterpret_cast<uintptr_t>(this)));
  TempFiles() { std::filesystem::create_directories(dir); }
  ~TempFiles() { std::filesystem::remove_all(dir); }
  // The file is created empty first because resize_file works only on a file that exists. The name
  // may include a subfolder, but that folder must already be there.
  std::string file(const std::string& name, int64_t bytes) {
    auto path = dir / name;
    std::ofstream(path).close();
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(bytes));
    return path.string();
  }
};

// A cache set up as in the worker, with an 8 GB floor. Tests pick the budget and whether memory is
// unified.
H3Models workerH3(int64_t budget, bool unified = false) {
  H3Models models;
  models.configure(true, budget, 8 * GB, unified);
  // Reporting no figure for available memory keeps the results independent of the machine the
  // tests run on.
  models.available = [] { return std::optional<int64_t>(); };
  return models;
}

// The set passed last names the kinds the current job still needs; those are not evicted, even
// when the need does not fit.
TEST(H3Models, PrepareEvictsKindsNotInUseUntilTheNeedFits) {
  Logged log;
  auto models = workerH3(100 * GB);
  models.log = log.sink();
  // 100 - 60 leaves 40 GB free against a need of 50. Evicting the DiT frees all 100.
  models.loaded[Kind::dit] = {"dit|int8|", 60 * GB, nullptr};
  models.prepare("text encoder", 50 * GB, {Kind::textEncoder});
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "  memory: text encoder needs 50.0 GB, 40.0 GB free",
                           "  memory: text encoder needs 50.0 GB, 40.0 GB free: unloading the DiT"}));
  EXPECT_FALSE(models.loaded.count(Kind::dit));

  log.lines.clear();
  models.loaded[Kind::dit] = {"dit|int8|", 60 * GB, nullptr};
  // Now the DiT is in use as well, so nothing may go. The shortage is only logged and prepare
  // returns normally.
  models.prepare("text encoder", 50 * GB, {Kind::textEncoder, Kind::dit});
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "  memory: text encoder needs 50.0 GB, 40.0 GB free",
                           "  memory: text encoder needs 50.0 GB, only 40.0 GB free"}));
  EXPECT_TRUE(models.loaded.count(Kind::dit));
}

TEST(H3Models, PrepareStopsAtTheFirstKindThatLeavesEnoughRoom) {
  Logged log;
  auto models = workerH3(100 * GB);
  models.log = log.sink();
  models.loaded[Kind::textEncoder] = {"te", 30 * GB, nullptr};
  models.loaded[Kind::dit] = {"dit", 60 * GB, nullptr};
  // 100 - 30 - 60 leaves 10 GB for a need of 35. The text encoder is tried first, and dropping it
  // gives 40, so the DiT may stay although it is not in use.
  models.prepare("DiT", 35 * GB, {});
  EXPECT_FALSE(models.loaded.count(Kind::textEncoder));
  EXPECT_TRUE(models.loaded.count(Kind::dit));
  // One line states the need and one the single eviction; a third would mean the loop went on too
  // long.
  EXPECT_EQ(log.lines.size(), 2u);
}

// Without a call to configure there is no budget to keep to, so prepare leaves the slots alone
// whatever the need.
TEST(H3Models, SingleRunCacheWithoutBudgetLogsAndRemovesNothing) {
  Logged log;
  H3Models models;
  models.log = log.sink();
  models.loaded[Kind::dit] = {"dit", 60 * GB, nullptr};
  models.prepare("text encoder", 50 * GB, {Kind::textEncoder});
  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE(models.loaded.count(Kind::dit));
}

TEST(H3Models, RoomOnUnifiedMemoryIsCappedByAvailableLessFloor) {
  auto models = workerH3(100 * GB, true);
  models.available = [] { return std::optional<int64_t>(20 * GB); };
  // Of the two limits the smaller counts: 20 available - 8 floor = 12 GB, below the budget of 100.
  // When no available figure exists, the budget alone decides.
  EXPECT_EQ(models.freeBytes(), 12 * GB);
  models.available = [] { return std::optional<int64_t>(); };
  EXPECT_EQ(models.freeBytes(), 100 * GB);
}

// Counts resets, so a test can tell a reused model from a fresh one.
struct FakeDiT : H3DiTModel {
  int resets = 0;
  void resetForNewRender() override { ++resets; }
};

// Reports a chosen size as loaded without reading a file.
struct FakeEncoder : H3TextEncoderModel {
  int64_t bytes;
  explicit FakeEncoder(int64_t b) : bytes(b) {}
  int64_t loadWeights() override { return bytes; }
};

TEST(H3Models, ReusesTheDiTWithTheSameKeyAndReloadsForAnotherStorage) {
  TempFiles files;
  std::string path = files.file("dit.safetensors", 3000);
  // With no budget nothing is evicted for lack of room, so a second load can only come from a
  // different key.
  auto models = workerH3(kNoBudget);
  int loads = 0;
  models.loaders.dit = [&](const std::string&, core::Int8Storage, const core::LowRankPlan*) {
    ++loads;
    return std::make_shared<FakeDiT>();
  };
  auto first = models.dit(path, core::Int8Storage::int8);
  // The key joins path and storage, and the part after the last bar is empty here. The size is
  // that of the file, since the fake loader reports none.
  EXPECT_EQ(models.loaded[Kind::dit].key, path + "|int8|");
  EXPECT_EQ(models.loaded[Kind::dit].bytes, 3000);
  // A model already held under the same key costs nothing more, whereas another storage would have
  // to load the full 3000 bytes.
  EXPECT_EQ(models.loadBytes(Kind::dit, path), 0);
  EXPECT_EQ(models.loadBytes(Kind::dit, path, core::Int8Storage::packed), 3000);
  auto second = models.dit(path, core::Int8Storage::int8);
  EXPECT_EQ(first, second);
  // Handing out a held DiT resets it; the first load did not, so the count is 1.
  EXPECT_EQ(static_cast<FakeDiT&>(*second).resets, 1);
  auto third = models.dit(path, core::Int8Storage::packed);
  EXPECT_NE(first, third);
  EXPECT_EQ(loads, 2);
  // A missing file counts as 0 bytes here instead of throwing; the error comes when the model is
  // loaded.
  EXPECT_EQ(models.loadBytes(Kind::dit, files.dir.string() + "/missing"), 0);
}

// The replaced loader never opens the path, so the file need not exist.
TEST(H3Models, StreamedAndWholeTextEncodersHaveDifferentKeys) {
  auto models = workerH3(kNoBudget);
  int loads = 0;
  models.loaders.textEncoder = [&](const std::string&, bool) {
    ++loads;
    return std::make_shared<FakeEncoder>(1234);
  };
  auto whole = models.textEncoder("/m/te.safetensors", false);
  // The size is given only by the call that loaded the whole encoder. Reuse leaves it empty, and
  // so does a streamed encoder, whose weights are not loaded up front.
  EXPECT_EQ(whole.loadedBytes, 1234);
  auto again = models.textEncoder("/m/te.safetensors", false);
  EXPECT_EQ(again.model, whole.model);
  EXPECT_FALSE(again.loadedBytes);
  auto streamed = models.textEncoder("/m/te.safetensors", true);
  EXPECT_FALSE(streamed.loadedBytes);
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(models.loaded[Kind::textEncoder].key, "/m/te.safetensors|stream");
}

// The old DiT is given up before the new one is read, so a failed load leaves the slot empty and
// the old model is not put back.
TEST(H3Models, AFailedLoadLeavesTheKindAbsent) {
  auto models = workerH3(kNoBudget);
  models.loaded[Kind::dit] = {"old|int8|", 5, nullptr};
  try {
    models.dit("/missing", core::Int8Storage::int8);
    ADD_FAILURE();
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find("/missing"), std::string::npos) << error.what();
  }
  EXPECT_FALSE(models.holdsModels());
}

TEST(H3Models, LoadsATinyDiTAndResetsItOnReuse) {
  fixtures::ScratchDir dir;
  const std::string path = (dir / "dit.safetensors").string();
  fixtures::TinyH3Transformer{}.write(path);
  auto models = workerH3(kNoBudget);
  auto first = models.dit(path, core::Int8Storage::resident);
  // The cache hands out the abstract type; the cast reaches the real transformer and also proves
  // that the default loader made it.
  auto* dit = dynamic_cast<H3DiT*>(first.get());
  ASSERT_TRUE(dit);
  EXPECT_EQ(dit->model->blocks.size(), 3u);
  // Settings left over from one render must not leak into the next, so both are changed here and
  // must be back at their defaults after reuse.
  dit->model->firstBlockCache = 0.2f;
  dit->model->int8Dense = true;
  auto again = models.dit(path, core::Int8Storage::resident);
  EXPECT_EQ(again, first);
  EXPECT_EQ(dit->model->firstBlockCache, 0);
  EXPECT_FALSE(dit->model->int8Dense);
}

TEST(H3Models, LoadsTheTinyConditionerWholeOrStreamedWithTheInstalledTokenizer) {
  // The default loader looks for the tokenizer beside the program, so it has to be installed
  // before the first load.
  fixtures::installTokenizerBesideProgram();
  fixtures::ScratchDir dir;
  const std::string path = (dir / "te.safetensors").string();
  fixtures::TinyH3Conditioner{}.write(path);
  auto models = workerH3(kNoBudget);
  auto whole = models.textEncoder(path, false);
  // Every tensor read: the 151,676-row embedding alone is 151,676 × 16 float32 values.
  EXPECT_GT(whole.loadedBytes.value_or(0), 151676 * 16 * 4);
  EXPECT_EQ(models.loaded[Kind::textEncoder].bytes, *whole.loadedBytes);
  auto* encoder = dynamic_cast<H3TextEncoder*>(whole.model.get());
  ASSERT_TRUE(encoder);
  EXPECT_FALSE(encoder->model->isPH3());
  const auto out = encoder->model->encode("a fox", {}, {}, std::nullopt, "<Picture %d>: ");
  EXPECT_EQ(out.context.dim(), 2);
  EXPECT_EQ(out.context.size(1), 16);

  auto streamed = models.textEncoder(path, true);
  EXPECT_FALSE(streamed.loadedBytes);
  // A streamed encoder counts as 0 bytes in the budget, because its weights are not kept in
  // memory.
  EXPECT_EQ(models.loaded[Kind::textEncoder].bytes, 0);
  auto* streaming = dynamic_cast<H3TextEncoder*>(streamed.model.get());
  ASSERT_TRUE(streaming);
  EXPECT_TRUE(streaming->model->streamText);
  // Streaming must change only where the weights are held, not the result. The label text differs
  // between the two calls, but with no pictures given it has nothing to mark.
  EXPECT_TRUE(at::allclose(streaming->model->encode("a fox", {}, {}, std::nullopt, "").context, out.context, 1e-5, 1e-5));
  // The failed load also drops the streamed encoder that was held until now.
  EXPECT_THROW(models.textEncoder((dir / "missing.safetensors").string(), false), std::exception);
  EXPECT_FALSE(models.loaded.count(Kind::textEncoder));
}

// The need is the file's 2 GB plus 8 GB of headroom. An encoder already held counts as room, since
// the new one would take its place.
TEST(H3Models, TextEncoderFitsCountsTheResidentEncoderAndHeadroom) {
  TempFiles files;
  std::string te = files.file("te.safetensors", 2 * GB);
  auto models = workerH3(20 * GB);
  EXPECT_TRUE(models.textEncoderFits(te));  // 20 ≥ 2 + 8
  models.loaded[Kind::dit] = {"dit", 11 * GB, nullptr};
  EXPECT_FALSE(models.textEncoderFits(te));  // 9 < 10
  models.loaded[Kind::dit] = {"dit", 7 * GB, nullptr};
  // 20 - 7 - 5 leaves 8 GB free, too little by itself. Adding the 5 GB of the encoder to be
  // replaced gives 13, enough for 10.
  models.loaded[Kind::textEncoder] = {"te", 5 * GB, nullptr};
  EXPECT_TRUE(models.textEncoderFits(te));  // 8 free + the 5 it replaces ≥ 10
  EXPECT_TRUE(H3Models().textEncoderFits(te));  // no budget, not unified
}

// -1 stands for no limit, which keeps it apart from a budget that is used up and would report 0.
TEST(H3Models, DescribeReportsMinusOneWithoutABudget) {
  H3Models models;
  auto report = models.describe();
  EXPECT_EQ(report["budget_gb"], -1);
  EXPECT_EQ(report["free_gb"], -1);
  EXPECT_EQ(report["loaded"], nlohmann::json::array());
  EXPECT_EQ(report["resident_gb"], 0.0);
  auto worker = workerH3(100 * GB);
  worker.loaded[Kind::dit] = {"dit", 60 * GB, nullptr};
  report = worker.describe();
  EXPECT_EQ(report["budget_gb"], 100.0);
  EXPECT_EQ(report["free_gb"], 40.0);
  EXPECT_EQ(report["loaded"], nlohmann::json::parse(R"([{"model":"DiT","gb":60.0}])"));
  // These figures depend on the running process, so only their presence is checked.
  EXPECT_TRUE(report.contains("active_gb") && report.contains("cache_gb"));
}

TEST(H3Models, UnloadLogsTheReasonOnlyWhenLoaded) {
  Logged log;
  auto models = workerH3(kNoBudget);
  models.log = log.sink();
  // The slot is empty, so this call must print nothing; the single line expected below comes from
  // the second call.
  models.unload(Kind::dit, "idle");
  models.loaded[Kind::dit] = {"dit", 1, nullptr};
  models.unload(Kind::dit, "idle");
  EXPECT_EQ(log.lines, std::vector<std::string>{"  memory: unloading the DiT: idle"});
  EXPECT_FALSE(models.holdsModels());
}

TEST(H3Models, DefaultTextEncoderPrefersNvfp4ThenInt8) {
  TempFiles files;
  std::string root = files.dir.string();
  std::string nvfp4 = root + "/text_encoders/qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors";
  std::string int8 = root + "/text_encoders/qwen3vl_32b_minimax_h3_int8_convrot.safetensors";
  // Neither file exists yet, and the nvfp4 path is returned all the same, so the result is not
  // proof that the file is there.
  EXPECT_EQ(H3Models::defaultTextEncoder(root), nvfp4);
  // TempFiles does not create subfolders, so this one has to exist before the files are added.
  std::filesystem::create_directories(root + "/text_encoders");
  files.file("text_encoders/qwen3vl_32b_minimax_h3_int8_convrot.safetensors", 1);
  EXPECT_EQ(H3Models::defaultTextEncoder(root), int8);
  files.file("text_encoders/qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors", 1);
  // Both files exist now, and nvfp4 wins again.
  EXPECT_EQ(H3Models::defaultTextEncoder(root), nvfp4);
}

TEST(FamilyCaches, FreshCachesReportNoModels) {
  WorkerCaches caches;
  // A new family is covered by this loop as soon as inOrder returns it.
  for (FamilyCache* cache : caches.inOrder()) {
    EXPECT_FALSE(cache->holdsModels()) << cache->familyName();
    EXPECT_EQ(cache->describe()["loaded"], nlohmann::json::array()) << cache->familyName();
  }
}

TEST(FamilyCaches, ReportsNameTheFilledSlotsInOrder) {
  // The slots hold null models: describe looks only at whether a slot is filled and at the names
  // stored with it.
  WorkerCaches caches;
  caches.ideogram4.dits = Ideogram4Models::DiTs{"k", 1, nullptr, nullptr};
  caches.ideogram4.decoder = Ideogram4Models::Decoder{"vae", nullptr};
  caches.qwenImage.encoder = QwenImageModels::Slot<qwenimage::QwenImageVAEEncoder>{"e", nullptr};
  caches.qwenImage.transformer = QwenImageModels::Transformer{"/m/diffusion_models/qi.safetensors", core::Int8Storage::int8, nullptr};
  caches.music3.decoder = Music3Models::Decoder{"dav", nullptr};
  EXPECT_EQ(caches.ideogram4.describe()["loaded"],
            nlohmann::json::parse(R"([{"model":"Ideogram 4 DiTs"},{"model":"Flux2 VAE"}])"));
  // The encoder was filled before the DiT but is listed after it, so the report has its own fixed
  // order. The DiT also shows the last part of its path.
  EXPECT_EQ(caches.qwenImage.describe()["loaded"],
            nlohmann::json::parse(R"([{"model":"Qwen-Image DiT","file":"qi.safetensors"},
                                      {"model":"Qwen-Image VAE encoder"}])"));
  EXPECT_EQ(caches.music3.describe()["loaded"],
            nlohmann::json::parse(R"([{"model":"MiniMax Music 3 DAV"}])"));
  caches.qwenImage.empty();
  EXPECT_FALSE(caches.qwenImage.holdsModels());
}

// Each family adds its own headroom to the encoder's file size: 10 GB for Z-Image, 2 for Ideogram
// 4, 3 for Krea 2 and 5.5 for Music 3. The budgets below are chosen around those sums.
TEST(FamilyCaches, MakeRoomDropsTheDiTOnlyWhenTheEncoderWouldNotFit) {
  TempFiles files;
  std::string encoder = files.file("te.safetensors", 4 * GB);
  std::string dit = files.file("dit.safetensors", 12 * GB);
  Logged log;

  ZImageModels zimage;  // command-line values: no budget, never drops
  zimage.log = log.sink();
  // This slot records no size, so the DiT's bytes are read from the file its path names; that file
  // must exist with the right size.
  zimage.transformer = ZImageModels::Transformer{dit, nullptr};
  zimage.makeRoom(encoder);
  EXPECT_TRUE(zimage.transformer);

  zimage.configure(true, 20 * GB, 8 * GB, false);  // 20 − 12 = 8 < 4 + 10
  zimage.makeRoom(encoder);
  EXPECT_FALSE(zimage.transformer);
  EXPECT_EQ(log.lines, std::vector<std::string>{
                           "  memory: the text encoder needs 14.0 GB, 8.0 GB free: unloading the DiT"});

  log.lines.clear();
  zimage.makeRoom(encoder);  // empty slot: nothing printed
  EXPECT_TRUE(log.lines.empty());

  // The worker's 40 GB budget with a 25 GB DiT and an 8 GB encoder, no available-memory figure.
  std::string bigDiT = files.file("z-dit.safetensors", 25'000'000'000);
  std::string bigEncoder = files.file("z-te.safetensors", 8'000'000'000);
  // Unified memory without an available figure falls back to the budget: 40 - 25 = 15 GB, less
  // than the encoder's 8 plus 10.
  zimage.configure(true, 40'000'000'000, 8 * GB, true);
  zimage.available = [] { return std::optional<int64_t>(); };
  zimage.transformer = ZImageModels::Transformer{bigDiT, nullptr};
  zimage.makeRoom(bigEncoder);
  EXPECT_FALSE(zimage.transformer);
  EXPECT_EQ(log.lines, std::vector<std::string>{
                           "  memory: the text encoder needs 18.0 GB, 15.0 GB free: unloading the DiT"});
  log.lines.clear();

  Ideogram4Models ideogram4;
  ideogram4.log = log.sink();
  // With no budget, only the available memory less the floor limits the room. The 18 GB recorded
  // for the DiTs is not subtracted, as the sum below shows.
  ideogram4.configure(true, kNoBudget, 8 * GB, true);
  ideogram4.available = [] { return std::optional<int64_t>(13 * GB); };
  ideogram4.dits = Ideogram4Models::DiTs{"k", 18 * GB, nullptr, nullptr};
  ideogram4.makeRoom(encoder);  // 13 − 8 = 5 < 4 + 2
  EXPECT_FALSE(ideogram4.dits);
  EXPECT_EQ(log.lines.back(),
            "  memory: the text encoder needs 6.0 GB, 5.0 GB free: unloading the DiTs");

  Krea2Models krea2;
  krea2.configure(true, 20 * GB, 8 * GB, false);
  // The key carries the storage after the path, yet the DiT still has to be weighed by its 12 GB
  // file, so the path must be recovered from the key.
  krea2.transformer = Krea2Models::Transformer{dit + "|int8", nullptr};
  krea2.log = log.sink();
  krea2.makeRoom(encoder);  // 20 − 12 = 8 ≥ 4 + 3
  EXPECT_TRUE(krea2.transformer);

  Music3Models music3;
  music3.configure(true, 10 * GB, 8 * GB, false);
  // This slot carries its size itself, so its key need not be a path. 10 - 1 leaves 9 GB against a
  // need of 9.5.
  music3.loadedDiT = Music3Models::DiT{"k", 1 * GB, nullptr};
  music3.log = log.sink();
  music3.makeRoom(encoder);  // 9 < 4 + 5.5
  EXPECT_FALSE(music3.loadedDiT);
  EXPECT_EQ(log.lines.back(), "  memory: the encoder needs 9.5 GB, 9.0 GB free: unloading the DiT");
}

}  // namespace
}  // namespace velmora
