#include "base/progress.h"

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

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
  int drawn_length = 0;  // columns of the line now on the terminal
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
  if (room <= 1) return;
  std::va_list values;
  va_start(values, format);
  const int n = std::vsnprintf(line.data() + used, static_cast<std::size_t>(room), format, values);
  va_end(values);
  if (n > 0) used += n < room ? n : room - 1;
}

void append_size(int& used, std::int64_t bytes) {
  static constexpr std::array<const char*, 5> units = {"B", "KiB", "MiB", "GiB", "TiB"};
  auto value = static_cast<double>(bytes);
  std::size_t unit = 0;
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

void append_duration(int& used, std::int64_t seconds) {
  if (seconds >= 3600) {
    append(used, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
           static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  } else {
    append(used, "%lld:%02lld", static_cast<long long>(seconds / 60),
           static_cast<long long>(seconds % 60));
  }
}

// "1.5 GiB of 4.0 GiB (37%), 210.3 MiB/s, 0:12 left" into line from used; at the end the
// elapsed time in place of the time left. Plain ASCII.
void append_figures(int& used, std::int64_t done, std::int64_t at, bool last) {
  append_size(used, done);
  if (progress.total >= 0) {
    append(used, " of ");
    append_size(used, progress.total);
    const std::int64_t percent = progress.total > 0 ? done * 100 / progress.total : 100;
    append(used, " (%lld%%)", static_cast<long long>(percent));
  }
  const double elapsed = static_cast<double>(at - progress.started) / NS_PER_SECOND;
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
    append(used, ", ");
    append_duration(used,
                    static_cast<std::int64_t>(static_cast<double>(progress.total - done) / rate));
    append(used, " left");
  }
}

const char* shown_name() {
  return progress.name != nullptr ? progress.name : "standard input";
}

// "rebyte: NAME: FIGURES", for a log: the name as it is, the line uncut.
int format_plain_line(std::int64_t done, std::int64_t at, bool last) {
  int used = 0;
  append(used, "rebyte: %s: ", shown_name());
  append_figures(used, done, at, last);
  return used;
}

// --- The line on a terminal: it must fit in one row, or each redraw leaves the part
// that wrapped behind. Columns are counted as the terminal shows the text: a UTF-8
// character is one column, or two from U+1100 on, where the wide scripts and most
// emoji are (an overestimate for the rest, which only leaves a row shorter); a
// control character or a byte that is not UTF-8 is shown as '?'.

struct Character {
  int bytes;    // of the name
  int columns;  // 0: shown as '?', one column
};

Character next_character(const unsigned char* text) {
  const unsigned char lead = text[0];
  int length = 0;
  std::uint32_t code = 0;
  if (lead < 0x80) {
    return {1, lead < 0x20 || lead == 0x7F ? 0 : 1};
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07u;
  } else {
    return {1, 0};
  }
  for (int k = 1; k < length; ++k) {
    if ((text[k] & 0xC0) != 0x80) return {1, 0};  // a NUL ends it here too
    code = code << 6 | (text[k] & 0x3Fu);
  }
  static constexpr std::array<std::uint32_t, 5> smallest = {0, 0, 0x80, 0x800, 0x10000};
  if (code < smallest[static_cast<std::size_t>(length)] || code > 0x10FFFF ||
      (code >= 0xD800 && code <= 0xDFFF) || (code >= 0x80 && code < 0xA0)) {
    return {1, 0};
  }
  return {length, code >= 0x1100 ? 2 : 1};
}

int name_columns(const unsigned char* name) {
  int columns = 0;
  for (; *name != 0;) {
    const Character c = next_character(name);
    columns += c.columns == 0 ? 1 : c.columns;
    name += c.bytes;
  }
  return columns;
}

// Appends name, shown safely, dropping characters from its start (and putting "..." there)
// until it takes at most room columns; returns the columns taken.
int append_fitted_name(int& used, const char* text, int room) {
  const auto* name = reinterpret_cast<const unsigned char*>(text);
  int columns = name_columns(name);
  int taken = 0;
  if (columns > room) {
    append(used, "...");
    taken = 3;
    while (*name != 0 && columns > room - 3) {
      const Character c = next_character(name);
      columns -= c.columns == 0 ? 1 : c.columns;
      name += c.bytes;
    }
  }
  while (*name != 0) {
    const Character c = next_character(name);
    if (c.columns == 0) {
      append(used, "?");
    } else {
      append(used, "%.*s", c.bytes, reinterpret_cast<const char*>(name));
    }
    name += c.bytes;
  }
  return taken + columns;
}

// The columns of standard error's terminal, 0 when it does not say.
int terminal_columns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

// Room left for the name before it is no longer worth showing: "..." and a character.
constexpr int LEAST_NAME_ROOM = 4;
std::array<char, LINE_LEN> figures;

// The line for a terminal of `width` columns (0: unknown, the line is not cut), kept to
// width - 1 columns so the cursor never reaches the last column, where some terminals wrap
// at once. Returns its length in bytes; columns gets its width.
int format_terminal_line(std::int64_t done, std::int64_t at, int width, int& columns) {
  int figures_length = 0;
  {
    // The figures are formatted in line first, and kept aside.
    append_figures(figures_length, done, at, false);
    std::memcpy(figures.data(), line.data(), static_cast<std::size_t>(figures_length));
  }
  static constexpr std::string_view prefix = "rebyte: ";
  static constexpr std::string_view separator = ": ";
  const int fixed = static_cast<int>(prefix.size() + separator.size()) + figures_length;
  const int limit = width > 0 ? width - 1 : LINE_LEN;
  const int name_room = limit - fixed;
  int used = 0;
  append(used, "%s", prefix.data());
  columns = static_cast<int>(prefix.size());
  if (name_room >= LEAST_NAME_ROOM) {
    columns += append_fitted_name(used, shown_name(), name_room);
    append(used, "%s", separator.data());
    columns += static_cast<int>(separator.size());
  }
  append(used, "%.*s", figures_length, figures.data());
  columns += figures_length;
  if (columns > limit) {
    // Too narrow even without the name: the figures are ASCII, so bytes are columns.
    used -= columns - limit;
    columns = limit;
    if (columns < 0) used = columns = 0;
  }
  return used;
}

void write_all(const char* bytes, int n) {
  while (n > 0) {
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

void clear_terminal_line() {
  write_all("\r", 1);
  write_blanks(progress.drawn_length);
  write_all("\r", 1);
  progress.drawn_length = 0;
}

void draw(std::int64_t done, std::int64_t at) {
  if (progress.terminal) {
    int columns = 0;
    const int width = terminal_columns();
    const int length = format_terminal_line(done, at, width, columns);
    write_all("\r", 1);
    write_all(line.data(), length);
    // Blanks over the rest of a longer line before, within the row as it is now.
    int rest = progress.drawn_length - columns;
    if (width > 0) rest = std::min(rest, width - 1 - columns);
    if (rest > 0) write_blanks(rest);
    progress.drawn_length = columns;
  } else {
    const int length = format_plain_line(done, at, false);
    line[static_cast<std::size_t>(length)] = '\n';
    write_all(line.data(), length + 1);
  }
}

// The -v reports on a terminal that shows the progress line: the line is cleared before
// a report is written, and drawn again at the next update after the report's line ends.
ssize_t write_report(void*, const char* bytes, std::size_t size) {
  if (progress.active && progress.terminal && progress.drawn_length > 0) clear_terminal_line();
  write_all(bytes, static_cast<int>(size));
  if (size > 0 && bytes[size - 1] == '\n') progress.next_draw = 0;
  return static_cast<ssize_t>(size);
}

}  // namespace

void progress_start(const char* name, std::int64_t total_size) {
  if (progress.active) progress_finish();
  if (!progress_enabled) return;
  const std::int64_t at = now();
  progress = ProgressState{};
  progress.active = true;
  progress.terminal = isatty(STDERR_FILENO) == 1;
  progress.name = name;
  progress.total = total_size;
  progress.started = at;
  progress.next_draw = at + (progress.terminal ? TERMINAL_INTERVAL : PLAIN_INTERVAL);
}

void progress_update(std::int64_t bytes_done) {
  progress.last_done = bytes_done;
  const std::int64_t at = now();
  if (at < progress.next_draw || !progress.active) return;
  progress.next_draw = at + (progress.terminal ? TERMINAL_INTERVAL : PLAIN_INTERVAL);
  draw(bytes_done, at);
}

void progress_finish() {
  if (!progress.active) return;
  progress.active = false;
  if (progress.terminal) {
    if (progress.drawn_length > 0) clear_terminal_line();
    return;
  }
  const int length = format_plain_line(progress.last_done, now(), true);
  line[static_cast<std::size_t>(length)] = '\n';
  write_all(line.data(), length + 1);
}

std::FILE* progress_report_stream() {
  static std::FILE* stream = nullptr;
  if (!progress_enabled || isatty(STDERR_FILENO) != 1) return stderr;
  if (stream == nullptr) {
    stream = fopencookie(
        nullptr, "w", {.read = nullptr, .write = write_report, .seek = nullptr, .close = nullptr});
    // Unbuffered, as standard error is: each report leaves at once, and the stream
    // never allocates a buffer while a pass runs.
    if (stream == nullptr || setvbuf(stream, nullptr, _IONBF, 0) != 0) return stderr;
  }
  return stream;
}
