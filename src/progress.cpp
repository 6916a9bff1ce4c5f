/*
 * Shows on standard error how far a run has come. Starting records the name, total and start time
 * in one static state; each update notes the byte count and draws once the interval has passed;
 * finishing ends the display. A terminal gets one line that is redrawn in place and finally
 * erased, while other outputs get separate lines and a closing summary. Lines are built in one
 * shared static buffer, so only one display exists at a time.
 */
#include "progress.h"

#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

bool progress_enabled = false;

namespace {

constexpr std::int64_t NS_PER_SECOND = 1'000'000'000;
constexpr std::int64_t TERMINAL_INTERVAL = NS_PER_SECOND / 10;
constexpr std::int64_t PLAIN_INTERVAL = NS_PER_SECOND;
constexpr std::size_t LINE_LEN = 512;

struct ProgressState {
  bool active = false;
  bool terminal = false;
  const char* name = nullptr;
  std::int64_t total = -1;
  std::int64_t started = 0;    // ns
  std::int64_t next_draw = 0;  // ns
  std::int64_t last_done = 0;
  int drawn_length = 0;  // characters of the line now on the terminal
};
ProgressState progress;
std::array<char, LINE_LEN> line;

// Coarse is enough for a redraw at most ten times a second, and costs no system call.
std::int64_t now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return static_cast<std::int64_t>(t.tv_sec) * NS_PER_SECOND + t.tv_nsec;
}

// Appends to line at used, keeping the terminator; a line too long is cut.
__attribute__((format(printf, 2, 3))) void append(int& used, const char* format, ...) {
  const auto room = static_cast<int>(LINE_LEN) - used;
  // Room for one byte is room for the terminator alone.
  if (room <= 1) return;
  std::va_list values;
  va_start(values, format);
  const int n = std::vsnprintf(line.data() + used, static_cast<std::size_t>(room), format, values);
  va_end(values);
  // vsnprintf returns the length the full text would have had, so a cut text must count only what
  // fitted: with used at 500, room is 12, and a 20-character text moves used to 511, the
  // terminator's place.
  if (n > 0) used += n < room ? n : room - 1;
}

void append_size(int& used, std::int64_t bytes) {
  static constexpr std::array<const char*, 5> units = {"B", "KiB", "MiB", "GiB", "TiB"};
  auto value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // Stops at the last unit, so larger sizes stay in TiB; 1536 bytes become 1.5 KiB.
  while (value >= 1024 && unit + 1 < units.size()) {
    value /= 1024;
    ++unit;
  }
  if (unit == 0) {
    append(used, "%lld B", static_cast<long long>(bytes));
  } else {
    append(used, "%.1f %s", value, units[unit]);
  }
}

// 75 seconds give 1:15 and 3725 give 1:02:05.
void append_duration(int& used, std::int64_t seconds) {
  if (seconds >= 3600) {
    append(used, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
           static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  } else {
    append(used, "%lld:%02lld", static_cast<long long>(seconds / 60),
           static_cast<long long>(seconds % 60));
  }
}

// "rebyte: NAME: 1.5 GiB of 4.0 GiB (37%), 210.3 MiB/s, 0:12 left"; at the end the
// elapsed time in place of the time left.
int format_line(std::int64_t done, std::int64_t at, bool last) {
  int used = 0;
  append(used, "rebyte: %s: ", progress.name != nullptr ? progress.name : "standard input");
  append_size(used, done);
  if (progress.total >= 0) {
    append(used, " of ");
    append_size(used, progress.total);
    // An empty input counts as 100% and avoids a division by zero. Division rounds down: 999 of
    // 1000 bytes show 99%.
    const std::int64_t percent = progress.total > 0 ? done * 100 / progress.total : 100;
    append(used, " (%lld%%)", static_cast<long long>(percent));
  }
  const double elapsed = static_cast<double>(at - progress.started) / NS_PER_SECOND;
  // The coarse clock may not have moved since the start; a rate of 0 then leaves out both the
  // speed and the time left.
  const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
  if (rate > 0) {
    append(used, "%s", ", ");
    append_size(used, static_cast<std::int64_t>(rate));
    append(used, "%s", "/s");
  }
  if (last) {
    append(used, ", ");
    append_duration(used, static_cast<std::int64_t>(elapsed));
    append(used, " elapsed");
  } else if (progress.total >= done && rate > 0) {
    // Assumes the average rate since the start holds: 300 MiB to go at 100 MiB/s gives 0:03. An
    // unknown total (-1) or one already passed gets no estimate.
    append(used, ", ");
    append_duration(used,
                    static_cast<std::int64_t>(static_cast<double>(progress.total - done) / rate));
    append(used, " left");
  }
  return used;
}

void write_all(const char* bytes, int n) {
  while (n > 0) {
    // write may accept only part of the bytes, so the loop goes on from where it stopped.
    const ssize_t wrote = write(STDERR_FILENO, bytes, static_cast<std::size_t>(n));
    if (wrote <= 0) return;  // progress is best effort; a failing standard error stops nothing
    bytes += wrote;
    n -= static_cast<int>(wrote);
  }
}

void write_blanks(int n) {
  static constexpr char blanks[] =
      "                                                                ";
  constexpr int chunk = sizeof blanks - 1;
  for (; n > 0; n -= chunk) write_all(blanks, n < chunk ? n : chunk);
}

void draw(std::int64_t done, std::int64_t at) {
  const int length = format_line(done, at, false);
  if (progress.terminal) {
    write_all("\r", 1);
    write_all(line.data(), length);
    // A shorter line would leave the old one's tail on screen: after 60 characters, a line of 52
    // needs 8 blanks.
    if (progress.drawn_length > length) write_blanks(progress.drawn_length - length);
    progress.drawn_length = length;
  } else {
    // The newline takes the terminator's place, which is in bounds even for a cut line; the write
    // goes by length.
    line[static_cast<std::size_t>(length)] = '\n';
    write_all(line.data(), length + 1);
  }
}

}  // namespace

void progress_start(const char* name, std::int64_t total_size) {
  if (progress.active) progress_finish();
  if (!progress_enabled) return;
  const std::int64_t at = now();
  progress = ProgressState{};
  progress.active = true;
  progress.terminal = isatty(STDERR_FILENO) == 1;
  // Only the pointer is kept, so the name must stay valid until the display is finished.
  progress.name = name;
  progress.total = total_size;
  progress.started = at;
  progress.next_draw = at + (progress.terminal ? TERMINAL_INTERVAL : PLAIN_INTERVAL);
}

void progress_update(std::int64_t bytes_done) {
  // Noted even when nothing is drawn, so the closing summary has the latest count.
  progress.last_done = bytes_done;
  const std::int64_t at = now();
  if (at < progress.next_draw || !progress.active) return;
  // Counted from now rather than from the missed due time, so a long stall is not followed by a
  // burst of draws.
  progress.next_draw = at + (progress.terminal ? TERMINAL_INTERVAL : PLAIN_INTERVAL);
  draw(bytes_done, at);
}

void progress_finish() {
  if (!progress.active) return;
  progress.active = false;
  if (progress.terminal) {
    if (progress.drawn_length == 0) return;
    write_all("\r", 1);
    write_blanks(progress.drawn_length);
    // Leaves the cursor at the start of the blanked line for whatever is printed next.
    write_all("\r", 1);
    return;
  }
  const int length = format_line(progress.last_done, now(), true);
  line[static_cast<std::size_t>(length)] = '\n';
  write_all(line.data(), length + 1);
}
