/*
 * Runs the H3 model download command against a local fake hub and checks its console text, the
 * files it leaves and the requests it makes. The fixture registers the files with the hub and puts
 * logging helper scripts first on PATH. Its `run` then calls the command with the hub's address
 * and returns the output, with any error appended. Expected text is built from the same small
 * helpers that name and fill the files, so one change to the wording touches few places. The logs
 * grow with each helper call, so their counts cover a whole test, not a single run.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "Fixtures/FakeHub.hpp"
#include "Fixtures/FakePrograms.hpp"
#include "Fixtures/Model/ScratchDir.hpp"
#include "InstalledProgram.hpp"
#include "RenderSuite.hpp"
#include "VelmoraCore/Cancellation.hpp"
#include "velmora/H3/H3Download.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::H3Download::File;
using velmora::test::bytes;

using Environment = fixtures::ScopedEnvironment;

// Replaces a file that is already there. The stream is a temporary, so it is flushed and closed
// when the statement ends and the next line can rely on the bytes being on disk.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The path part of a file's address. The hub registers its files under it and the `hf` script
// builds the same shape, so the two must change together.
std::string target(const File& file) { return "/" + file.repo + "/resolve/main/" + file.remote; }

// A hub holding the six files (file i has 100 + 10·i bytes of one letter), a models root, and
// a folder for PATH whose curl records its arguments and input, sends the public hub's addresses
// to the fake one and runs the real curl; `hf` there, when written, fetches from the fake hub.
struct H3DownloadTest : ::testing::Test {
  // Must stay above `models` and `bin`: members are initialised in the order of declaration, and
  // both paths are built from it.
  fixtures::ScratchDir dir;
  fs::path models = dir / "models";
  fs::path bin = dir / "bin";
  FakeHub hub;
  Environment environment;

  H3DownloadTest() {
    const auto& files = velmora::H3Download::files();
    for (size_t i = 0; i < files.size(); ++i) hub.file(target(files[i]), content(i));
    const std::string log = dir.path().string();
    // Standard input can be read only once, so it is saved, added to the log and then replayed to
    // the real curl. The arguments are logged before the loop rewrites them. Each turn of the loop
    // drops the first argument and appends its rewritten form, so after one pass they stand in
    // their first order.
    fixtures::writeScript(bin / "curl",
                          "printf '%s\\n' \"$*\" >> '" + log + "/curl-args'\n"
                          "cat > '" + log + "/curl-input'; cat '" + log + "/curl-input' >> '" + log + "/curl-stdin'\n"
                          "for a do shift; case \"$a\" in https://huggingface.co/*) a=\"" + hub.base() +
                          "/${a#https://huggingface.co/}\";; esac; set -- \"$@\" \"$a\"; done\n"
                          "exec /usr/bin/curl \"$@\" < '" + log + "/curl-input'");
    // The scripts' folder comes first so that they hide the system's tools, while the other two
    // supply the `cat` and `dirname` the scripts call.
    environment.set("PATH", bin.string() + ":/usr/bin:/bin");
    environment.set("HOME", (dir / "home").string());
    // Values from the developer's own shell would change the token, the helper chosen and so the
    // expected text.
    for (const char* name : {"HF_TOKEN", "HF_TOKEN_PATH", "HF_HOME", "VELMORA_DOWNLOAD"}) environment.set(name, std::nullopt);
  }
  // Length and letter both depend on the index, so a file stored under another's name shows up.
  // File 2, for example, is 120 times `c`.
  static std::string content(size_t i) { return std::string(100 + 10 * i, static_cast<char>('a' + i)); }
  static const File& file(size_t i) { return velmora::H3Download::files()[i]; }
  fs::path local(size_t i) const { return models / file(i).local; }
  void writeHf() {
    fixtures::writeScript(bin / "hf", "printf '%s\\n' \"$*\" >> '" + (dir / "hf-args").string() +
                                          "'\nmkdir -p \"$5/$(dirname \"$3\")\" && /usr/bin/curl -s -o \"$5/$3\" \"" +
                                          hub.base() + "/$2/resolve/main/$3\"");
  }
  // The command's output, or its output and then "error: " with its message.
  std::string run(const std::vector<std::string>& args) {
    // The capture has to be ended on the failing path too, so the exception is caught here and
    // turned into text. The message always follows the output, whatever order they arose in.
    testing::internal::CaptureStdout();
    std::string error;
    try {
      velmora::H3Download::run(args, hub.base() + "/");
    } catch (const std::exception& failure) {
      error = std::string("error: ") + failure.what() + "\n";
    }
    return testing::internal::GetCapturedStdout() + error;
  }
  // Holds only for a run that has a token and uses curl; without a token the first line carries an
  // extra note.
  std::string header() const { return "models directory: " + models.string() + "\ndownloading with curl\n"; }
  // The test files are 100 to 150 bytes long, which prints as 0.0 GB.
  static std::string have(size_t i) { return "  have " + file(i).local + " (0.0 GB)\n"; }
  static std::string downloading(size_t i) {
    return "  downloading " + file(i).local + " (0.0 GB) from " + file(i).repo + "\n";
  }
};

TEST(H3Download, RefusesArgumentsOutsideItsThreeOptions) {
  // An option's missing value is reported by name, while unknown flags, a stray second directory
  // and `--dry-run=1` get the general usage text.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"--models"}, "--models needs a directory"},
      {{"--dry-run", "--verify", "--models"}, "--models needs a directory"},
      {{"--force"}, velmora::H3Download::usage},
      {{"--models", "m", "m2"}, velmora::H3Download::usage},
      {{"--dry-run=1"}, velmora::H3Download::usage},
  };
  for (const auto& [args, message] : cases) {
    EXPECT_EQ(velmora::test::parseError([](const auto& a) { velmora::H3Download::run(a); }, args), message)
        << args.back();
  }
}

TEST(H3Download, FindsTheTokenInEachOfItsSources) {
  fixtures::ScratchDir dir;
  Environment environment;
  // The spaces and line breaks around the token must be trimmed off, which the expected
  // `from-path` shows.
  write(dir / "path-token", "\n  from-path \t\n");
  write(dir / "hf-home/token", "from-home");
  write(dir / "home/.cache/huggingface/token", "from-user-home\n");
  write(dir / "blank", " \n\t\n");
  fs::create_directories(dir / "folder");
  struct Case {
    std::optional<std::string> token, tokenPath, hfHome;
    std::string home;
    std::optional<std::string> expected;
  };
  const std::string d = dir.path().string();
  // The rows follow the order of lookup: HF_TOKEN, the file at HF_TOKEN_PATH, `token` under
  // HF_HOME, then the cache folder under HOME. An empty HF_TOKEN counts as unset, but a set one
  // keeps its spaces. A blank token file gives an empty token, not none. A HF_TOKEN_PATH that
  // leads to no file ends the search, even though HF_HOME holds a token in that row.
  const std::vector<Case> cases{
      {" as set ", d + "/path-token", std::nullopt, d + "/home", " as set "},
      {"", d + "/path-token", d + "/hf-home", d + "/home", "from-path"},
      {std::nullopt, std::nullopt, d + "/hf-home", d + "/home", "from-home"},
      {std::nullopt, std::nullopt, std::nullopt, d + "/home", "from-user-home"},
      {std::nullopt, d + "/blank", std::nullopt, d + "/home", ""},
      {std::nullopt, d + "/missing", d + "/hf-home", d + "/home", std::nullopt},
      {std::nullopt, d + "/folder", std::nullopt, d + "/home", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, d + "/nobody", std::nullopt},
  };
  for (const auto& c : cases) {
    environment.set("HF_TOKEN", c.token);
    environment.set("HF_TOKEN_PATH", c.tokenPath);
    environment.set("HF_HOME", c.hfHome);
    environment.set("HOME", c.home);
    EXPECT_EQ(velmora::H3Download::hfToken(), c.expected) << c.tokenPath.value_or(c.hfHome.value_or(c.home));
  }
  // Quotes and backslashes end or alter a quoted value in curl's config syntax, so each gets a
  // backslash: `a"b\c` becomes `a\"b\\c`.
  EXPECT_EQ(velmora::H3Download::authorizationConfig(R"(a"b\c)"), "header = \"Authorization: Bearer a\\\"b\\\\c\"\n");

  fixtures::writeScript(dir / "b/hf", "");
  write(dir / "a/hf", "not executable");
  fs::create_directories(dir / "c/hf");
  // The search must pass over the empty entries, a folder named `hf` in `c` and a file without
  // execute permission in `a` before it reaches the script in `b`.
  environment.set("PATH", "::" + d + "/c:" + d + "/a:" + d + "/b:");
  EXPECT_EQ(velmora::H3Download::which("hf"), d + "/b/hf");
  environment.set("PATH", std::nullopt);
  EXPECT_EQ(velmora::H3Download::which("sh"), std::nullopt);
}

TEST_F(H3DownloadTest, SizeProbeReadsTheHubsHeaders) {
  struct Case {
    unsigned status;
    std::vector<std::pair<std::string, std::string>> headers;
    bool known;  // the hub sends Content-Length: 10
    std::string expected;
  };
  const std::string hint = " (private repo? set HF_TOKEN or run `hf auth login`)";
  // X-Linked-Size wins over Content-Length, so 42 is returned and not 10; its name matches in
  // either case and blanks around the value are dropped. A value that is no number falls back to
  // Content-Length, or fails if there is none. The token hint goes with 401, 403 and 404 but not
  // with 410, and an error status fails even when a size came with it.
  const std::vector<Case> cases{
      {200, {}, true, "10"},
      {200, {{"X-Linked-Size", "42"}}, true, "42"},
      {302, {{"x-linked-size", " \t 7 "}}, false, "7"},
      {200, {{"X-Linked-Size", "many"}}, true, "10"},
      {200, {{"X-Linked-Size", "-"}}, false, ": no size in the response headers"},
      {200, {}, false, ": no size in the response headers"},
      {404, {}, true, ": HTTP 404" + hint},
      {401, {}, false, ": HTTP 401" + hint},
      {403, {}, false, ": HTTP 403" + hint},
      {410, {{"X-Linked-Size", "42"}}, false, ": HTTP 410"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Each case has a repo of its own, so a reply set up for one cannot answer another.
    const File probe{"owner/case" + std::to_string(i), "dir/file.bin", "unused"};
    if (cases[i].known) hub.file(target(probe), std::string(10, 'x'));
    hub.head(target(probe), {cases[i].status, cases[i].headers});
    std::string got;
    try {
      got = std::to_string(velmora::H3Download::remoteSize(probe, std::nullopt, hub.base() + "/"));
    } catch (const velmora::SmokeError& error) {
      // Cuts off the leading `repo/remote`, the 1 being the slash between them, so the table needs
      // to hold only the rest of the message.
      got = error.description().substr(probe.repo.size() + 1 + probe.remote.size());
    }
    EXPECT_EQ(got, cases[i].expected) << i;
  }
  // No answer at all (nothing listens on port 1): the host and curl's own message, no status.
  const std::string refused = velmora::test::parseError(
      [&](const auto&) { velmora::H3Download::remoteSize(file(0), std::nullopt, "http://127.0.0.1:1/"); }, {});
  EXPECT_TRUE(refused.starts_with(file(0).repo + "/" + file(0).remote + ": cannot reach 127.0.0.1:1: curl: (7) "))
      << refused;
  EXPECT_EQ(refused.find("HTTP"), std::string::npos) << refused;
}

TEST_F(H3DownloadTest, PresentFilesAreKeptWithoutAskingTheHub) {
  for (size_t i = 0; i < 6; ++i) {
    // One byte is enough for a file to count as present, since sizes are compared with the hub
    // only under `--verify`.
    if (i != 2) write(local(i), "x");
  }
  // A link is measured at its target.
  write(dir / "elsewhere/vae.safetensors", "");
  // Sets the length without writing the data. The link itself is only as long as its path, so 2.5
  // GB can be printed only if the target is measured.
  fs::resize_file(dir / "elsewhere/vae.safetensors", 2'460'000'000);
  fs::create_directories(local(2).parent_path());
  fs::create_symlink(dir / "elsewhere/vae.safetensors", local(2));
  // Left over from an earlier run; it must be gone afterwards although this run downloads nothing.
  write(models / ".hf-download/old/left.bin", "stale");
  std::string expected = "models directory: " + models.string() +
                         " (no Hugging Face token: private repos will fail)\ndownloading with curl\n";
  for (size_t i = 0; i < 6; ++i) {
    expected += i == 2 ? "  have " + file(2).local + " (2.5 GB)\n" : have(i);
  }
  // The last `--models` wins, so `elsewhere` is ignored.
  EXPECT_EQ(run({"--models", "elsewhere", "--models", models.string()}), expected + "all models in place\n");
  EXPECT_TRUE(hub.seen().empty());
  EXPECT_FALSE(fs::exists(models / ".hf-download"));
}

TEST_F(H3DownloadTest, CurlFetchesWhatIsMissingWithTheTokenOnlyOnItsInput) {
  // With `hf` on PATH as well, the setting below has to be what selects curl; the missing
  // `hf-args` log at the end proves it.
  writeHf();
  environment.set("VELMORA_DOWNLOAD", "curl");
  environment.set("HF_TOKEN", "to\"k\\en");
  write(local(0), content(0));
  write(local(3), content(3));
  // The first 50 of file 1's 110 bytes, as an interrupted download would leave them.
  write(local(1).string() + ".part", content(1).substr(0, 50));
  hub.head(target(file(4)), {200, {{"X-Linked-Size", std::to_string(content(4).size())}}});
  std::string expected = "models directory: " + models.string() + "\ndownloading with curl\n";
  expected += have(0) + downloading(1) + downloading(2) + have(3) + downloading(4) + downloading(5);
  EXPECT_EQ(run({"--models", models.string()}), expected + "all models in place\n");
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(bytes(local(i)), content(i)) << i;
    EXPECT_FALSE(fs::exists(local(i).string() + ".part")) << i;
  }
  // The right final bytes would also come from a fresh download, so the range request is looked
  // for to show that the partial file was continued.
  bool resumed = false;
  for (const auto& seen : hub.seen()) {
    EXPECT_EQ(seen.authorization, "Bearer to\"k\\en") << seen.target;
    resumed = resumed || (seen.target == target(file(1)) && seen.range == "bytes=50-");
  }
  EXPECT_TRUE(resumed);
  const std::string args = bytes(dir / "curl-args");
  EXPECT_EQ(args.find("k\\en"), std::string::npos);
  // Four files are missing (1, 2, 4 and 5), so there are four header requests; with the four
  // downloads that makes the eight token headers counted below.
  EXPECT_EQ(velmora::test::count(args, "-sI -S --retry 3 --retry-delay 2 --config - http"), 4u);
  EXPECT_EQ(velmora::test::count(args, "-fL --retry 5 --retry-delay 5 --progress-bar -C - -o " + local(1).string() +
                                           ".part --config - " + hub.base() + target(file(1))),
            1u);
  EXPECT_EQ(velmora::test::count(bytes(dir / "curl-stdin"), "header = \"Authorization: Bearer to\\\"k\\\\en\"\n"), 8u);
  EXPECT_FALSE(fs::exists(dir / "hf-args"));
}

TEST_F(H3DownloadTest, VerifyComparesSizesAndDryRunOnlyReports) {
  environment.set("HF_TOKEN", "t");
  write(local(0), content(0));
  write(local(1), "short");
  for (size_t i = 2; i < 6; ++i) write(local(i), content(i));
  // Leaves files 2 to 4 with the right size, file 1 with 5 bytes in place of 110, and file 5
  // absent, so one run meets all three outcomes.
  fs::remove(local(5));
  const std::string matches0 = "  have " + file(0).local + " (0.0 GB), size matches the Hub\n";
  std::string expected = header() + matches0 + "  would download " + file(1).local + " (0.0 GB) from " + file(1).repo +
                         ", replacing a 5-byte file\n";
  for (size_t i = 2; i < 5; ++i) expected += "  have " + file(i).local + " (0.0 GB), size matches the Hub\n";
  expected += "  would download " + file(5).local + " (0.0 GB) from " + file(5).repo + "\n";
  // Repeating `--verify` is allowed, and a dry run ends without the line that all models are in
  // place.
  EXPECT_EQ(run({"--verify", "--models", models.string(), "--dry-run", "--verify"}), expected);
  EXPECT_EQ(bytes(local(1)), "short");
  EXPECT_FALSE(fs::exists(local(5)));

  std::string again = header() + matches0 + downloading(1);
  for (size_t i = 2; i < 5; ++i) again += "  have " + file(i).local + " (0.0 GB), size matches the Hub\n";
  EXPECT_EQ(run({"--verify", "--models", models.string()}), again + downloading(5) + "all models in place\n");
  EXPECT_EQ(bytes(local(1)), content(1));
  EXPECT_EQ(bytes(local(5)), content(5));
}

TEST_F(H3DownloadTest, HfDownloadsIntoItsStagingFolderAndShortFilesFail) {
  writeHf();
  // This value is not `curl`, and the run still goes to `hf`, which is on PATH.
  environment.set("VELMORA_DOWNLOAD", "hf, please");
  environment.set("HF_TOKEN", "t");
  for (size_t i = 0; i < 4; ++i) write(local(i), content(i));
  // File 5 really has 150 bytes, so `hf` exits with 0 and only the comparison with the announced
  // size can catch the shortfall.
  hub.head(target(file(5)), {200, {{"X-Linked-Size", "999"}}});
  const std::string staging = (models / ".hf-download").string();
  std::string expected = "models directory: " + models.string() + "\ndownloading with hf (" + (bin / "hf").string() + ")\n";
  for (size_t i = 0; i < 4; ++i) expected += have(i);
  expected += downloading(4) + downloading(5) + "  FAILED " + file(5).local +
              ": hf exit 0, 150 of 999 bytes (rerun to resume)\nerror: 1 download(s) failed: " + file(5).local + "\n";
  EXPECT_EQ(run({"--models", models.string()}), expected);
  EXPECT_EQ(bytes(local(4)), content(4));
  EXPECT_FALSE(fs::exists(local(5)));
  EXPECT_EQ(bytes(dir / "hf-args"), "download " + file(4).repo + " " + file(4).remote + " --local-dir " + staging + "/" +
                                        file(4).repo + "\ndownload " + file(5).repo + " " + file(5).remote +
                                        " --local-dir " + staging + "/" + file(5).repo + "\n");
  // The short file stays in the staging folder, where a rerun can resume it, and never reaches the
  // models folder.
  EXPECT_EQ(bytes(fs::path(staging) / file(5).repo / file(5).remote), content(5));
}

// The program itself, under both command words, with curl and hf on its PATH.
TEST_F(H3DownloadTest, TheProgramDownloadsUnderBothCommandWords) {
  writeHf();
  velmora::test::InstalledProgram program;
  program.path = bin.string() + ":/usr/bin:/bin";
  // The empty HF_TOKEN sends the lookup on to the token file under HF_HOME. No hub address can be
  // passed here, so the curl script's rewriting is what keeps the requests local.
  program.variables = {{"HF_TOKEN", ""}, {"HF_HOME", (dir / "hf-home").string()}, {"VELMORA_DOWNLOAD", "curl"}};
  write(dir / "hf-home/token", " file-token\n");
  const std::string root = program.models.string();
  auto r = program.run({"h3", "download-models"}, 60);
  ASSERT_EQ(r.status.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "models directory: " + root + "\n");
  EXPECT_EQ(velmora::test::count(r.out, "  downloading "), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(bytes(program.models / file(i).local), content(i)) << i;
  // Six header requests and six downloads each carry the token on curl's input.
  EXPECT_EQ(velmora::test::count(bytes(dir / "curl-stdin"), "Bearer file-token\""), 12u);
  EXPECT_EQ(bytes(dir / "curl-args").find("file-token"), std::string::npos);

  // Seven bytes in place of 130, so `--verify` must fetch this file again and report the other
  // five as matching.
  write(program.models / file(3).local, "changed");
  program.variables["VELMORA_DOWNLOAD"] = "";
  r = program.run({"download-models", "--verify"}, 60);
  ASSERT_EQ(r.status.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("downloading with hf (" + (bin / "hf").string() + ")\n"), std::string::npos);
  EXPECT_EQ(velmora::test::count(r.out, ", size matches the Hub\n"), 5u);
  EXPECT_EQ(bytes(program.models / file(3).local), content(3));

  hub.head(target(file(0)), {404, {}});
  r = program.run({"download-models", "--verify", "--models", root}, 60);
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.err, "error: " + file(0).repo + "/" + file(0).remote +
                       ": HTTP 404 (private repo? set HF_TOKEN or run `hf auth login`)\n");
}

// A header request or a download that never ends stops at a cancel: the helper's whole group is
// killed, nothing is moved into place, and the command ends as a cancel.
TEST_F(H3DownloadTest, ACancelEndsAHangingHelperAndItsGroup) {
  fixtures::OrphanReaper reaper;
  const fs::path marker = dir / "hanging.pid";
  const std::pair<const char*, fs::path> helpers[] = {{"curl's header request", bin / "curl"}, {"hf", bin / "hf"}};
  // Kept because the first round overwrites the script and the second needs it back: `hf` starts
  // only after curl has supplied the file's size.
  const std::string curl = bytes(bin / "curl");
  for (const auto& [name, program] : helpers) {
    // A marker from the round before would end the wait at once with an old process id.
    fs::remove(marker);
    fixtures::writeScript(program, fixtures::hangingScript(marker));
    pid_t grandchild = 0;
    // The command blocks this thread, so another one cancels it, and only once the marker shows
    // that the helper is running.
    std::thread canceller([&] {
      grandchild = fixtures::waitForFile(marker);
      core::Cancellation::cancel();
    });
    testing::internal::CaptureStdout();
    EXPECT_THROW(velmora::H3Download::run({"--models", models.string()}, hub.base() + "/"),
                 core::Cancellation::Cancelled)
        << name;
    testing::internal::GetCapturedStdout();
    // Joining comes before `grandchild` is read, because the other thread writes it, and before
    // the reset, so that the cancel cannot arrive after it.
    canceller.join();
    // The cancel state is shared by the process and would end the next round at its start.
    core::Cancellation::reset();
    EXPECT_EQ(fixtures::OrphanReaper::reap(grandchild), SIGKILL) << name;
    EXPECT_FALSE(fs::exists(local(0))) << name;
    write(bin / "curl", curl);
  }
}

}  // namespace
