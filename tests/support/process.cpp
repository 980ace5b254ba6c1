/*
 * Starts programs for tests and watches them. run_process spawns a child on three pipes, feeds
 * standard input and drains output in one poll loop until both output pipes close or the deadline
 * kills the child, then reaps it. Child instead leaves the program running, keeps a pidfd for
 * waiting, and caches how it ended, so signals and the destructor skip a reaped pid. Both go
 * through spawn_with_default_signals with an EnvBlock environment. The rest are file, directory,
 * environment and /proc helpers.
 */
#include "process.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelto::test {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// An environment as the "NAME=value" strings and the null-ended array that spawning takes.
class EnvBlock {
public:
  explicit EnvBlock(const std::map<std::string, std::string>& env) {
    for (const auto& [name, value] : env) {
      text_.push_back(name + "=" + value);
    }
    // Pointers are taken only after every string is in `text_`, because a later push_back could
    // reallocate and leave earlier data() pointers dangling.
    for (std::string& entry : text_) {
      pointers_.push_back(entry.data());
    }
    pointers_.push_back(nullptr);
  }
  char* const* get() const { return pointers_.data(); }

private:
  std::vector<std::string> text_;
  std::vector<char*> pointers_;
};

// Maps a wait status to a shell-style code: exit 3 gives 3, and death by SIGKILL (9) gives 128 + 9
// = 137.
int exit_status(int wstatus) {
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

} // namespace

pid_t spawn_with_default_signals(const std::vector<std::string>& argv, char* const envp[],
                                 const posix_spawn_file_actions_t& actions,
                                 bool own_process_group) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Group 0 makes the child's own pid its group id; it takes effect only when
  // POSIX_SPAWN_SETPGROUP is among the flags below.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                              (own_process_group ? POSIX_SPAWN_SETPGROUP : 0)));
  std::vector<char*> args;
  for (const auto& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path; at(0) throws on an empty argv.
  const int spawned = ::posix_spawn(&pid, argv.at(0).c_str(), &actions, &attr, args.data(), envp);
  posix_spawnattr_destroy(&attr);
  return spawned == 0 ? pid : -1;
}

RunResult run_process(const RunOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto 0, 1 and 2 gives the child copies without close-on-exec, while the O_CLOEXEC pipe
  // ends themselves close at exec.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (options.cwd) {
    posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  }
  const EnvBlock envp(options.env);
  const pid_t pid = spawn_with_default_signals(options.argv, envp.get(), actions);
  // The child's pipe ends are closed here in the parent; a copy left open would keep the output
  // pipes from ever reading end of input.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid < 0) {
    throw std::runtime_error("spawn failed: " + options.argv.at(0));
  }

  RunResult result;
  int in_fd = in_pipe[1], out_fd = out_pipe[0], err_fd = err_pipe[0];
  std::size_t written = 0;
  // With nothing to send, standard input is closed at once, so the child reads end of input
  // instead of waiting.
  if (options.stdin_text.empty()) {
    close_fd(in_fd);
  }
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  while (out_fd >= 0 || err_fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // A closed stream's descriptor stays -1, which poll skips, so finished streams drop out
    // without rebuilding the array.
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    // The wait is capped at one second and at the time left, so the deadline check runs again
    // soon.
    if (::poll(fds, 3, static_cast<int>(std::min<long>(left.count(), 1000))) < 0 &&
        errno != EINTR) {
      break;
    }
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_fd : err_fd;
      // POLLHUP counts too: once the child closes its end the read returns 0 and the stream is
      // closed.
      if (fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
          (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          close_fd(fd);
        }
      }
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      ::signal(SIGPIPE, SIG_IGN);
      // SIGPIPE is ignored just before, so a write to a child that closed its input fails with
      // EPIPE instead of ending the test process, and n < 0 then closes in_fd.
      const ssize_t n =
          ::write(in_fd, options.stdin_text.data() + written, options.stdin_text.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      }
      // Partial writes advance `written`; the pipe closes once all text is sent, which the child
      // sees as end of input.
      if (n < 0 || written == options.stdin_text.size()) {
        close_fd(in_fd);
      }
    }
  }
  close_fd(in_fd);
  close_fd(out_fd);
  close_fd(err_fd);
  int wstatus = 0;
  // Reaps the child, also after a timeout kill, in which case status comes out 137.
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  result.status = exit_status(wstatus);
  return result;
}

