/*
 * Implements the test session. Each run builds argv from the binary chosen by kelto_bin, then
 * hands argv, the session's env map, a working directory and the timeout to run_process. The free
 * helpers read the simulator's journal (sent builds on sent_requests) or shape outputs and tokens
 * for assertions. The default constructor must fill env before use_api adds the API variables,
 * which is why the simulator constructor delegates to it.
 */
#include "session.hpp"

#include <cstdlib>

#include <sys/stat.h>

#include "base64url.hpp"
#include "core/system.hpp"

namespace kelto::test {

std::string kelto_bin() {
  const char* chosen = std::getenv("KELTO_BIN");
  // A set and non-empty KELTO_BIN wins; an empty value falls back to the build's KELTO_DEV_BIN, so
  // exporting an empty variable never runs an empty path.
  return chosen != nullptr && *chosen != '\0' ? std::string(chosen) : std::string(KELTO_DEV_BIN);
}

Session::Session() {
  env = base_env(home_.path());
}

Session::Session(const SimProcess& sim, std::string token) : Session() {
  use_api(sim.base_url(), token);
}

void Session::use_api(const std::string& base, const std::string& token) {
  env["KELTO_API"] = base;
  env["KELTO_API_TOKEN"] = token;
}

RunResult Session::run(const std::vector<std::string>& args, const std::string& stdin_text) const {
  return run_in(work(), args, stdin_text);
}

RunResult Session::run_in(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                          const std::string& stdin_text) const {
  // The binary is looked up again on every run, so a test that changes KELTO_BIN in its own
  // process between runs sees the change.
  std::vector<std::string> argv = {kelto_bin()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(
      {.argv = argv, .env = env, .cwd = cwd, .stdin_text = stdin_text, .timeout = timeout});
}

RunResult Session::run_program(const std::vector<std::string>& argv,
                               const std::string& stdin_text) const {
  return run_process(
      {.argv = argv, .env = env, .cwd = work(), .stdin_text = stdin_text, .timeout = timeout});
}

void Session::write(const std::filesystem::path& relative, const std::string& text) const {
  write_file(work() / relative, text);
}

std::vector<JsonValue> sent_requests(const SimProcess& sim, std::string_view method,
                                     std::string_view target) {
  std::vector<JsonValue> matching;
  // Each request is taken by value, so the "json" member below is added to this copy only.
  for (JsonValue request : sim.requests()) {
    if ((!method.empty() && request.value("method", "") != method) ||
        (!target.empty() && request.value("path", "") != target)) {
      continue;
    }
    request["json"] = parse_json(request.value("body", "")).value_or(JsonValue());
    matching.push_back(std::move(request));
  }
  return matching;
}

std::vector<JsonValue> sent(const SimProcess& sim, std::string_view method,
                            std::string_view target) {
  std::vector<JsonValue> bodies;
  for (const JsonValue& request : sent_requests(sim, method, target)) {
    bodies.push_back(request["json"]);
  }
  return bodies;
}

std::vector<std::string> journal(const SimProcess& sim) {
  std::vector<std::string> lines;
  for (const JsonValue& request : sim.requests()) {
    lines.push_back(request.value("method", "") + " " + request.value("path", ""));
  }
  return lines;
}

JsonValue last_json_line(const std::string& out) {
  std::string_view text = out;
  // Trailing newlines are dropped first: for "{\"a\":1}\n{\"ok\":true}\n\n" the text after the
  // last remaining newline is {"ok":true}; output with no newline is parsed whole.
  while (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  const std::size_t newline = text.rfind('\n');
  return parse_json(newline == std::string_view::npos ? text : text.substr(newline + 1))
      .value_or(JsonValue());
}

std::string token_expiring_at(std::int64_t exp) {
  // The header says alg none and the signature is the fixed text "sig", so only the payload's exp
  // carries meaning; exp 100 gives a payload of {"exp":100}.
  return base64url_encode(R"({"alg":"none"})") + "." +
         base64url_encode("{\"exp\":" + std::to_string(exp) + "}") + ".sig";
}

std::string token_expiring_in(std::int64_t offset_secs) {
  // A negative offset gives a token that has already expired; -60 expired a minute ago.
  return token_expiring_at(static_cast<std::int64_t>(unix_now()) + offset_secs);
}

unsigned file_mode(const std::filesystem::path& path) {
  struct stat info {};
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so a
  // regular file with mode 0100600 gives 0600; a failed stat gives 0.
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

} // namespace kelto::test
