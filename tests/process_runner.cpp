#include "process_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>

namespace {

void must(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + " failed");
}

// The monotonic clock keeps a deadline in place when the wall clock is set during a run.
long long now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Milliseconds left before the deadline, for poll (-1: no deadline).
int poll_timeout(long long deadline) {
  if (deadline < 0) return -1;
  const long long left = deadline - now_ms();
  // The cap keeps the value within int and brings the poll loop back to its timeout check at least
  // once a second: 2500 ms left gives 1000, 300 left gives 300.
  return left <= 0 ? 0 : static_cast<int>(left > 1000 ? 1000 : left);
}

// A copy of the binary in a fresh directory of mode 0755, for runs as another user:
// the build folder may lie where only its owner may enter. Made once, removed at exit.
std::string reachable_copy_directory;

void remove_reachable_copy() {
  // The error_code overload is used because an exception leaving an exit handler would terminate
  // the process.
  std::error_code ignored;
  std::filesystem::remove_all(reachable_copy_directory, ignored);
}

const std::string& reachable_binary() {
  static const std::string path = [] {
    // mkdtemp writes the final name into this array, so it must be writable and not a pointer to a
    // literal.
    char name[] = "/tmp/rebyte-binary-XXXXXX";
    must(mkdtemp(name) != nullptr, "mkdtemp");
    reachable_copy_directory = name;
    std::atexit(remove_reachable_copy);
    const std::string copy = reachable_copy_directory + "/rebyte";
    std::filesystem::copy_file(rebyte_path(), copy);
    // mkdtemp creates the directory with mode 0700, which would keep the other user out. A throw
    // here leaves the static unset, so the next call tries again.
    must(chmod(name, 0755) == 0 && chmod(copy.c_str(), 0755) == 0, "chmod");
    return copy;
  }();
  return path;
}

}  // namespace

const char* rebyte_path() {
  // The variable is read on the first call only, and an empty value counts as unset.
  static const char* const path = [] {
    const char* chosen = std::getenv("REBYTE_TEST_BINARY");
    return chosen != nullptr && chosen[0] != '\0' ? chosen : REBYTE_BINARY;
  }();
  return path;
}

