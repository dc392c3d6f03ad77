#include "VelmoraCore/AudioClip.hpp"
#include "VelmoraCore/AudioResample.hpp"

#include "Fixtures/Model/ImageFixtures.hpp"
#include "Fixtures/Model/ScratchDir.hpp"
#include "Support/Subprocess.hpp"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>

using core::AudioClip;
namespace fs = std::filesystem;

namespace {

void put16(std::string& s, uint32_t v) {
  s.push_back(char(v));
  s.push_back(char(v >> 8));
}
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
std::string chunk(const std::string& id, const std::string& body, bool pad = true) {
  std::string s = id;
  put32(s, static_cast<uint32_t>(body.size()));
  s += body;
  if (pad && body.size() % 2) s.push_back('\0');
  return s;
}
std::string fmtBody(uint32_t tag, uint32_t channels, uint32_t rate, uint32_t bits) {
  std::string b;
  put16(b, tag);
  put16(b, channels);
  put32(b, rate);
  put32(b, rate * channels * bits / 8);
  put16(b, channels * bits / 8);
  put16(b, bits);
  return b;
}
std::string wav(const std::string& chunks) { return "RIFF" + std::string("\0\0\0\0", 4) + "WAVE" + chunks; }

AudioClip parse(const std::string& bytes, const std::string& path = "t.wav") {
  return AudioClip::parseWAV(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), path);
}
std::string parseError(const std::string& bytes) {
  try {
    parse(bytes);
  } catch (const core::AudioError& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

TEST(AudioClip, DecodesPCMAndFloatSamples) {
  std::string pcm16;
  for (uint32_t v : {0x8000u, 0x7FFFu, 0x0000u, 0x4000u}) put16(pcm16, v);
  AudioClip stereo = parse(wav(chunk("fmt ", fmtBody(1, 2, 8000, 16)) + chunk("data", pcm16)));
  ASSERT_EQ(stereo.channels.size(), 2u);
  EXPECT_EQ(stereo.sampleRate, 8000);
  EXPECT_EQ(stereo.channels[0], (std::vector<float>{-1.0f, 0.0f}));
  EXPECT_EQ(stereo.channels[1], (std::vector<float>{32767.0f / 32768.0f, 0.5f}));

  AudioClip pcm24 = parse(wav(chunk("fmt ", fmtBody(1, 1, 48000, 24)) + chunk("data", std::string("\0\0\x80\xff\xff\x7f", 6))));
  EXPECT_EQ(pcm24.channels[0], (std::vector<float>{-1.0f, static_cast<float>(0x7FFFFF00) * 0x1p-31f}));

  std::string floats;
  float f32[] = {1.5f, -0.25f};
  floats.append(reinterpret_cast<const char*>(f32), 8);
  EXPECT_EQ(parse(wav(chunk("fmt ", fmtBody(3, 1, 16000, 32)) + chunk("data", floats))).channels[0],
            (std::vector<float>{1.5f, -0.25f}));
  double f64 = 0.1;
  std::string doubles(reinterpret_cast<const char*>(&f64), 8);
  EXPECT_EQ(parse(wav(chunk("fmt ", fmtBody(3, 1, 16000, 64)) + chunk("data", doubles))).channels[0][0], 0.1f);
}

TEST(AudioClip, WalksChunksWithPaddingAndTruncation) {
  std::string samples;
  for (int i = 0; i < 5; ++i) put16(samples, static_cast<uint32_t>(i * 1000));
  // An odd-sized chunk before fmt, and a data chunk that claims more than the file holds.
  std::string data = "data";
  put32(data, 1000);
  AudioClip clip = parse(wav(chunk("LIST", "odd") + chunk("fmt ", fmtBody(1, 1, 22050, 16)) + data + samples + "\x01"));
  EXPECT_EQ(clip.frameCount(), 5);
  EXPECT_EQ(clip.channels[0][4], 4000.0f / 32768.0f);
  // Zero frames of an unknown format are an empty clip.
  AudioClip empty = parse(wav(chunk("fmt ", fmtBody(7, 1, 8000, 8)) + chunk("data", "")));
  EXPECT_EQ(empty.frameCount(), 0);
  EXPECT_EQ(empty.channels.size(), 1u);
}

TEST(AudioClip, ExtensibleFormatUsesTheSubFormatWhenPresent) {
  std::string pcm;
  put16(pcm, 0x4000);
  std::string ext = fmtBody(0xFFFE, 1, 8000, 16);
  put16(ext, 22);
  put16(ext, 16);
  put32(ext, 4);
  ext += std::string("\x01\x00", 2) + std::string(14, '\x10');
  ASSERT_EQ(ext.size(), 40u);
  EXPECT_EQ(parse(wav(chunk("fmt ", ext) + chunk("data", pcm))).channels[0][0], 0.5f);
  std::string shortExt = fmtBody(0xFFFE, 1, 8000, 16) + std::string("\0\0", 2);
  EXPECT_EQ(parseError(wav(chunk("fmt ", shortExt) + chunk("data", pcm))),
            "t.wav: unsupported WAV format 65534/16-bit");
}

TEST(AudioClip, BadWavFilesGiveClearErrors) {
  std::string pcm;
  put16(pcm, 1);
  struct Case { std::string bytes; std::string message; };
  const Case cases[] = {
      {"RIFF\0\0\0\0WAV", "t.wav is not a RIFF/WAVE file"},
      {std::string("RIFX\0\0\0\0WAVE", 12), "t.wav is not a RIFF/WAVE file"},
      {wav(chunk("data", pcm)), "t.wav: missing fmt or data chunk"},
      {wav(chunk("fmt ", fmtBody(1, 1, 8000, 16))), "t.wav: missing fmt or data chunk"},
      {wav(chunk("fmt ", fmtBody(1, 0, 8000, 16)) + chunk("data", pcm)), "t.wav: missing fmt or data chunk"},
      {wav(chunk("fmt ", fmtBody(1, 1, 0, 16)) + chunk("data", pcm)), "t.wav: missing fmt or data chunk"},
      // fmt shorter than its fields, also when the file ends inside it
      {wav(chunk("fmt ", fmtBody(1, 1, 8000, 16).substr(0, 10)) + chunk("data", pcm)), "t.wav: missing fmt or data chunk"},
      {wav("fmt " + std::string("\x10\0\0\0", 4) + fmtBody(1, 1, 8000, 16).substr(0, 6)), "t.wav: missing fmt or data chunk"},
      {wav(chunk("fmt ", fmtBody(1, 1, 8000, 4)) + chunk("data", "")), "t.wav: unsupported WAV format 1/4-bit"},
      {wav(chunk("fmt ", fmtBody(1, 1, 8000, 0)) + chunk("data", pcm)), "t.wav: unsupported WAV format 1/0-bit"},
      {wav(chunk("fmt ", fmtBody(1, 1, 8000, 8)) + chunk("data", pcm)), "t.wav: unsupported WAV format 1/8-bit"},
      // Rates past 384 kHz, which no resampler should be asked to take.
      {wav(chunk("fmt ", fmtBody(1, 1, 48001007, 16)) + chunk("data", pcm)),
       "t.wav: sample rate 48001007 Hz is outside 1 Hz to 384 kHz"},
      {wav(chunk("fmt ", fmtBody(1, 1, 4294967295u, 16)) + chunk("data", pcm)),
       "t.wav: sample rate 4294967295 Hz is outside 1 Hz to 384 kHz"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseError(c.bytes), c.message);
}

TEST(AudioClip, ChoosesTheReaderByExtension) {
  fs::path dir = fs::temp_directory_path() / ("audio-ext-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string pcm;
  put16(pcm, 0x4000);
  std::string bytes = wav(chunk("fmt ", fmtBody(1, 1, 8000, 16)) + chunk("data", pcm));
  for (const char* name : {"a.WAV", "b.wave"}) {
    fixtures::writeBytes(dir / name, bytes);
    EXPECT_EQ(AudioClip::load((dir / name).string()).channels[0][0], 0.5f) << name;
  }
  auto message = [](const std::string& path) {
    try {
      AudioClip::load(path);
    } catch (const core::AudioError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message("song.flac"), "unsupported audio format .flac (mp3 or wav)");
  EXPECT_EQ(message("dir.v1/noext"), "unsupported audio format . (mp3 or wav)");
  std::string notMp3 = (dir / "c.mp3").string();
  fixtures::writeBytes(notMp3, "this is not audio");
  EXPECT_EQ(message(notMp3).rfind("could not decode " + notMp3 + " (mpg123 error ", 0), 0u) << message(notMp3);
  fs::remove_all(dir);
}

TEST(AudioClip, DecodesAnMP3MadeByFFmpeg) {
  if (!support::findExecutable("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  fs::path dir = fs::temp_directory_path() / ("audio-mp3-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string path = (dir / "tone.mp3").string();
  support::SpawnOptions options;
  options.argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                  "aevalsrc=0.5*sin(2*PI*440*t)|0.25*sin(2*PI*440*t):s=44100:d=1", "-b:a", "128k", "-y", path};
  auto result = support::runProcess(options, {}, std::chrono::seconds(60));
  ASSERT_TRUE(result.status.success()) << result.err;
  AudioClip clip = AudioClip::load(path);
  EXPECT_EQ(clip.sampleRate, 44100);
  ASSERT_EQ(clip.channels.size(), 2u);
  EXPECT_GT(clip.frameCount(), 44100);  // the whole second, plus whatever delay the stream has
  EXPECT_EQ(clip.frameCount() % 1152, 0);  // whole frames, nothing trimmed
  // Channel order kept: the left tone is twice as loud as the right.
  for (auto [channel, amplitude] : {std::pair{0, 0.5f}, {1, 0.25f}}) {
    float peak = 0;
    for (float v : clip.channels[channel]) peak = std::max(peak, std::abs(v));
    EXPECT_NEAR(peak, amplitude, amplitude * 0.1f) << channel;
  }
  fs::remove_all(dir);
}

TEST(AudioClip, ResampleLengthsAndFilterShape) {
  auto clipOf = [](int64_t frames, int64_t rate) {
    AudioClip clip;
    clip.sampleRate = rate;
    clip.channels.assign(2, std::vector<float>(static_cast<size_t>(frames), 0.25f));
    return clip;
  };
  EXPECT_EQ(clipOf(147, 44100).resampled(48000).frameCount(), 160);
  EXPECT_EQ(clipOf(1000, 16000).resampled(48000).frameCount(), 3000);
  EXPECT_EQ(clipOf(1000, 48000).resampled(16000).frameCount(), 334);
  AudioClip same = clipOf(10, 8000);
  same.channels[0][3] = 0.9f;
  EXPECT_EQ(same.resampled(8000).channels, same.channels);
  AudioClip none;
  none.sampleRate = 8000;
  EXPECT_EQ(none.resampled(16000).sampleRate, 16000);
  EXPECT_TRUE(none.resampled(16000).channels.empty());

  // Upsampling by 3 keeps every original sample (phase 0 is the sinc's peak) up to filter gain.
  AudioClip tone;
  tone.sampleRate = 16000;
  tone.channels.emplace_back();
  for (int i = 0; i < 400; ++i) tone.channels[0].push_back(std::sin(2.0f * 3.14159265f * 500.0f * i / 16000.0f));
  AudioClip up = tone.resampled(48000);
  for (int i = 50; i < 350; ++i) ASSERT_NEAR(up.channels[0][i * 3], tone.channels[0][i], 0.02f) << i;
  at::Tensor array = up.array();
  EXPECT_EQ(array.sizes(), (at::IntArrayRef{1, 1200}));
}

namespace {

// A fixed signal in -1 ... 1 and a hash of a channel's bits.
std::vector<float> noise(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  uint32_t x = seed;
  for (auto& sample : v) {
    x = x * 1664525u + 1013904223u;
    sample = static_cast<float>(static_cast<int32_t>(x)) * 0x1p-31f;
  }
  return v;
}

uint64_t bitsHash(const std::vector<float>& v) {
  uint64_t h = 1469598103934665603ull;
  for (float f : v) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    for (int k = 0; k < 4; ++k) h = (h ^ ((b >> (8 * k)) & 0xFF)) * 1099511628211ull;
  }
  return h;
}

// The low-pass evaluated directly in long double at every input sample within six crossings.
std::vector<double> exactResample(const std::vector<float>& in, int64_t source, int64_t target) {
  const int64_t g = std::gcd(source, target), orig = source / g, next = target / g;
  const long double toX = static_cast<long double>(std::min(orig, next)) * 0.99L / static_cast<long double>(orig);
  const long double pi = 3.141592653589793238462643383279502884L;
  std::vector<double> out(static_cast<size_t>(core::AudioResample::resampledLength(
      static_cast<int64_t>(in.size()), source, target)));
  for (size_t n = 0; n < out.size(); ++n) {
    const long double centre = static_cast<long double>(n) * orig / next;
    long double sum = 0;
    for (size_t k = 0; k < in.size(); ++k) {
      const long double x = (static_cast<long double>(k) - centre) * toX;
      if (std::fabs(x) >= 6) continue;
      const long double window = std::cos(pi * x / 12);
      sum += in[k] * window * window * (x == 0 ? 1.0L : std::sin(pi * x) / (pi * x));
    }
    out[n] = static_cast<double>(sum * toX);
  }
  return out;
}

double largestError(const std::vector<float>& ours, const std::vector<double>& exact) {
  double worst = 0;
  for (size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::fabs(static_cast<double>(ours[i]) - exact[i]));
  return worst;
}

}  // namespace

// The rates a render meets keep the polyphase bank and its float32 sums, to the bit: the hashes
// are of the samples this resampler gave before the bounded form existed.
TEST(AudioClip, CommonRatesResampleToTheSameBitsThroughTheBank) {
  const struct {
    int64_t source, target;
    size_t frames;
    uint64_t left, right;
  } cases[] = {
      {44100, 32000, 2178, 0xf48e6a74d83fe13dull, 0xa5261f705e3cd3f0ull},
      {48000, 32000, 2001, 0xbc5d00de5c5f6725ull, 0x8c8e97d06ce26e8full},
      {22050, 32000, 4356, 0x279bfc0c5d84ff22ull, 0xf1a476681330a3adull},
      {16000, 32000, 6002, 0xf033218e94ef7238ull, 0x2422718c528fd354ull},
      {11025, 32000, 8711, 0xac9ec7df3f50b293ull, 0xa493da4ed9277b2dull},
      {8000, 32000, 12004, 0x4604a2c027b5e98bull, 0x45a16eb3bd144cbaull},
      {96000, 32000, 1001, 0x397f05a5dff779aeull, 0x88201d5a698285d4ull},
      {24000, 32000, 4002, 0x64a13e8c33a9f48eull, 0xf6c239b107979617ull},
      {32000, 48000, 4502, 0xfc5c4a050404391dull, 0xcffc338eec39d8ecull},
      {44100, 48000, 3267, 0x900059b84f6243ceull, 0x17de0213f6bf0de6ull},
  };
  for (const auto& c : cases) {
    EXPECT_LE(core::AudioResample::bankFloats(c.source, c.target), core::AudioResample::kMaxBankFloats);
    AudioClip clip{{noise(3001, 7), noise(3001, 11)}, c.source};
    const AudioClip out = clip.resampled(c.target);
    ASSERT_EQ(out.channels.size(), 2u);
    EXPECT_EQ(out.channels[0].size(), c.frames) << c.source;
    EXPECT_EQ(bitsHash(out.channels[0]), c.left) << c.source << " -> " << c.target;
    EXPECT_EQ(bitsHash(out.channels[1]), c.right) << c.source << " -> " << c.target;
  }
}

// Rates with a small common divisor take the bounded form, which stays within 1e-6 of the
// low-pass evaluated exactly; the bank's float32 weights and sums keep it within 5e-5.
TEST(AudioClip, OddRatesTakeTheBoundedFormOfTheSameLowPass) {
  const std::vector<float> in = noise(4001, 3);
  const struct {
    int64_t source, target;
  } odd[] = {{8001, 32000}, {44101, 32000}, {383999, 32000}, {32000, 44101}};
  for (const auto& c : odd) {
    EXPECT_GT(core::AudioResample::bankFloats(c.source, c.target), core::AudioResample::kMaxBankFloats);
    const AudioClip out = AudioClip{{in}, c.source}.resampled(c.target);
    EXPECT_EQ(out.sampleRate, c.target);
    EXPECT_LT(largestError(out.channels[0], exactResample(in, c.source, c.target)), 1e-6) << c.source;
  }
  const std::vector<double> exact = exactResample(in, 44100, 32000);
  EXPECT_LT(largestError(core::AudioResample::bounded({in}, 44100, 32000)[0], exact), 1e-6);
  EXPECT_LT(largestError(core::AudioResample::throughBank({in}, 44100, 32000)[0], exact), 5e-5);
  // The same lengths as the bank would give; no channels stay none.
  EXPECT_EQ(AudioClip({{std::vector<float>(100)}, 44101}).resampled(32000).frameCount(), 73);
  EXPECT_TRUE(AudioClip({{}, 44101}).resampled(32000).channels.empty());
}

// Under an address-space cap a little above what the process holds, a clip at 8001 Hz (a 1 GB
// bank) and one at 44101 Hz (5.6 GB) resample to 32 kHz, in a child process of their own.
TEST(AudioClip, OddRatesResampleInMemoryBoundedByTheirLength) {
  fixtures::ScratchDir dir;
  const auto write = [&](const std::string& name, uint32_t rate, size_t samples) {
    std::string pcm;
    for (size_t i = 0; i < samples; ++i) put16(pcm, static_cast<uint32_t>(i * 977) & 0xFFFF);
    std::ofstream(dir / name, std::ios::binary) << wav(chunk("fmt ", fmtBody(1, 1, rate, 16)) + chunk("data", pcm));
    return (dir / name).string();
  };
  const std::string slow = write("a.wav", 8001, 32768), odd = write("b.wav", 44101, 40);
  const auto capped = [&] {
    std::ifstream status("/proc/self/status");
    uint64_t kilobytes = 0;
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmSize:", 0) == 0) kilobytes = std::stoull(line.substr(7));
    const rlimit cap{(kilobytes << 10) + (256ull << 20), RLIM_INFINITY};
    ::setrlimit(RLIMIT_AS, &cap);
    const bool ok = AudioClip::load(slow).resampled(32000).frameCount() == 131056 &&
                    AudioClip::load(odd).resampled(32000).frameCount() == 30;
    std::_Exit(ok ? 0 : 1);
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(capped(),
      testing::ExitedWithCode(0), "");
}