Child::Child(const ChildOptions& options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::array<const ChildStream*, 3> streams = {&options.in, &options.out, &options.err};
  for (int fd = 0; fd < 3; ++fd) {
    // An int is dup2'd as given; a path is opened by the spawn itself, read-only for input,
    // created or truncated with mode 0600 for output.
    if (const auto* given = std::get_if<int>(streams[fd])) {
      posix_spawn_file_actions_adddup2(&actions, *given, fd);
    } else {
      const int flags = fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
      posix_spawn_file_actions_addopen(
          &actions, fd, std::get<std::filesystem::path>(*streams[fd]).c_str(), flags, 0600);
    }
  }
  const EnvBlock envp(options.env);
  pid_ = spawn_with_default_signals(options.argv, envp.get(), actions, options.own_process_group);
  posix_spawn_file_actions_destroy(&actions);
  if (pid_ > 0) {
    pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  }
}

Child::~Child() {
  // Only a child not yet seen to end is killed and reaped; once wait_for has reaped it, its pid
  // may belong to another process.
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

void Child::signal(int signal_number) const {
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, signal_number);
  }
}

std::optional<ChildExit> Child::wait_for(std::chrono::milliseconds timeout) {
  if (pid_ <= 0 || exit_) {
    return exit_;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int wstatus = 0;
    rusage usage{};
    // WNOHANG checks without blocking; ru_maxrss is the peak resident size in kilobytes on Linux.
    if (::wait4(pid_, &wstatus, WNOHANG, &usage) == pid_) {
      exit_ = ChildExit{.status = exit_status(wstatus), .peak_kib = usage.ru_maxrss};
      return exit_;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return std::nullopt;
    }
    // The pidfd becomes readable when the child ends; without one, look again shortly.
    pollfd ended{.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
    ::poll(&ended, pidfd_.get() >= 0 ? 1 : 0,
           static_cast<int>(std::min<long>(left.count(), pidfd_.get() >= 0 ? left.count() : 10)));
  }
}

Pipe::Pipe(bool nonblocking_read_end) {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  read_end = UniqueFd(fds[0]);
  write_end = UniqueFd(fds[1]);
  if (nonblocking_read_end &&
      ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK) != 0) {
    throw std::runtime_error("fcntl failed");
  }
}

char run_state(pid_t id) {
  std::ifstream file("/proc/" + std::to_string(id) + "/stat");
  std::string stat;
  std::getline(file, stat);
  // The name in parentheses may hold anything; the state follows its last parenthesis.
  const std::size_t name_end = stat.rfind(')');
  // For '42 (a) b) S 1 ...' the last ')' is followed by ' S', giving 'S'; a vanished process
  // leaves stat empty, so rfind fails and the result is 0.
  return name_end != std::string::npos && name_end + 2 < stat.size() ? stat[name_end + 2] : '\0';
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelto-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::map<std::string, std::string> base_env(const std::filesystem::path& home) {
  const char* path = std::getenv("PATH");
  return {{"PATH", path != nullptr ? path : "/usr/bin:/bin"},
          {"HOME", home.string()},
          {"LANG", "C.UTF-8"}};
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const std::filesystem::path& path) {
  // Read in one piece: tests compare whole executables, and a stream copy of one is slow.
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  std::ifstream in(path, std::ios::binary);
  if (error || !in) {
    return {};
  }
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  // gcount trims the string when fewer bytes arrive than file_size reported.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

std::string stream_text(std::FILE* file) {
  // Rewinds first, so the text is read from the start whatever the stream position.
  std::rewind(file);
  std::string text;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    text.append(buffer, got);
  }
  return text;
}

void isolate_client_environment(const std::filesystem::path& home) {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY", "KELTO_API_TOKEN", "KELTO_API"}) {
    ::unsetenv(name);
  }
  ::setenv("HOME", home.c_str(), 1);
}

} // namespace kelto::test
