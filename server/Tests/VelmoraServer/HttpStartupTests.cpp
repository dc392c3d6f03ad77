/*
 * Starts the real server binary and checks what it prints, how it exits and what it leaves on
 * disk, alongside direct checks of the texts that ServerApp composes. Runs that end by themselves
 * go through runServer, which reads both streams to their end; runs that keep serving use the
 * harness's Server and end by a signal or the loss of the parent process. Data folders and fake
 * programs live under uniquely named temporary folders, which the tests remove themselves.
 */
#include <unistd.h>

#include "ServerHarness.hpp"
#include "VelmoraServer/ServerApp.hpp"

using namespace harness;

namespace {

// Runs the server to its end and returns its exit status, with the text of both streams in
// `errors` and `output` where given. Use it only with arguments that make the server quit: the
// reads last until the child closes its streams, so one that kept serving would block the test.
support::ExitStatus runServer(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                              std::string* errors = nullptr, std::string* output = nullptr) {
  support::SpawnOptions options;
  options.argv = {VELMORA_SERVER_BIN};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.setEnvironment = env;
  // The tester's own shell may have these set, which would change the outcome. A test can still
  // pass one in `env`, as those for a bad parent and port do; they rely on the set value winning
  // over the unset.
  options.unsetEnvironment = {"VELMORA_SERVER_TOKEN", "VELMORA_PARENT_PID", "VELMORA_SERVER_PORT"};
  options.stdoutMode = support::StreamMode::pipe;
  options.stderrMode = support::StreamMode::pipe;
  auto child = support::Subprocess::spawn(options);
  auto drain = [](int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    return text;
  };
  std::string out = drain(child.stdoutFd());
  std::string err = drain(child.stderrFd());
  if (errors) *errors = err;
  if (output) *output = out;
  // Reaped only after both streams are drained. Waiting first could block for ever on a child that
  // is itself blocked writing to a full pipe.
  return child.wait();
}

}  // namespace

// Port 0 is the bad argument, outside the accepted 1-65535. Success with nothing on standard error
// means that -h or --version took effect before the port was judged.
TEST(HttpStartup, HelpAndVersionGoToStandardOutputEvenBeforeBadArguments) {
  std::string out, err;
  auto status = runServer({"-h", "--port", "0"}, {}, &err, &out);
  EXPECT_TRUE(status.success());
  EXPECT_EQ(out, std::string(server::ServerOptions::helpText()) + "\n");
  EXPECT_EQ(err, "");
  status = runServer({"--version", "--port", "0"}, {}, &err, &out);
  EXPECT_TRUE(status.success());
  EXPECT_EQ(out, "velmora-server 0.1.0\n");
  EXPECT_EQ(err, "");
}

TEST(HttpStartup, RefusesToStartWithoutFFmpegOrWithABadParentOrPort) {
  auto temp = std::filesystem::temp_directory_path() / ("startup-" + support::uuidV4());
  std::string err;
  // Both PATH and VELMORA_FFMPEG lead nowhere, so no ffmpeg is found through either.
  auto status = runServer({"--data", temp.string()}, {{"PATH", "/nonexistent"}, {"VELMORA_FFMPEG", "/nope"}}, &err);
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(err,
            "velmora-server needs ffmpeg (and ffprobe beside it) to mux renders and read videos, and found\n"
            "none on PATH, in /opt/homebrew/bin or in /usr/local/bin. Install it, or set VELMORA_FFMPEG to it.\n");
  // The folders come first, the output folder even without the data folder.
  EXPECT_TRUE(std::filesystem::is_directory(temp / "input"));
  EXPECT_TRUE(std::filesystem::is_directory(temp / "workflows"));
  // The trailing x spoils the number. The message quotes the value as it was given, with its
  // leading space, hence the two spaces after "got" below.
  status = runServer({"--data", temp.string()}, {{"VELMORA_PARENT_PID", " 4242x"}}, &err);
  EXPECT_FALSE(status.success());
  // Compares everything from the variable's name to the end, so nothing may follow the message.
  // Without the name, substr would throw and fail the test.
  EXPECT_EQ(err.substr(err.find("VELMORA_PARENT_PID")), "VELMORA_PARENT_PID takes a process id, got  4242x\n");
  status = runServer({"--data", temp.string()}, {{"VELMORA_SERVER_PORT", "70000"}}, &err);
  EXPECT_FALSE(status.success());
  EXPECT_NE(err.find("VELMORA_SERVER_PORT takes 1-65535"), std::string::npos);
  std::filesystem::remove_all(temp);
}

