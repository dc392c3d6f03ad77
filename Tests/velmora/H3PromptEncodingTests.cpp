/*
 * Tests how an H3 prompt is encoded and how the result is kept on disk. A key made of the prompt,
 * its reference images and the encoder file's path, size and time is hashed into a file name; a
 * valid file under that name spares loading the encoder, and otherwise the encoder runs and its
 * context and tags are written there. ScratchHome redirects the cache folder through the
 * environment, and Encoder supplies a tiny model whose loader counts its calls. The encoding tests
 * make ScratchHome before they encode, so that the cache lands in the scratch folder.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Fixtures/FakePrograms.hpp"
#include "Fixtures/Model/ScratchDir.hpp"
#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "Fixtures/Model/TinyH3Conditioner.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "velmora/H3/H3PromptCache.hpp"
#include "velmora/H3/H3PromptEncoding.hpp"
#include "velmora/H3/H3TextEncoder.hpp"

namespace fs = std::filesystem;
using h3::H3Prompt;
using velmora::H3Models;
namespace render = velmora::H3Render;

namespace {

// HOME pointed at a scratch folder for one test (XDG_CACHE_HOME unset), restored afterwards.
struct ScratchHome {
  // Declared ahead of the environment, the folder is destroyed after it, so HOME doesn't outlive
  // its target.
  fixtures::ScratchDir dir;
  fixtures::ScopedEnvironment environment;
  ScratchHome() {
    environment.set("HOME", dir.path().string());
    environment.set("XDG_CACHE_HOME", std::nullopt);
  }
  fs::path cache() const { return dir / ".cache/velmora/prompt"; }
  size_t entries() const {
    std::error_code error;
    size_t n = 0;
    // The error_code overloads make a cache folder that doesn't exist count as 0 entries instead
    // of throwing.
    for (fs::directory_iterator it(cache(), error), end; !error && it != end; it.increment(error)) ++n;
    return n;
  }
};

void setModified(const std::string& path, time_t seconds, long nanoseconds) {
  // Access and modification time are both set; the key uses the latter, so a fixed time makes it
  // predictable.
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::string floatBytes(const std::vector<float>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}

// A tiny encoder and its tokenizer, and a cache whose loader counts the loads.
struct Encoder {
  fixtures::ScratchDir dir;
  std::string clip = (dir / "te.safetensors").string();
  std::string tokenizer = (dir / "tokenizer").string();
  H3Models models;
  // Each encoding keeps a bare pointer to its options. Holding them by unique_ptr keeps those
  // addresses valid when the vector grows.
  std::vector<std::unique_ptr<render::Options>> options;
  int loads = 0;
  std::vector<std::string> events, stages;
  std::ostringstream out;
  Encoder() {
    fixtures::TinyH3Conditioner{}.write(clip);
    fixtures::writeH3Tokenizer(tokenizer);
    // The loader captures this, so an Encoder must stay where it was built. Reuse of a resident
    // encoder doesn't come through here and leaves loads unchanged.
    models.loaders.textEncoder = [this](const std::string& checkpoint, bool stream) {
      ++loads;
      return velmora::loadH3TextEncoder(checkpoint, stream, tokenizer);
    };
  }
  render::PromptEncoding encoding(const std::string& prompt = "a red fox", bool cache = true) {
    auto& o = *options.emplace_back(std::make_unique<render::Options>(dir.path().string()));
    o.prompt = prompt;
    o.promptCache = cache;
    o.setClip(clip);
    render::PromptEncoding e;
    e.options = &o;
    e.models = &models;
    e.progress = [this](const velmora::H3Render::Progress& p) {
      // std::get throws if the progress value is anything but a Stage, so an unexpected kind of
      // event fails the test.
      events.push_back(std::get<velmora::H3Render::Progress::Stage>(p.value).name);
    };
    e.stage = [this](const std::string& name, render::Clock::time_point) { stages.push_back(name); };
    e.say = [this](const std::string& line) { out << line << "\n"; };
    return e;
  }
};

}  // namespace

TEST(H3PromptCache, KeyBytesAndFileName) {
  EXPECT_EQ(render::fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(render::fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(render::fnv1a64("foobar"), 0x85944171f73967e8ull);

  ScratchHome home;
  fixtures::ScratchDir dir;
  const std::string clip = (dir / "te.safetensors").string();
  std::ofstream(clip) << "12345";
  setModified(clip, 1700000000, 250000000);
  using Ref = H3Prompt::Reference;
  // The NULs mark where the version tag and the prompt end. They are added as characters because a
  // C string literal would be cut off at the first one. The file holds 5 bytes, and 250000000
  // nanoseconds make the .25 of its time.
  const std::string plain = std::string("h3-prompt-v1") + '\0' + "a fox" + '\0' + "[]" + clip + "|5|1700000000.25";
  EXPECT_EQ(render::promptCacheKeyBytes("a fox", clip, {}, {}), plain);
  char name[32];
  // The name is the hash in hexadecimal without padding, so a hash with leading zeros gives a
  // shorter name.
  std::snprintf(name, sizeof name, "%llx.safetensors", static_cast<unsigned long long>(render::fnv1a64(plain)));
  EXPECT_EQ(render::promptCachePath("a fox", clip, {}, {}), (home.cache() / name).string());
  render::Options options(dir.path().string());
  options.prompt = "a fox";
  EXPECT_EQ(render::promptCachePath(options, clip, {}, {}), (home.cache() / name).string());
  // The cache folder follows XDG_CACHE_HOME as the latents do; a relative one is ignored.
  home.environment.set("XDG_CACHE_HOME", (dir / "xdg").string());
  EXPECT_EQ(render::promptCachePath("a fox", clip, {}, {}), (dir / "xdg/velmora/prompt" / name).string());
  home.environment.set("XDG_CACHE_HOME", "relative");
  EXPECT_EQ(render::promptCachePath("a fox", clip, {}, {}), (home.cache() / name).string());
  home.environment.set("XDG_CACHE_HOME", std::nullopt);

  // Images in float32 whatever their dtype, each after its shape; the kinds in order.
  const at::Tensor image = at::arange(6, at::kDouble).view({1, 2, 3});
  // An encoder file that isn't there counts as size 0 and time 0.0 rather than an error. The
  // doubles 0 to 5 enter the key as six 4-byte floats.
  const std::string withImage = std::string("h3-prompt-v1") + '\0' + "p" + '\0' +
                                "[H3.H3Prompt.Reference.image, H3.H3Prompt.Reference.audio][1, 2, 3]" +
                                floatBytes({0, 1, 2, 3, 4, 5}) + "/missing|0|0.0";
  EXPECT_EQ(render::promptCacheKeyBytes("p", "/missing", {Ref::image, Ref::audio}, {image}), withImage);
  // The same values in another shape, another encoder time: other keys.
  const auto key = [&](const at::Tensor& t) { return render::promptCachePath("p", clip, {Ref::image}, {t}); };
  // Both views hold the same six values, so without the shape in the key they would share one
  // cache file.
  EXPECT_NE(key(image), key(image.view({1, 3, 2})));
  const std::string before = render::promptCachePath("a fox", clip, {}, {});
  setModified(clip, 1700000001, 0);
  EXPECT_NE(render::promptCachePath("a fox", clip, {}, {}), before);
}

TEST(H3PromptCache, OnlyAContextWithOneInt32TagPerRowIsAHit) {
  fixtures::ScratchDir dir;
  const auto path = [&](const std::string& name) { return (dir / name).string(); };
  ASSERT_TRUE(render::writePromptCache(path("good.safetensors"), at::ones({3, 4}), {1, 0, 1}));
  const auto hit = render::readPromptCache(path("good.safetensors"));
  ASSERT_TRUE(hit);
  EXPECT_TRUE(hit->context.equal(at::ones({3, 4})));
  EXPECT_EQ(hit->tags, (std::vector<int>{1, 0, 1}));
  // Just the finished file is in the folder: the write leaves no temporary one behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // Each case breaks one part of the layout. The flat context has 12 values and 12 tags, and the
  // three-dimensional one has one tag for its first dimension, so matching counts alone don't make
  // a hit; the number of dimensions and the tags' type count too.
  struct Case {
    std::string name;
    std::optional<at::Tensor> context, tags;
  } cases[] = {
      {"flat", at::ones({12}), at::ones({12}, at::kInt)},
      {"three", at::ones({1, 3, 4}), at::ones({1}, at::kInt)},
      {"short", at::ones({3, 4}), at::ones({2}, at::kInt)},
      {"float", at::ones({3, 4}), at::ones({3})},
      {"square", at::ones({3, 4}), at::ones({3, 1}, at::kInt)},
      {"notags", at::ones({3, 4}), std::nullopt},
      {"nocontext", std::nullopt, at::ones({3}, at::kInt)},
  };
  for (const auto& c : cases) {
    fixtures::TinyCheckpoint file;
    if (c.context) file.add("context", *c.context);
    if (c.tags) file.add("tags", *c.tags);
    file.write(path(c.name));
    EXPECT_FALSE(render::readPromptCache(path(c.name))) << c.name;
  }
  // An unreadable or absent file is a miss, not an exception, so the caller can go on and encode.
  std::ofstream(path("junk")) << "not a safetensors file";
  EXPECT_FALSE(render::readPromptCache(path("junk")));
  EXPECT_FALSE(render::readPromptCache(path("missing")));
  // No folder can be made under /proc, even by root, so the write has to fail, and it says so by
  // returning false.
  EXPECT_FALSE(render::writePromptCache("/proc/velmora/prompt/x.safetensors", at::ones({1, 1}), {1}));
}

TEST(H3PromptEncoding, AHitLoadsNoEncoderAndATouchedEncoderMakesANewKey) {
  ScratchHome home;
  Encoder enc;
  auto first = enc.encoding();
  const render::EncodedPrompt encoded = render::encodePrompt(first, {});
  EXPECT_TRUE(first.encoderRan);
  EXPECT_EQ(enc.loads, 1);
  EXPECT_EQ(encoded.context.dim(), 2);
  const auto rows = std::to_string(encoded.context.size(0));
  EXPECT_EQ(enc.events, std::vector<std::string>{"text encoder"});
  EXPECT_EQ(enc.stages, std::vector<std::string>{"encoded prompt (" + rows + " tokens)"});
  EXPECT_EQ(enc.out.str().rfind("  text encoder: read ", 0), 0u) << enc.out.str();
  EXPECT_NE(enc.out.str().find(" GB/s), vision "), std::string::npos) << enc.out.str();
  EXPECT_EQ(home.entries(), 1u);

  // With the encoder unloaded, the next result can't come from a resident one: loads staying at 1
  // proves that the file was used.
  enc.models.unloadAll();
  auto again = enc.encoding();
  const render::EncodedPrompt cached = render::encodePrompt(again, {});
  EXPECT_FALSE(again.encoderRan);
  EXPECT_EQ(enc.loads, 1);
  EXPECT_TRUE(cached.context.equal(encoded.context));
  EXPECT_EQ(cached.tags, encoded.tags);
  EXPECT_EQ(enc.events.back(), "cached prompt");
  EXPECT_EQ(enc.stages.back(), "loaded cached prompt encoding (" + rows + " tokens)");

  // Only the time changes, not the content, yet the encoder is loaded again. The old entry stays
  // beside the new one, hence two files.
  setModified(enc.clip, 1700000000, 0);
  auto touched = enc.encoding();
  render::encodePrompt(touched, {});
  EXPECT_EQ(enc.loads, 2);
  EXPECT_EQ(home.entries(), 2u);
  EXPECT_EQ(enc.events.back(), "text encoder");
}

TEST(H3PromptEncoding, CacheOffTouchesNoFileAndAResidentEncoderIsReused) {
  ScratchHome home;
  Encoder enc;
  // keep holds the encoder in memory between runs. Both runs still encode, since the cache is off,
  // but the second needs no load.
  enc.models.keep = true;
  for (int run = 0; run < 2; ++run) {
    auto e = enc.encoding("a red fox", false);
    render::encodePrompt(e, {});
    EXPECT_TRUE(e.encoderRan);
  }
  EXPECT_EQ(enc.loads, 1);
  EXPECT_EQ(enc.events, (std::vector<std::string>{"text encoder", "text encoder"}));
  EXPECT_NE(enc.out.str().find("\n  text encoder: already loaded, vision "), std::string::npos) << enc.out.str();
  EXPECT_FALSE(fs::exists(home.dir / ".cache"));
}

TEST(H3PromptEncoding, StreamsUnderASmallCapAndCachesNothingWhenCancelled) {
  ScratchHome home;
  Encoder enc;
  auto capped = enc.encoding();
  capped.memoryCap = 8'000'000'000;  // below the file plus 8 GB
  render::encodePrompt(capped, {});
  EXPECT_EQ(enc.out.str().rfind("  text encoder: streaming its layers (it doesn't fit in memory whole)\n", 0), 0u);
  // A streaming encoder is filed under a key of its own, so it can't be mistaken for one loaded
  // whole from the same path.
  EXPECT_EQ(enc.models.loaded.at(H3Models::Kind::textEncoder).key, enc.clip + "|stream");

  auto cancelled = enc.encoding("another prompt");
  // Cancellation is shared by the whole process, so it must be reset before another test encodes.
  // EXPECT_THROW lets the test go on to the reset even when it fails. The one entry counted below
  // is that of the capped run.
  core::Cancellation::cancel();
  EXPECT_THROW(render::encodePrompt(cancelled, {}), core::Cancellation::Cancelled);
  core::Cancellation::reset();
  EXPECT_FALSE(cancelled.encoderRan);
  EXPECT_EQ(home.entries(), 1u);
}
