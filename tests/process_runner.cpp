#include "process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace {

void must(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + " failed");
}

}  // namespace

const char* rebyte_path() {
  return REBYTE_BINARY;
}

ProcessResult run_rebyte(const std::vector<std::string>& arguments, const ProcessOptions& options) {
  signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not kill the test
  int in_pipe[2], out_pipe[2], err_pipe[2];
  must(pipe2(in_pipe, O_CLOEXEC) == 0 && pipe2(out_pipe, O_CLOEXEC) == 0 &&
           pipe2(err_pipe, O_CLOEXEC) == 0,
       "pipe");

  std::vector<std::string> argument_storage{rebyte_path()};
  argument_storage.insert(argument_storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : argument_storage) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment_storage{"PATH=/usr/bin:/bin", "LC_ALL=C"};
  environment_storage.insert(environment_storage.end(), options.environment_additions.begin(),
                             options.environment_additions.end());
  std::vector<char*> envp;
  for (auto& entry : environment_storage) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const pid_t child = fork();
  must(child >= 0, "fork");
  if (child == 0) {
    signal(SIGPIPE, SIG_DFL);
    if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0)
      _exit(127);
    if (options.close_standard_input) {
      close(0);
    } else {
      dup2(in_pipe[0], 0);
    }
    if (options.close_standard_output) {
      close(1);
    } else if (!options.standard_output_file.empty()) {
      const int fd = open(options.standard_output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) _exit(127);
      dup2(fd, 1);
      close(fd);
    } else {
      dup2(out_pipe[1], 1);
    }
    dup2(err_pipe[1], 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }

  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProcessResult result;
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  fcntl(in_fd, F_SETFL, O_NONBLOCK);
  if (options.close_standard_input || options.standard_input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  bool out_open = true, err_open = true;
  char chunk[65536];
  while (out_open || err_open) {
    pollfd fds[3];
    int count = 0;
    int out_index = -1, err_index = -1, in_index = -1;
    if (out_open) {
      fds[count] = {out_pipe[0], POLLIN, 0};
      out_index = count++;
    }
    if (err_open) {
      fds[count] = {err_pipe[0], POLLIN, 0};
      err_index = count++;
    }
    if (in_fd >= 0) {
      fds[count] = {in_fd, POLLOUT, 0};
      in_index = count++;
    }
    if (poll(fds, static_cast<nfds_t>(count), -1) < 0) {
      if (errno == EINTR) continue;
      must(false, "poll");
    }
    auto drain = [&](int index, int fd, std::string& into, bool& open) {
      if (index < 0 || fds[index].revents == 0) return;
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n > 0) {
        into.append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        open = false;
      }
    };
    drain(out_index, out_pipe[0], result.out, out_open);
    drain(err_index, err_pipe[0], result.err, err_open);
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
  close(out_pipe[0]);
  close(err_pipe[0]);
  int wait_status = 0;
  while (waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  return result;
}
