/*
 * Runs the model downloader against a fake hub and checks its states, files, messages and child
 * processes. The fixture puts its own folder first in PATH, so curl is a recording wrapper and hf,
 * where a test needs it, is a small shell script. Starting a download only queues it; it advances
 * while the test runs the shared io_context, so tests start, run the loop and then read the
 * listing. The counter records how often the downloader called its change callback.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Fixtures/FakeHub.hpp"
#include "Fixtures/FakePrograms.hpp"
#include "Support/Uuid.hpp"
#include "VelmoraServer/Downloads.hpp"

using server::Downloads;
using server::JSONValue;
using server::ModelFile;
namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& path) {
  std::ifstream stream(path);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

void writeScript(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  // The script is found through PATH and run, so it needs the execute bit. The temporary stream
  // above is closed by the end of its statement; a file still open for writing could not be
  // executed.
  fs::permissions(path, fs::perms::owner_all);
}

// A models root, a fake hub, the downloader on its own event loop, and a PATH whose curl
// records its arguments before running the real one.
class DownloadsTest : public ::testing::Test {
 protected:
  DownloadsTest()
      : temp(fs::temp_directory_path() / ("downloads-" + support::uuidV4())),
        file(server::ModelCatalog::all().front()),
        downloads(context.get_executor(), (temp / "models").string(), [this] { ++changes; }, hub.base()) {
    fs::create_directories(temp / "bin");
    // The real curl is named by its full path, since a lookup by name would find this wrapper
    // again. exec replaces the shell, so signals to the process reach curl itself.
    writeScript(temp / "bin" / "curl", "echo \"$@\" >> " + (temp / "curl-args").string() + "\nexec /usr/bin/curl \"$@\"\n");
    // Copied into a string before PATH is changed, because setenv may invalidate the pointer that
    // getenv returns.
    savedPath = std::getenv("PATH");
    ::setenv("PATH", ((temp / "bin").string() + ":" + savedPath).c_str(), 1);
    ::setenv("VELMORA_DOWNLOAD", "curl", 1);
    ::setenv("HF_TOKEN", "to\"k\\en", 1);
    target = "/" + file.repo + "/resolve/main/" + file.path;
  }
  ~DownloadsTest() override {
    ::setenv("PATH", savedPath.c_str(), 1);
    ::unsetenv("VELMORA_DOWNLOAD");
    ::unsetenv("HF_TOKEN");
    fs::remove_all(temp);
  }
  void runUntilIdle() {
    // An io_context that ran out of work stays stopped, and run_for would return at once without
    // this.
    context.restart();
    // Runs the loop in 10 ms slices, at most 1000 of them, so a stuck download ends the wait after
    // about ten seconds and the test's own checks then fail.
    for (int i = 0; i < 1000 && !downloads.idle(); ++i) {
      context.run_for(std::chrono::milliseconds(10));
    }
    context.run_for(std::chrono::milliseconds(5));
  }
  // The reference points into the listing passed in. With a temporary listing it is good only
  // within the same statement, so tests that need the entry longer copy it into an auto variable.
  const JSONValue& entry(const JSONValue& listing) {
    for (const auto& model : *listing.get("models")->asArray()) {
      if (*model.get("id")->asString() == file.id) return model;
    }
    throw std::runtime_error("no entry");
  }
  std::string status() { return *entry(downloads.list()).get("status")->asString(); }
  fs::path models() const { return temp / "models"; }

  fs::path temp;
  const ModelFile& file;
  FakeHub hub;
  boost::asio::io_context context;
  int changes = 0;
  // Members are initialised in the order they are declared, so this must come after temp, hub,
  // context and changes, which its constructor arguments and callback use. It is also destroyed
  // before them.
  Downloads downloads;
  std::string savedPath;
  std::string target;
};

}  // namespace

TEST_F(DownloadsTest, FetchesIntoPlaceWithTheTokenOnlyInTheHeader) {
  hub.file(target, std::string(5000, 'm'));
  EXPECT_EQ(status(), "absent");
  downloads.start(file.id);
  // The loop has not run yet, so the download is queued and nothing has been transferred.
  EXPECT_EQ(status(), "queued");
  EXPECT_EQ(*entry(downloads.list()).get("downloaded")->asInt(), 0);
  runUntilIdle();
  EXPECT_EQ(status(), "present");
  EXPECT_EQ(readFile(models() / file.dest), std::string(5000, 'm'));
  EXPECT_EQ(changes, 1);
  // The partial file, log, header file and work folder must all be gone after a success.
  for (const auto& leftover : {file.dest + ".part", ".download-" + file.id + ".log", ".download-" + file.id + ".headers",
                               ".hf-download/" + file.id}) {
    EXPECT_FALSE(fs::exists(models() / leftover)) << leftover;
  }
  // The token contains a quote and a backslash. The hub must receive it unchanged, while the
  // recorded curl arguments must not show it, as other processes can read a command line.
  for (const auto& seen : hub.seen()) EXPECT_EQ(seen.authorization, "Bearer to\"k\\en") << seen.method;
  EXPECT_EQ(readFile(temp / "curl-args").find("k\\en"), std::string::npos);
  // A file that is already present is not fetched again; start refuses.
  EXPECT_THROW(downloads.start(file.id), Downloads::Refusal);
}

TEST_F(DownloadsTest, ResumesAPartialFile) {
  std::string bytes(4000, 'a');
  // The halves differ, so a transfer that resumed at the wrong place would give other content.
  bytes.replace(2000, 2000, std::string(2000, 'b'));
  hub.file(target, bytes);
  fs::create_directories((models() / file.dest).parent_path());
  std::ofstream(models() / (file.dest + ".part")) << bytes.substr(0, 2000);
  // A part left on disk counts as downloaded before anything is started.
  EXPECT_EQ(*entry(downloads.list()).get("downloaded")->asInt(), 2000);
  downloads.start(file.id);
  runUntilIdle();
  EXPECT_EQ(readFile(models() / file.dest), bytes);
  // Bytes 0 to 1999 are on disk, so the request begins at byte 2000.
  EXPECT_EQ(hub.seen().back().range, "bytes=2000-");
}

TEST_F(DownloadsTest, FollowsHubRedirectsOnlyToHubPaths) {
  hub.file(target, "abc");
  // The first answer points to a path on the hub itself and is followed. The second gives the
  // size, 3, matching the length of "abc", and the download can go on.
  hub.head(target, {307, {{"Location", "/moved/one"}}});
  hub.head("/moved/one", {302, {{"X-Linked-Size", "3"}}});
  downloads.start(file.id);
  runUntilIdle();
  EXPECT_EQ(status(), "present");
  EXPECT_EQ(hub.seen()[1].target, "/moved/one");

  // Without this the next start would be refused because the model is present.
  fs::remove(models() / file.dest);
  // A location on another host is not followed, so no size is ever learned and the download fails
  // with that reason.
  hub.head(target, {307, {{"Location", "https://elsewhere.test/x"}}});
  downloads.start(file.id);
  runUntilIdle();
  auto failed = entry(downloads.list());
  EXPECT_EQ(*failed.get("status")->asString(), "failed");
  EXPECT_EQ(*failed.get("error")->asString(), file.repo + "/" + file.path + ": no size in the Hub's response");

  hub.head(target, {404, {}});
  downloads.start(file.id);
  runUntilIdle();
  EXPECT_EQ(*entry(downloads.list()).get("error")->asString(),
            file.repo + "/" + file.path + ": HTTP 404 (private repo? set HF_TOKEN)");
}

TEST_F(DownloadsTest, AHubThatDoesNotAnswerIsNamedWithCurlsOwnReason) {
  // Nothing listens on port 1: no status ever came, so none is reported.
  Downloads refused(context.get_executor(), models().string(), [] {}, "http://127.0.0.1:1");
  // This is a second downloader on the same loop, so the loop below watches it; runUntilIdle would
  // watch the fixture's own.
  refused.start(file.id);
  context.restart();
  for (int i = 0; i < 1000 && !refused.idle(); ++i) context.run_for(std::chrono::milliseconds(10));
  const std::string error = *entry(refused.list()).get("error")->asString();
  // rfind with position 0 tests for a prefix, which leaves curl's further wording open; 7 is
  // curl's exit code for a failed connection.
  EXPECT_EQ(error.rfind(file.repo + "/" + file.path + ": can't reach 127.0.0.1:1: curl: (7) ", 0), 0u) << error;
  EXPECT_EQ(error.find("HTTP"), std::string::npos) << error;
}

TEST_F(DownloadsTest, ShortTransfersFailAndKeepTheirPart) {
  hub.file(target, "abc");
  // The hub announces 10 bytes but serves 3. curl itself succeeds with exit 0, so only the
  // comparison of sizes can catch the short file.
  hub.head(target, {200, {{"X-Linked-Size", "10"}}});
  downloads.start(file.id);
  runUntilIdle();
  auto failed = entry(downloads.list());
  EXPECT_EQ(failed.get("error")->asString()->rfind("curl exit 0, 3 of 10 bytes", 0), 0u) << *failed.get("error")->asString();
  EXPECT_EQ(*failed.get("bytes")->asInt(), 10);
  EXPECT_TRUE(fs::exists(models() / (file.dest + ".part")));
  EXPECT_THROW(downloads.remove("no-such-model"), Downloads::Refusal);
  downloads.remove(file.id);
  EXPECT_FALSE(fs::exists(models() / (file.dest + ".part")));
  // The failure and the removal together called the callback once.
  EXPECT_EQ(changes, 1);
}

TEST_F(DownloadsTest, CancelStopsTheTransfer) {
  hub.file(target, std::string(100, 'x'));
  hub.stall(3000);
  downloads.start(file.id);
  context.restart();
  // Waits until the hub has seen two requests, the size query and the transfer, so that the cancel
  // hits a running transfer.
  for (int i = 0; i < 200 && hub.seen().size() < 2; ++i) context.run_for(std::chrono::milliseconds(10));
  EXPECT_EQ(status(), "downloading");
  EXPECT_THROW(downloads.remove(file.id), Downloads::Refusal);
  EXPECT_TRUE(downloads.cancel(file.id));
  // cancel only asks for the stop; the state becomes absent once the loop has run and the process
  // has ended.
  EXPECT_EQ(status(), "stopping");
  runUntilIdle();
  EXPECT_EQ(status(), "absent");
  // Nothing is left to stop, so the answer is false, and a cancelled download never calls the
  // change callback.
  EXPECT_FALSE(downloads.cancel(file.id));
  EXPECT_EQ(changes, 0);
}

// A cancel ends the download tool's whole group: a helper it started dies with it.
TEST_F(DownloadsTest, CancelKillsTheToolsWholeGroup) {
  ::unsetenv("VELMORA_DOWNLOAD");
  hub.file(target, std::string(100, 'x'));
  const fs::path marker = temp / "hanging.pid";
  // With VELMORA_DOWNLOAD unset, an hf program on PATH is used instead of curl.
  writeScript(temp / "bin" / "hf", fixtures::hangingScript(marker));
  fixtures::OrphanReaper reaper;
  downloads.start(file.id);
  context.restart();
  while (!fs::exists(marker)) context.run_for(std::chrono::milliseconds(10));
  const pid_t grandchild = fixtures::waitForFile(marker);
  EXPECT_TRUE(downloads.cancel(file.id));
  runUntilIdle();
  // The helper was started by the tool, not by the downloader, so ending by SIGKILL shows that the
  // signal reached more than the direct child.
  EXPECT_EQ(fixtures::OrphanReaper::reap(grandchild), SIGKILL);
  EXPECT_EQ(status(), "absent");
}

TEST_F(DownloadsTest, UsesTheHubToolWithTheTokenInItsEnvironment) {
  ::unsetenv("VELMORA_DOWNLOAD");
  // The hub serves an empty file here, so the four bytes can come only from the script; the
  // announced size of 4 matches its "abcd".
  hub.file(target, "");
  hub.head(target, {200, {{"X-Linked-Size", "4"}}});
  // The arguments are download, repo, path, --local-dir and folder, so $3 is the path and $5 the
  // folder. The script writes the file at the same relative path below that folder.
  writeScript(temp / "bin" / "hf",
              "echo \"$@\" > " + (temp / "hf-args").string() + "\nprintf '%s\\n' \"$HF_TOKEN\" > " + (temp / "hf-token").string() +
                  "\nmkdir -p \"$5/$(dirname \"$3\")\" && printf abcd > \"$5/$3\"\n");
  auto listing = downloads.list();
  EXPECT_EQ(*listing.get("downloader")->asString(), "hf");
  downloads.start(file.id);
  runUntilIdle();
  EXPECT_EQ(status(), "present") << downloads.list().dump();
  EXPECT_EQ(readFile(temp / "hf-args"), "download " + file.repo + " " + file.path + " --local-dir " +
                                            (models() / ".hf-download" / file.id).string() + "\n");
  // The environment carries the token as it is, without the escaping that the curl config needs.
  EXPECT_EQ(readFile(temp / "hf-token"), "to\"k\\en\n");
  EXPECT_FALSE(fs::exists(models() / ".hf-download" / file.id));
}

TEST(DownloadsToken, CurlConfigEscapesAndTokenFileIsTrimmed) {
  // The value sits inside double quotes in the config, so a quote and a backslash each get a
  // backslash in front.
  EXPECT_EQ(Downloads::curlConfig(R"(a"b\c)"), "header = \"Authorization: Bearer a\\\"b\\\\c\"\n");
  auto folder = fs::temp_directory_path() / ("hf-home-" + support::uuidV4());
  fs::create_directories(folder);
  ::setenv("HF_TOKEN", "", 1);
  ::setenv("HF_HOME", folder.c_str(), 1);
  std::ofstream(folder / "token") << "  \n\t";
  // An empty HF_TOKEN counts as unset, so the file in HF_HOME is read; as it holds only
  // whitespace, there is still no token.
  EXPECT_EQ(Downloads::hfToken(), std::nullopt);
  std::ofstream(folder / "token") << "\n hf_abc \n";
  EXPECT_EQ(Downloads::hfToken(), "hf_abc");
  ::unsetenv("HF_TOKEN");
  ::unsetenv("HF_HOME");
  fs::remove_all(folder);
}
