// The command line's progress lines: plain lines at every tenth of a stage on a pipe, one line
// rewritten in place below the log on a terminal, elapsed seconds and the time left from an
// injected clock.
#include "velmora/Program/ProgressLine.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "velmora/Worker/EventWriter.hpp"

namespace velmora {
namespace {

using H3Render::Progress;

// A clock that reads the next of its scripted times.
struct Script {
  std::vector<double> times;
  size_t next = 0;
  ProgressLine::Clock clock() {
    return [this] { return times.at(next++); };
  }
};

// Both ends of a pipe or a pseudo-terminal: what the writer sent, read back whole.
struct Screen {
  int reader = -1, writer = -1;
  std::FILE* file = nullptr;
  ~Screen() {
    if (file) std::fclose(file);
    if (reader >= 0) ::close(reader);
  }
  std::string read() const {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(reader, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    return out;
  }
  void open() {
    ::fcntl(reader, F_SETFL, O_NONBLOCK);
    file = ::fdopen(writer, "w");
  }
};

Screen pipeScreen() {
  Screen s;
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  s.reader = fds[0];
  s.writer = fds[1];
  s.open();
  return s;
}

// A raw terminal, so that what was written arrives byte for byte.
Screen terminalScreen() {
  Screen s;
  EXPECT_EQ(::openpty(&s.reader, &s.writer, nullptr, nullptr, nullptr), 0);
  termios raw{};
  ::tcgetattr(s.writer, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(s.writer, TCSANOW, &raw);
  s.open();
  return s;
}

TEST(ProgressLine, OnAPipeEachStagePrintsPlainLinesWithElapsedSecondsAndTheTimeLeft) {
  Screen screen = pipeScreen();
  EventWriter out(screen.file);
  Script script{{0, 2, 3, 5, 10, 11, 12}};
  const auto progress = commandLineProgress(out, screen.writer, script.clock());
  progress(Progress::stage("decode", 4));
  progress(Progress::units("decode", 1, 4, "chunks", 2));  // the time left at the stage's rate so far
  progress(Progress::units("decode", 2, 4, "chunks", 1));  // then at the rate since the first count
  out.log("a render's own line");
  progress(Progress::units("decode", 4, 4, "chunks", 2));
  progress(Progress::stage("DiT", 0));
  progress(Progress::step("base", 1, 2, 1.0));
  progress(Progress::preview(1, 2, 8, 8));
  progress(Progress::step("base", 2, 2, 1.0));
  EXPECT_EQ(screen.read(),
            "  decode 1/4 chunks 2.0s, eta 6.0s\n"
            "  decode 2/4 chunks 3.0s, eta 2.0s\n"
            "a render's own line\n"
            "  decode 4/4 chunks 5.0s\n"
            "  DiT 1/2 steps 1.0s, eta 1.0s\n"
            "  DiT 2/2 steps 2.0s\n");
}

TEST(ProgressLine, OnAPipeALongStagePrintsAtEachTenthAndACountThatStartsAgainIsTimedAfresh) {
  Screen screen = pipeScreen();
  EventWriter out(screen.file);
  std::vector<double> times{0};
  for (int i = 1; i <= 23; ++i) times.push_back(i);
  Script script{times};
  ProgressLine line(out, false, script.clock());
  line(Progress::stage("interpolate", 20));
  for (int64_t n = 1; n <= 20; ++n) line(Progress::units("interpolate", n, 20, "frames", 1));
  const std::string text = screen.read();
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 10u) << text;
  EXPECT_EQ(text.substr(0, text.find('\n')), "  interpolate 2/20 frames 2.0s, eta 18.0s");
  EXPECT_NE(text.find("  interpolate 20/20 frames 20.0s\n"), std::string::npos) << text;
  // A second pass of the stage's steps.
  for (int64_t n = 1; n <= 2; ++n) line(Progress::step("base", n, 2, 1));
  EXPECT_EQ(screen.read(), "  interpolate 1/2 steps 21.0s, eta 21.0s\n  interpolate 2/2 steps 22.0s\n");
}

// A stage that never reaches its count (a failure, a cancel) still leaves its line standing
// before the next stage's.
TEST(ProgressLine, OnATerminalTheStageLineIsRewrittenInPlaceBelowTheLogLines) {
  Screen screen = terminalScreen();
  ASSERT_EQ(::isatty(screen.writer), 1);
  EventWriter out(screen.file);
  Script script{{0, 1, 2, 10, 11, 12}};
  const auto progress = commandLineProgress(out, screen.writer, script.clock());
  progress(Progress::stage("decode", 2));
  progress(Progress::units("decode", 1, 2, "tiles", 1));
  out.log("decoded the first");
  progress(Progress::units("decode", 2, 2, "tiles", 1));
  out.log("done");
  progress(Progress::stage("text encoder", 10));
  progress(Progress::units("encoder", 5, 10, "frames", 1));
  progress(Progress::stage("DiT", 0));
  EXPECT_EQ(screen.read(),
            "\r  decode 1/2 tiles 1.0s, eta 1.0s\x1b[K"
            "\r\x1b[Kdecoded the first\n  decode 1/2 tiles 1.0s, eta 1.0s"
            "\r  decode 2/2 tiles 2.0s\x1b[K\n"
            "done\n"
            "\r  text encoder 5/10 frames 1.0s, eta 1.0s\x1b[K\n");
}

}  // namespace
}  // namespace velmora
