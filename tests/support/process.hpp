#pragma once
// Runs a program the way a user would: an argument vector, an environment, a working directory and
// standard input; collects exit status, standard output and standard error.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <spawn.h>
#include <string>
#include <variant>
#include <vector>

#include "core/unique_fd.hpp"

namespace kelto::test {

struct RunOptions {
  std::vector<std::string> argv;             // argv[0] is the program path
  std::map<std::string, std::string> env;    // the whole environment of the child
  std::optional<std::filesystem::path> cwd;  // the parent's when absent
  std::string stdin_text;                    // closed after it is written
  std::chrono::milliseconds timeout{60'000}; // the child is killed after this
};

struct RunResult {
  int status = -1; // the exit status, or 128 + signal when killed by one
  std::string out;
  std::string err;
  bool timed_out = false;
};

RunResult run_process(const RunOptions& options);

// The kelto binary under test: $KELTO_BIN when it is set (a release build), else the development
// build.
std::string kelto_bin();

// The binary under test where a test names it in an expression; prefer `kelto_bin()`.
#define KELTO_BIN (::kelto::test::kelto_bin())

// Starts `argv` with `actions` applied and every signal at its default disposition and unblocked,
// whatever the test runner ignores or blocks; gives the pid, or -1 when it cannot start. In a
// process group of its own when asked, as a shell with job control starts a job.
pid_t spawn_with_default_signals(const std::vector<std::string>& argv, char* const envp[],
                                 const posix_spawn_file_actions_t& actions,
                                 bool own_process_group = false);

// Where a child's standard stream comes from or goes: a file opened for it (read for standard
// input, created or emptied for the others), or a descriptor of the caller's, such as a pipe's end.
using ChildStream = std::variant<std::filesystem::path, int>;

struct ChildOptions {
  std::vector<std::string> argv;          // argv[0] is the program path
  std::map<std::string, std::string> env; // the whole environment of the child
  ChildStream in = std::filesystem::path("/dev/null");
  ChildStream out = std::filesystem::path("/dev/null");
  ChildStream err = std::filesystem::path("/dev/null");
  // A job of its own, which job control may stop: the kernel ignores a stop sent to a process
  // group that no shell could continue (one whose every member's parent is inside it).
  bool own_process_group = false;
};

// How a child ended.
struct ChildExit {
  int status = -1;   // the exit status, or 128 + signal when killed by one
  long peak_kib = 0; // its peak resident memory
};

// A program running beside the test, for tests that act on it while it runs (signals, timing,
// several at once); killed and reaped when this goes away before it ended.
class Child {
public:
  explicit Child(const ChildOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int signal_number) const;

  // Waits at most `timeout` for the child to end: how it ended, or none while it still runs.
  std::optional<ChildExit> wait_for(std::chrono::milliseconds timeout);

private:
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::optional<ChildExit> exit_;
};

// A pipe whose ends are closed on exec (a child gets one only as a standard stream) and when it
// goes. Its read end's description is non-blocking when asked, as a careless program leaves a
// shared one.
struct Pipe {
  explicit Pipe(bool nonblocking_read_end = false);
  UniqueFd read_end;
  UniqueFd write_end;
};

// The state letter of process or thread `id` as /proc shows it ('R', 'S' for one sleeping in a
// wait, 'T' for one stopped...), or 0 once it is gone.
char run_state(pid_t id);

// A fresh directory under the system temp dir, removed with everything in it on destruction.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

// A minimal environment for the kelto binary: PATH, a HOME of the caller's choosing, no proxies,
// no inherited KELTO_* variables.
std::map<std::string, std::string> base_env(const std::filesystem::path& home);

// Writes `text` to `path`, creating parent directories.
void write_file(const std::filesystem::path& path, const std::string& text);

// The whole content of `path` (empty when unreadable).
std::string read_file(const std::filesystem::path& path);

// Everything written to `file` (a temporary file a run printed to), read from its start.
std::string stream_text(std::FILE* file);

// Readies this process for in-process client calls: `home` as HOME, and no proxy, API base or key
// from the environment the tests run in.
void isolate_client_environment(const std::filesystem::path& home);

} // namespace kelto::test