ProcessOptions injecting(const std::string& fault) {
  // strace would otherwise write its trace to standard error, which run_rebyte captures as the
  // binary's own. The binary's path is appended later, by run_rebyte.
  return {
      .run_under = {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=" + fault}};
}

std::string what_options_lack(const ProcessOptions& options) {
  if (options.user >= 0 && geteuid() != 0) return "running as another user needs root";
  if (options.run_under.empty()) return "";
  const std::string& command = options.run_under[0];
  if (access(command.c_str(), X_OK) != 0) return command + " is not installed";
  // Whether it works here (strace needs ptrace, which a container may forbid): once each.
  static std::map<std::string, bool> works;
  if (works.count(command) == 0) {
    const pid_t child = fork();
    must(child >= 0, "fork");
    if (child == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      std::vector<std::string> storage = options.run_under;
      storage.push_back("/bin/true");
      std::vector<char*> argv;
      for (auto& argument : storage) argv.push_back(argument.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // _exit skips the exit handlers inherited through fork. With exit, the child would run
      // remove_reachable_copy and delete the directory the parent still uses.
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    works[command] = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return works[command] ? "" : command + " does not work here";
}

namespace {

// The pipes of one run: standard input, output and error, each as pipe2 gives them.
struct ChildPipes {
  int in[2], out[2], err[2];
};

// argv for execve: the run_under command, then the binary, then the arguments.
std::vector<std::string> child_arguments(const std::vector<std::string>& arguments,
                                         const ProcessOptions& options) {
  // Without run_under the binary's argv[0] is rebyte_path() wherever the binary runs
  // from, as the messages that name the program expect.
  const std::string binary = options.user >= 0 ? reachable_binary() : rebyte_path();
  std::vector<std::string> storage = options.run_under;
  storage.push_back(options.run_under.empty() ? rebyte_path() : binary);
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  return storage;
}

std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::vector<std::string> storage{"PATH=/usr/bin:/bin", "LC_ALL=C"};
  // A sanitizer build reports through these; pass them on so a finding in the child shows.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    std::string value = std::getenv(name) != nullptr ? std::getenv(name) : "";
    // The leak check cannot run under ptrace (strace): it would fail every such run.
    if (!options.run_under.empty() && std::string(name) == "ASAN_OPTIONS") {
      value += value.empty() ? "detect_leaks=0" : ":detect_leaks=0";
    }
    if (!value.empty()) storage.push_back(name + ("=" + value));
  }
  storage.insert(storage.end(), options.environment_additions.begin(),
                 options.environment_additions.end());
  return storage;
}

std::vector<char*> pointers_to(std::vector<std::string>& storage) {
  std::vector<char*> pointers;
  for (auto& entry : storage) pointers.push_back(entry.data());
  pointers.push_back(nullptr);
  return pointers;
}

// In the child, after fork: its streams, limits and user as the options ask, then the
// binary. Never returns; 127 or 126 say which step failed.
[[noreturn]] void become_rebyte(const ChildPipes& pipes, const ProcessOptions& options,
                                const std::string& executable, char* const* argv,
                                char* const* envp) {
  signal(SIGPIPE, options.ignore_sigpipe ? SIG_IGN : SIG_DFL);
  if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0)
    _exit(127);
  if (options.close_standard_input) {
    close(0);
  } else if (!options.standard_input_file.empty()) {
    const int fd = open(options.standard_input_file.c_str(), O_RDONLY);
    if (fd < 0) _exit(127);
    dup2(fd, 0);
    close(fd);
  } else {
    dup2(pipes.in[0], 0);
  }
  if (options.close_standard_output) {
    close(1);
  } else if (!options.standard_output_file.empty()) {
    const int flags = O_WRONLY | O_CREAT | (options.keep_standard_output_file ? 0 : O_TRUNC);
    const int fd = open(options.standard_output_file.c_str(), flags, 0644);
    if (fd < 0) _exit(127);
    dup2(fd, 1);
    close(fd);
  } else {
    dup2(pipes.out[1], 1);
  }
  dup2(options.standard_error_fd >= 0 ? options.standard_error_fd : pipes.err[1], 2);
  if (options.file_size_limit >= 0) {
    const auto limit = static_cast<rlim_t>(options.file_size_limit);
    const rlimit file_size{.rlim_cur = limit, .rlim_max = limit};
    if (setrlimit(RLIMIT_FSIZE, &file_size) != 0) _exit(127);
  }
  if (options.user >= 0) {
    const auto id = static_cast<uid_t>(options.user);
    if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) _exit(126);
  }
  execve(executable.c_str(), argv, envp);
  _exit(127);
}

// Starts the child with the options' streams; the parent's ends of the pipes stay open.
pid_t start_child(const std::vector<std::string>& arguments, const ProcessOptions& options,
                  ChildPipes& pipes) {
  must(pipe2(pipes.in, O_CLOEXEC) == 0 && pipe2(pipes.out, O_CLOEXEC) == 0 &&
           pipe2(pipes.err, O_CLOEXEC) == 0,
       "pipe");
  std::vector<std::string> argument_storage = child_arguments(arguments, options);
  std::vector<std::string> environment_storage = child_environment(options);
  const std::string binary = options.user >= 0 ? reachable_binary() : rebyte_path();
  const std::string executable = options.run_under.empty() ? binary : options.run_under[0];
  const std::vector<char*> argv = pointers_to(argument_storage);
  const std::vector<char*> envp = pointers_to(environment_storage);

  const pid_t child = fork();
  must(child >= 0, "fork");
  if (child == 0) {
    become_rebyte(pipes, options, executable, argv.data(), envp.data());
  }
  close(pipes.in[0]);
  close(pipes.out[1]);
  close(pipes.err[1]);
  return child;
}

// The run's deadline: the child is killed once when it has passed.
struct Deadline {
  pid_t child;
  long long at;  // -1: none
  bool passed = false;

  void kill_if_passed() {
    if (at >= 0 && now_ms() >= at && !passed) {
      passed = true;
      kill(child, SIGKILL);
    }
  }
};

// Feeds standard input and reads standard output and error until the child has closed
// both, honouring the options' hold, early close and output callback.
void pump_streams(const ChildPipes& pipes, const ProcessOptions& options, Deadline& deadline,
                  ProcessResult& result) {
  const int held_fd = options.held_stream == 1   ? pipes.out[0]
                      : options.held_stream == 2 ? pipes.err[0]
                                                 : -1;
  int held_until = 0;  // bytes waiting in the held pipe that end the hold
  if (held_fd >= 0) {
    fcntl(held_fd, F_SETPIPE_SZ, 4096);  // rounded up to what the kernel allows
    const int capacity = fcntl(held_fd, F_GETPIPE_SZ);
    must(capacity > 0, "F_GETPIPE_SZ");
    held_until = capacity / 2;
  }
  bool holding = held_fd >= 0;

  std::size_t written = 0;
  std::size_t output_seen = 0;
  int in_fd = pipes.in[1];
  fcntl(in_fd, F_SETFL, O_NONBLOCK);
  if (options.close_standard_input || !options.standard_input_file.empty() ||
      options.standard_input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  bool out_open = true, err_open = true;
  if (options.close_standard_output_after == 0) {
    close(pipes.out[0]);
    out_open = false;
  }
  char chunk[65536];
  while (out_open || err_open) {
    deadline.kill_if_passed();
    if (holding) {
      int waiting = 0;
      must(ioctl(held_fd, FIONREAD, &waiting) == 0, "FIONREAD");
      if (waiting >= held_until) {
        holding = false;
        options.when_held(options.working_directory);
      }
    }
    pollfd fds[3];
    int count = 0;
    int out_index = -1, err_index = -1, in_index = -1;
    // A held stream is watched only for its writer going away (POLLHUP comes unasked).
    if (out_open) {
      fds[count] = {pipes.out[0],
                    static_cast<short>(holding && held_fd == pipes.out[0] ? 0 : POLLIN), 0};
      out_index = count++;
    }
    if (err_open) {
      fds[count] = {pipes.err[0],
                    static_cast<short>(holding && held_fd == pipes.err[0] ? 0 : POLLIN), 0};
      err_index = count++;
    }
    if (in_fd >= 0) {
      fds[count] = {in_fd, POLLOUT, 0};
      in_index = count++;
    }
    // While holding, the pipe is looked at again every few milliseconds: what is waited
    // for is its filling, however long that takes.
    const int timeout = holding ? 5 : poll_timeout(deadline.at);
    const int ready = poll(fds, static_cast<nfds_t>(count), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      must(false, "poll");
    }
    if (ready == 0) continue;
    auto drain = [&](int index, int fd, std::string& into, bool& open, bool is_output) {
      if (index < 0 || fds[index].revents == 0) return;
      if (holding && fd == held_fd) {
        // The child closed it without filling it: the hold is over, its action not run.
        if ((fds[index].revents & POLLHUP) == 0) return;
        holding = false;
      }
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n > 0) {
        const auto size = static_cast<std::size_t>(n);
        if (is_output && options.on_standard_output) {
          options.on_standard_output(chunk, size);
        } else {
          into.append(chunk, size);
        }
        if (is_output) {
          output_seen += size;
          if (output_seen >= options.close_standard_output_after) {
            close(fd);
            open = false;
          }
        }
      } else if (n == 0 || errno != EINTR) {
        if (is_output) close(fd);
        open = false;
      }
    };
    drain(out_index, pipes.out[0], result.out, out_open, true);
    drain(err_index, pipes.err[0], result.err, err_open, false);
    if (in_index >= 0 && fds[in_index].revents != 0) {
      const ssize_t n = (fds[in_index].revents & POLLOUT)
                            ? write(in_fd, options.standard_input.data() + written,
                                    options.standard_input.size() - written)
                            : -1;
      if (n > 0) written += static_cast<std::size_t>(n);
      const bool retry = n < 0 && (errno == EAGAIN || errno == EINTR);
      if ((n < 0 && !retry) || written == options.standard_input.size()) {
        close(in_fd);  // the child may stop reading early; that is not our failure
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(pipes.err[0]);
}

// Waits for the child (killing it at the deadline) and records its status and peak memory.
void reap_child(Deadline& deadline, ProcessResult& result) {
  int wait_status = 0;
  rusage usage{};
  for (;;) {
    const pid_t done = wait4(deadline.child, &wait_status, deadline.at >= 0 ? WNOHANG : 0, &usage);
    if (done == deadline.child) break;
    if (done < 0 && errno != EINTR) must(false, "wait4");
    deadline.kill_if_passed();
    if (done == 0) usleep(10000);
  }
  result.peak_rss_kib = usage.ru_maxrss;
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

}  // namespace

ProcessResult run_rebyte(const std::vector<std::string>& arguments, const ProcessOptions& options) {
  signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not kill the test
  ChildPipes pipes{};
  const pid_t child = start_child(arguments, options, pipes);
  if (options.on_start) options.on_start(child);
  Deadline deadline{
      .child = child,
      .at = options.timeout_seconds > 0 ? now_ms() + 1000LL * options.timeout_seconds : -1};
  ProcessResult result;
  pump_streams(pipes, options, deadline, result);
  reap_child(deadline, result);
  result.timed_out = deadline.passed;
  return result;
}