TEST(HttpStartup, ATakenPortIsNamedAndNothingElseIsDoneOrSaid) {
  // Holds its port for the whole test, so the second server is certain to find it taken.
  Server first;
  auto temp = std::filesystem::temp_directory_path() / ("startup-" + support::uuidV4());
  std::string err;
  auto port = std::to_string(first.port());
  auto status = runServer({"--data", temp.string(), "--port", port}, {}, &err);
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(err, "velmora-server: can't listen on 127.0.0.1:" + port + ": port " + port + " is in use\n");
  // The port is tried before any folder is made, whereas a missing ffmpeg is reported only once
  // the folders exist.
  EXPECT_FALSE(std::filesystem::exists(temp));
  std::filesystem::remove_all(temp);
}

TEST(HttpStartup, TheWebLineNamesAFolderOnlyWhereItServesTheIndex) {
  auto temp = std::filesystem::temp_directory_path() / ("web-" + support::uuidV4());
  // One path in three states: missing, present without index.html, and present with it. The folder
  // is named from the second state on, but the remark about the built-in page goes only when there
  // is an index to serve at /.
  EXPECT_EQ(server::ServerApp::webText(temp.string()), "built-in page");
  std::filesystem::create_directories(temp);
  EXPECT_EQ(server::ServerApp::webText(temp.string()), temp.string() + " (built-in page at /)");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // next check.
  std::ofstream(temp / "index.html") << "<html>";
  EXPECT_EQ(server::ServerApp::webText(temp.string()), temp.string());
  std::filesystem::remove_all(temp);
}

TEST(HttpStartup, TheBannerSaysARestoredQueueIsPausedAndHowToStartIt) {
  auto options = server::ServerOptions::parse({"--web", "/nonexistent/web"});
  // The last argument is the number of jobs restored from the last run. With 0 there is no queue
  // line at all; with 1 it reads "1 job ... waits", with 2 "2 jobs ... wait".
  auto banner = server::ServerApp::banner(options, "/usr/bin/ffmpeg", 0);
  EXPECT_NE(banner.find("\n  web     built-in page\n"), std::string::npos) << banner;
  EXPECT_EQ(banner.find("queue"), std::string::npos);
  // ends_with also fixes the order: the queue line comes right after the auth line and closes the
  // banner.
  EXPECT_TRUE(server::ServerApp::banner(options, "/usr/bin/ffmpeg", 1)
                  .ends_with("  auth    none: open to anyone who can reach the port\n"
                             "  queue   paused: 1 job from the last run waits for POST /api/queue/start\n"));
  EXPECT_EQ(server::ServerApp::pausedLine(2),
            "  queue   paused: 2 jobs from the last run wait for POST /api/queue/start\n");
}

TEST(HttpStartup, WritesTheBannerAndStopsOnSigterm) {
  Server server({"--download-models", "none", "--token", "secret"});
  // The auth line comes after the others checked here, so reading up to it gathers them all.
  std::string banner = readUntil(server.child().stderrFd(), "auth");
  std::string root = server.data().string();
  EXPECT_NE(banner.find("velmora-server on http://127.0.0.1:" + std::to_string(server.port()) + "\n"), std::string::npos);
  EXPECT_NE(banner.find("  input   " + root + "/input\n"), std::string::npos);
  EXPECT_NE(banner.find("  saved   " + root + "/workflows\n"), std::string::npos);
  EXPECT_NE(banner.find("  models  " + root + "/models (downloading none if missing)\n"), std::string::npos);
  EXPECT_NE(banner.find("  latents " + root + "/latents (kept 14 days)\n"), std::string::npos);
  EXPECT_NE(banner.find("  auth    token required (log in at /login, or Authorization: Bearer)"), std::string::npos);
  // The server must handle the signal and exit with success; being killed by it would not count.
  auto status = server.stop(SIGTERM);
  EXPECT_TRUE(status.success()) << status.describe();
}

