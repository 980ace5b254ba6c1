#pragma once
// One user's session with the real binary: a temporary home and work directory, an environment
// that points at an API, and the binary run with arguments and standard input; plus the readers
// the tests share (the simulator's requests, the last JSON line of an output).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "process.hpp"
#include "sim.hpp"

namespace kelto::test {

// The token the simulator seeds of the tests accept.
inline constexpr const char* k_test_token = "tok-1";

class Session {
public:
  // A session without an API: for commands that need none, or tests that set their own.
  Session();
  // A session whose API is `sim`, signed in with the service token `token`.
  explicit Session(const SimProcess& sim, std::string token = k_test_token);

  const std::filesystem::path& home() const { return home_.path(); }
  const std::filesystem::path& work() const { return work_.path(); }

  // The child's whole environment; tests may add or remove variables.
  std::map<std::string, std::string> env;
  // How long each run may take before the child is killed.
  std::chrono::milliseconds timeout{60'000};

  // Points the session at the API `base` with the service token `token`.
  void use_api(const std::string& base, const std::string& token);

  // Runs kelto with `args` in the work directory, `stdin_text` on its standard input.
  RunResult run(const std::vector<std::string>& args, const std::string& stdin_text = "") const;

  // Runs kelto with `args` in the directory `cwd`.
  RunResult run_in(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                   const std::string& stdin_text = "") const;

  // Runs the program `argv` (its path first, e.g. a copy of or link to kelto, or a peer tool)
  // with the session's environment in the work directory.
  RunResult run_program(const std::vector<std::string>& argv,
                        const std::string& stdin_text = "") const;

  // Writes `text` to `relative` below the work directory.
  void write(const std::filesystem::path& relative, const std::string& text) const;

private:
  TempDir home_;
  TempDir work_;
};

// The requests `sim` received whose method is `method` and whose raw target (query included) is
// `target`, in order; an empty `method` or `target` matches any. Each is the journal entry with
// its body parsed into "json" (null when the body is empty or not JSON).
std::vector<JsonValue> sent_requests(const SimProcess& sim, std::string_view method = {},
                                     std::string_view target = {});

// The bodies of the requests `sim` received with `method` on `target`, parsed (null when empty).
std::vector<JsonValue> sent(const SimProcess& sim, std::string_view method,
                            std::string_view target);

// "METHOD target" of every request `sim` received, in order.
std::vector<std::string> journal(const SimProcess& sim);

// The last line of `out` parsed as JSON (the result envelope after any stream lines); null when
// it is not JSON.
JsonValue last_json_line(const std::string& out);

// A token shaped like a JWT whose payload carries only `exp` (seconds since the epoch).
std::string token_expiring_at(std::int64_t exp);

// A token shaped like a JWT that expires `offset_secs` from now.
std::string token_expiring_in(std::int64_t offset_secs);

// The permission bits of `path`; 0 when it cannot be read.
unsigned file_mode(const std::filesystem::path& path);

} // namespace kelto::test
