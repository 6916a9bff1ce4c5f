// --progress on a terminal, through the built binary with standard error on a
// pseudo-terminal: what stays on the screen, emulated the way a terminal keeps its rows.
// The input is a pipe the test fills step by step, so each step waits for what the
// program shows rather than for any length of time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "process_runner.h"
#include "test_support.h"

namespace {

// What a terminal `width` columns wide shows after the text: its rows, trailing blanks
// dropped, and whether a row filled up, which some terminals wrap at once (debris on the
// next row with every redraw). One byte is one column: the texts here are ASCII.
struct Screen {
  std::vector<std::string> rows{""};
  bool filled_a_row = false;
};

Screen emulate(const std::string& text, int width) {
  Screen screen;
  std::size_t column = 0;
  for (const char c : text) {
    std::string& row = screen.rows.back();
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      screen.rows.emplace_back();
      column = 0;
    } else {
      if (column >= row.size()) row.resize(column + 1, ' ');
      row[column++] = c;
      if (column == static_cast<std::size_t>(width)) {
        screen.filled_a_row = true;
        screen.rows.emplace_back();
        column = 0;
      }
    }
  }
  for (auto& row : screen.rows) row.erase(row.find_last_not_of(' ') + 1);
  return screen;
}

// A run of rebyte with standard error on a pseudo-terminal of the given width and its
// input fed by the test through a pipe (standard input, or a FIFO operand).
class TerminalRun {
 public:
  // False (with why) where no pseudo-terminal can be had.
  bool start(const std::vector<std::string>& arguments, int width, const std::string& fifo,
             std::string& why) {
    terminal_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal_ < 0 || grantpt(terminal_) != 0 || unlockpt(terminal_) != 0) {
      why = "no pseudo-terminal here";
      return false;
    }
    const int side = open(ptsname(terminal_), O_RDWR | O_NOCTTY);
    termios mode{};
    if (side < 0 || tcgetattr(side, &mode) != 0) {
      why = "the pseudo-terminal cannot be opened";
      return false;
    }
    cfmakeraw(&mode);  // the bytes as written: no CR added before each LF
    winsize size{};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(width);
    if (tcsetattr(side, TCSANOW, &mode) != 0 || ioctl(terminal_, TIOCSWINSZ, &size) != 0) {
      why = "the pseudo-terminal cannot be set up";
      return false;
    }
    std::array<int, 2> pipe_ends{};
    if (fifo.empty() && pipe(pipe_ends.data()) != 0) {
      why = "no pipe";
      return false;
    }
    std::vector<std::string> storage{rebyte_path()};
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : storage) argv.push_back(argument.data());
    argv.push_back(nullptr);
    child_ = fork();
    if (child_ == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(fifo.empty() ? pipe_ends[0] : null, 0);
      dup2(null, 1);
      dup2(side, 2);
      for (int fd = 3; fd < 64; ++fd) close(fd);
      char* environment[] = {nullptr};
      execve(argv[0], argv.data(), environment);
      _exit(127);
    }
    close(side);
    if (fifo.empty()) {
      close(pipe_ends[0]);
      input_ = pipe_ends[1];
    } else {
      input_ = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // once the child opens it
    }
    if (child_ <= 0 || input_ < 0) why = "the run could not be started";
    return child_ > 0 && input_ >= 0;
  }

  ~TerminalRun() {
    if (input_ >= 0) close(input_);
    if (child_ > 0 && !reaped_) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    if (terminal_ >= 0) close(terminal_);
  }

  // Writes bytes of filler (never the byte 41) while the input has room, then reads what
  // the terminal shows, until done(shown) holds. False when it has not after a minute:
  // the program is stuck, or has ended (its input is then never written to, so no
  // SIGPIPE ends the test instead).
  bool feed_until(const std::function<bool(const std::string&)>& done) {
    const std::string filler(4096, 'x');  // one pipe buffer: room for it means no blocking
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done(shown)) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      pollfd room{.fd = input_, .events = POLLOUT, .revents = 0};
      if (poll(&room, 1, 0) == 1 && (room.revents & (POLLOUT | POLLERR)) == POLLOUT) {
        write_input(filler);
      }
      read_terminal(20);
    }
    return true;
  }

  void write_input(const std::string& bytes) {
    ASSERT_EQ(write(input_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    written += bytes.size();
  }

  // Ends the input, reads the terminal to the end and returns the exit status.
  int finish() {
    close(input_);
    input_ = -1;
    while (read_terminal(-1)) {
    }
    int status = 0;
    waitpid(child_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string shown;        // everything written to the terminal so far
  std::size_t written = 0;  // bytes of input so far

 private:
  // Appends what the terminal has within timeout_ms (-1: until it has something); false
  // once no side has it open.
  bool read_terminal(int timeout_ms) {
    pollfd ready{.fd = terminal_, .events = POLLIN, .revents = 0};
    if (poll(&ready, 1, timeout_ms) <= 0) return true;
    std::array<char, 4096> chunk{};
    const ssize_t n = read(terminal_, chunk.data(), chunk.size());
    if (n <= 0) return false;
    shown.append(chunk.data(), static_cast<std::size_t>(n));
    return true;
  }

  int terminal_ = -1;
  int input_ = -1;
  pid_t child_ = -1;
  bool reaped_ = false;
};

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST(TerminalTest, ReportsAreWrittenOnRowsOfTheirOwnAndTheLineIsDrawnAgainAfter) {
  TerminalRun run;
  std::string why;
  if (!run.start({"-v", "--progress", "-s", "41"}, 200, "", why)) GTEST_SKIP() << why;
  const std::string line = "\rrebyte: standard input: ";
  ASSERT_TRUE(run.feed_until([&](const std::string& shown) {
    return shown.find(line) != std::string::npos;
  })) << run.shown;
  std::array<char, 64> report{};
  std::snprintf(report.data(), report.size(), "match: 0x%08zx: 41", run.written);
  run.write_input("A");
  ASSERT_TRUE(run.feed_until([&](const std::string& shown) {
    const std::size_t at = shown.find("match: ");
    return at != std::string::npos && shown.find(line, at) != std::string::npos;
  })) << run.shown;
  EXPECT_EQ(run.finish(), 0);

  const Screen screen = emulate(run.shown, 200);
  EXPECT_EQ(screen.rows, (std::vector<std::string>{report.data(), " Done: 1 matches.", ""}))
      << run.shown;
  EXPECT_FALSE(screen.filled_a_row) << run.shown;
}

// A long name loses its start, a narrower terminal the name, and the narrowest the end of
// the figures: each draw fits in one row short of the width, and nothing is left after.
TEST(TerminalTest, TheProgressLineFitsTheTerminalsWidth) {
  const TempDir dir;
  const std::string fifo = dir / (std::string(60, 'n') + ".bin");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const int width : {20, 40, 100, 300}) {
    SCOPED_TRACE(width);
    TerminalRun run;
    std::string why;
    if (!run.start({"--count", "--progress", "-s", "41", fifo}, width, fifo, why)) {
      GTEST_SKIP() << why;
    }
    ASSERT_TRUE(run.feed_until([](const std::string& shown) {
      return occurrences(shown, "\rrebyte: ") >= 2;  // a draw, and one over it
    })) << run.shown;
    EXPECT_EQ(run.finish(), 1);  // no match
    const Screen screen = emulate(run.shown, width);
    EXPECT_EQ(screen.rows, (std::vector<std::string>{""})) << run.shown;
    EXPECT_FALSE(screen.filled_a_row) << run.shown;
    const std::size_t first = run.shown.find("\rrebyte: ");
    const std::string draw =
        run.shown.substr(first + 1, run.shown.find('\r', first + 1) - first - 1);
    if (width == 20) {
      EXPECT_TRUE(draw.size() > 8 && std::isdigit(draw[8]) != 0) << draw;
    }
    if (width == 100) {
      EXPECT_EQ(draw.rfind("rebyte: ...", 0), 0U) << draw;  // the name's end
      EXPECT_NE(draw.find("nnnn.bin: "), std::string::npos) << draw;
    }
    if (width == 300) {
      EXPECT_NE(draw.find(fifo + ": "), std::string::npos) << draw;
    }
  }
}

}  // namespace