TEST(HttpStartup, WarnsOnlyForAnOpenServerOffLoopback) {
  auto options = server::ServerOptions::parse({});
  for (const char* host : {"127.0.0.1", "localhost", "::1"}) {
    options.host = host;
    EXPECT_EQ(server::ServerApp::openWarning(options), "") << host;
  }
  options.port = 9;
  // LOCALHOST is warned about although localhost is not: the host is matched by its exact
  // spelling, so an unfamiliar one gets the warning.
  for (const char* host : {"0.0.0.0", "LOCALHOST", "192.168.1.4"}) {
    options.host = host;
    EXPECT_EQ(server::ServerApp::openWarning(options),
              std::string("warning: listening on ") + host +
                  " with no token: anyone who can reach port 9 can run jobs and\n"
                  "         download every video. Set --token (or VELMORA_SERVER_TOKEN) unless the network is yours.\n");
  }
  options.token = "t";
  EXPECT_EQ(server::ServerApp::openWarning(options), "");
}

TEST(HttpStartup, ExitsWhenTheWatchedParentIsGone) {
  auto parent = support::Subprocess::spawn({.argv = {"sleep", "30"}});
  // The space and the tab around the process id are accepted, unlike the stray letter in the
  // startup test above.
  Server server({}, {{"VELMORA_PARENT_PID", " " + std::to_string(parent.pid()) + "\t"}});
  // While the parent lives the server must keep running; otherwise an immediate exit would pass
  // for the reaction to its death.
  EXPECT_FALSE(server.child().waitFor(std::chrono::milliseconds(300)));
  parent.signal(SIGKILL);
  // Until it is reaped, a killed child remains as a zombie that still holds its process id, and a
  // check of that id could take it for alive.
  parent.wait();
  auto status = server.child().waitFor(std::chrono::seconds(6));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  std::string err = readUntil(server.child().stderrFd(), "exiting");
  EXPECT_NE(err.find("velmora-server: parent process " + std::to_string(parent.pid()) + " is gone; exiting\n"),
            std::string::npos);
}

TEST(HttpStartup, ChildProgramsDoNotInheritTheToken) {
  auto bin = std::filesystem::temp_directory_path() / ("velmora-env-" + support::uuidV4());
  std::filesystem::create_directories(bin);
  // A curl that only records its environment; the download it was started for fails.
  auto curl = bin / "curl";
  // The environment goes to a .part file that is then renamed, so the polling loop below never
  // sees a half-written curl.env.
  std::ofstream(curl) << "#!/bin/sh\nenv > \"" << (bin / "curl.env").string() << ".part\"\nmv \""
                      << (bin / "curl.env").string() << ".part\" \"" << (bin / "curl.env").string() << "\"\nexit 7\n";
  std::filesystem::permissions(curl, std::filesystem::perms::owner_all);
  // The folder of the ffmpeg found goes first on PATH, so this one puts the fake curl first.
  std::filesystem::create_symlink(*support::findExecutable("ffmpeg"), bin / "ffmpeg");
  std::string env;
  {
    Server server({"--download-models", "h3-tiny"},
                  {{"VELMORA_SERVER_TOKEN", "s3cret"}, {"VELMORA_DOWNLOAD", "curl"},
                   {"VELMORA_FFMPEG", (bin / "ffmpeg").string()}});
    // A request without the token is refused, which proves that the server did read it from its
    // environment. Without this, its absence from curl's environment would prove nothing.
    EXPECT_EQ(get(server.port(), "/api/status").status, 401);
    // Waits at most 200 x 25 ms = 5 s for the fake curl to run.
    for (int i = 0; i < 200 && !std::filesystem::exists(bin / "curl.env"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::ifstream in(bin / "curl.env");
    env.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Shows that an environment was really recorded; with an empty text the two checks after it
  // would pass for nothing.
  EXPECT_NE(env.find("VELMORA_MODELS="), std::string::npos) << env;
  EXPECT_EQ(env.find("VELMORA_SERVER_TOKEN"), std::string::npos);
  EXPECT_EQ(env.find("s3cret"), std::string::npos);
  // The server is gone, but a fake curl it started for a later file may still be writing here.
  std::error_code ignored;
  std::filesystem::remove_all(bin, ignored);
}
