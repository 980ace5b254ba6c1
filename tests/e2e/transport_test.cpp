/*
 * End-to-end tests of how the kelto client moves requests over the network. They cover certificate
 * trust, HTTP and SOCKS proxies, connection reuse and when a request is sent again, broken or
 * oversized answers, compressed answers, redirects across origins, header injection and the
 * wording of every failure. Most tests start the built binary through `kelto()` or
 * `test::run_process` and check its exit status and the last JSON line of its output. Others call
 * the client functions (`api_get`, `api_post`, `http_send`) directly against scripted servers.
 * `TunnelProxy` and `FailingSocksProxy` are small fake proxies that serve each accepted socket on
 * a `LoopbackListener`. The `Transport` fixture gives every test its own HOME.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fmt/format.h>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "core/json.hpp"
#include "core/unique_fd.hpp"
#include "loopback_listener.hpp"
#include "network_namespace.hpp"
#include "platform/api_client.hpp"
#include "platform/credentials.hpp"
#include "platform/http.hpp"
#include "process.hpp"
#include "raw_server.hpp"
#include "scripted_server.hpp"
#include "session.hpp"
#include "sim_fixture.hpp"
#include "tcp_relay.hpp"
#include "tls.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using test::RawReply;
using test::RawServer;
using test::RunResult;

// Runs the kelto under test with a fresh HOME, a key in the environment and `extra` variables.
RunResult kelto(const test::TempDir& home, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& extra) {
  // The binary path comes first, so `args` follow it exactly as a user would type them after the
  // command name.
  std::vector<std::string> argv = {KELTO_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  // The token is set before `extra` is applied, so a caller that passes its own `KELTO_API_TOKEN`
  // (as the injection and upload tests do) replaces it rather than getting both.
  auto env = test::base_env(home.path());
  env["KELTO_API_TOKEN"] = "tok-1";
  for (const auto& [name, value] : extra) {
    env[name] = value;
  }
  // A 30 s cap keeps a hung run from stalling the suite; the one test that waits out a 30 s
  // handshake calls `run_process` itself with a longer limit.
  return test::run_process({.argv = argv, .env = env, .cwd = home.path(), .timeout = 30s});
}

// A proxy that opens every tunnel asked of it: to `target_port` on 127.0.0.1, whatever the
// request names, or to nothing at all (the tunnel is up, and nothing ever comes through it).
class TunnelProxy {
public:
  // `target_port_` is declared before `listener_`, so it is already set when the listener starts
  // and may call `serve` on another thread.
  explicit TunnelProxy(std::optional<int> target_port)
      : target_port_(target_port), listener_([this](int fd) { serve(fd); }, "tunnel proxy") {}

  int port() const { return listener_.port(); }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port()); }

private:
  // Handles one accepted client: read the CONNECT head, always answer 200, then copy bytes both
  // ways until either side closes, a send falls short or the listener stops.
  void serve(int client) {
    std::string head;
    char buffer[65536];
    // Only the end of the head matters; the requested host and port are never parsed, which is why
    // the tunnel goes to `target_port_` whatever it names.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      // A client that closes or fails before finishing its head gets no answer at all.
      if (got <= 0) {
        return;
      }
      head.append(buffer, static_cast<std::size_t>(got));
    }
    // The 200 goes out before the target is even dialled, so the client sees an open tunnel even
    // when the connection behind it fails or was never asked for.
    const std::string_view established = "HTTP/1.1 200 Connection established\r\n\r\n";
    ::send(client, established.data(), established.size(), MSG_NOSIGNAL);
    // `UniqueFd` closes the target socket on every return path of `serve`.
    const UniqueFd target(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // With no target the port is 0, but then `relays` is false and this address is never used for
    // a connect.
    sockaddr_in address{.sin_family = AF_INET,
                        .sin_port = htons(static_cast<std::uint16_t>(target_port_.value_or(0))),
                        .sin_addr = {htonl(INADDR_LOOPBACK)},
                        .sin_zero = {}};
    // True only when a port was given, the socket exists and the connect succeeded; otherwise the
    // client's bytes are read and dropped, so its TLS hello never gets an answer.
    const bool relays =
        target_port_ && target.get() >= 0 &&
        ::connect(target.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // The 50 ms poll timeout lets the loop see `stopping()` soon after the listener begins
    // shutting down, even when no data moves.
    while (!listener_.stopping()) {
      // poll ignores a descriptor of -1, so without a target only the client is watched.
      pollfd ready[2] = {{client, POLLIN, 0}, {relays ? target.get() : -1, POLLIN, 0}};
      if (::poll(ready, 2, 50) <= 0) {
        continue;
      }
      // Index 0 is the client and 1 the target; both directions are served on each wake-up, in the
      // order client to target, then target to client.
      for (const auto& [from, to] : {std::pair{0, 1}, std::pair{1, 0}}) {
        if (ready[from].revents == 0) {
          continue;
        }
        // A read of 0 or less means the peer closed or failed, and the whole session ends. A send
        // that writes fewer bytes than were read also ends it, because the relay has no way to
        // keep the rest.
        const ssize_t got = ::recv(ready[from].fd, buffer, sizeof buffer, 0);
        if (got <= 0 || (relays && ::send(ready[to].fd, buffer, static_cast<std::size_t>(got),
                                          MSG_NOSIGNAL) != got)) {
          return;
        }
      }
    }
  }

  std::optional<int> target_port_;
  // Last, so that it stops and joins its workers before the members they read go away.
  test::LoopbackListener listener_;
};

// A SOCKS5 proxy that fails its handshake: it reads the greeting and answers `greeting_reply`
// (hangs up when that is empty), and when `request_reply` is given, reads the request for a
// connection and answers that; then it hangs up.
class FailingSocksProxy {
public:
  // An empty `request_reply` ends the exchange after the greeting reply, because the second round
  // stops at the empty reply before sending anything.
  explicit FailingSocksProxy(std::string greeting_reply, std::string request_reply = {})
      : greeting_reply_(std::move(greeting_reply)), request_reply_(std::move(request_reply)),
        listener_([this](int fd) { serve(fd); }, "SOCKS proxy") {}

  int port() const { return listener_.port(); }
  std::string url() const { return fmt::format("socks5://127.0.0.1:{}", port()); }

private:
  // Each round takes a single read of up to 512 bytes as the whole message and then answers it. A
  // closed peer, or an empty reply for that round, stops the exchange early.
  void serve(int client) {
    char buffer[512];
    for (const std::string& reply : {greeting_reply_, request_reply_}) {
      if (::recv(client, buffer, sizeof buffer, 0) <= 0 || reply.empty()) {
        break;
      }
      ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::shutdown(client, SHUT_RDWR);
  }

  std::string greeting_reply_;
  std::string request_reply_;
  // Last, so that it stops and joins its workers before the members they read go away.
  test::LoopbackListener listener_;
};

// Each test gets a fresh temporary HOME, and `SetUp` points the client's environment at it, so
// saved credentials and settings never leak between tests.
class Transport : public testing::Test {
protected:
  void SetUp() override { test::isolate_client_environment(home_.path()); }

  test::TempDir home_;
};

// Every case issues a new certificate for its subject alternative name and serves `/v1/orgs` over
// TLS. It then runs `projects list` with or without the test root named, and directly or through a
// tunnel.
TEST_F(Transport, TrustsTheTestRootOnlyWhenNamedAndOnlyForItsHost) {
  const test::TestCa ca;
  // `purpose` defaults to a server certificate, so only the client-only case spells it out.
  const struct {
    const char* name;
    std::string subject_alt_name;
    const char* host; // the API's host name
    bool names_root;
    bool through_proxy;
    std::string want_problem; // why the certificate is refused, if it is
    test::TestCa::Purpose purpose = test::TestCa::Purpose::server;
  } cases[] = {
      {"root named", "IP:127.0.0.1", "127.0.0.1", true, false, ""},
      {"certificate only for clients", "IP:127.0.0.1", "127.0.0.1", true, false,
       "its purpose does not allow a server", test::TestCa::Purpose::client_only},
      {"root not named: the compiled-in roots do not know it", "IP:127.0.0.1", "127.0.0.1", false,
       false, "it is not signed by a trusted authority"},
      {"certificate for another host", "DNS:other.example", "127.0.0.1", true, false,
       "it is for another host name"},
      {"certificate for another host name", "DNS:other.example", "localhost", true, false,
       "it is for another host name"},
      {"certificate for another host, through a proxy", "DNS:other.example", "127.0.0.1", true,
       true, "it is for another host name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses an EC P-256 key, so only the name, purpose and trusted roots vary between
    // cases.
    test::TlsServer server(ca.issue(c.subject_alt_name, test::TestCa::Key::ec_p256, c.purpose));
    server.server().Get("/v1/orgs", [](const auto&, auto& res) { res.set_content("[]", "a/b"); });
    server.start();
    // The tunnel always leads to this server's port, whatever host the client asks for; it is
    // built for every case but only used when `through_proxy` is set.
    const TunnelProxy proxy(server.port());
    std::map<std::string, std::string> env = {
        {"KELTO_API", fmt::format("https://{}:{}", c.host, server.port())}};
    // Without `SSL_CERT_FILE` the client only has its compiled-in roots, which do not contain the
    // test authority.
    if (c.names_root) {
      env["SSL_CERT_FILE"] = ca.ca_file().string();
    }
    if (c.through_proxy) {
      env["HTTPS_PROXY"] = proxy.url();
    }
    const RunResult run = kelto(home_, {"--json", "projects", "list"}, env);
    // 0 is the expected status when the certificate is accepted and 8 when it is refused.
    EXPECT_EQ(run.status, c.want_problem.empty() ? 0 : 8) << run.out << run.err;
    if (!c.want_problem.empty()) {
      // The whole error object is compared, so both the `network` code and the exact wording must
      // match. The message names the API's host and port even when a proxy is used. For example,
      // "localhost" with a certificate for other.example gives "the certificate of localhost port
      // N is not trusted: it is for another host name".
      EXPECT_EQ(test::last_json_line(run.err)["error"],
                JsonValue({{"code", "network"},
                           {"message", fmt::format("request failed: the certificate of {} port {} "
                                                   "is not trusted: {}",
                                                   c.host, server.port(), c.want_problem)}}));
    }
  }
}

// Every kind of connection the program makes trusts the root file the run names; without it, the
// compiled-in roots refuse the test's authority before any request arrives.
TEST_F(Transport, EveryKindOfConnectionTrustsTheRootFileTheRunNames) {
  // One TLS server stands in for the API, the CLI release site and the package site, so every kind
  // of connection reaches the same certificate.
  const test::TestCa ca;
  test::TlsServer server(ca.issue("IP:127.0.0.1"));
  std::mutex mutex;
  std::vector<std::string> paths;
  // Server handlers run on other threads while the test reads `paths`, so every access is guarded
  // by `mutex`.
  const auto record = [&](const httplib::Request& req, httplib::Response& res) {
    const std::lock_guard lock(mutex);
    paths.push_back(req.path);
    res.status = 503; // no step goes further, least of all installing a build
  };
  // The `.*` patterns catch every GET and POST path, so the test records any path the command
  // reaches.
  server.server().Get(".*", record);
  server.server().Post(".*", record);
  server.start();
  enum class Caller { key, saved_session, anonymous }; // a saved session is due for refresh
  const struct {
    const char* name;
    std::vector<std::string> args;
    Caller caller;
    std::string want_path;
  } cases[] = {
      {"an API request", {"projects", "list"}, Caller::key, "/v1/orgs"},
      {"a session refresh", {"projects", "list"}, Caller::saved_session, "/v1/auth/cli/refresh"},
      {"a sign-out", {"auth", "logout"}, Caller::saved_session, "/v1/auth/cli/logout"},
      {"a device sign-in",
       {"auth", "login", "--no-browser"},
       Caller::anonymous,
       "/v1/auth/cli/pair"},
      {"the credential helper",
       {"credential-helper", "get"},
       Caller::saved_session,
       "/v1/auth/cli/refresh"},
      {"the version check", {"cli", "upgrade", "--check"}, Caller::anonymous, "/cli/version"},
      {"a build download",
       {"cli", "upgrade", "--version", "99.0.0"},
       Caller::anonymous,
       "/pkg/99.0.0/"},
  };
  // Each case runs twice. With the root named, the request must arrive; without it, the TLS
  // handshake must fail before any path is recorded.
  for (const auto& c : cases) {
    for (const bool named : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, root file {}", c.name, named ? "named" : "not named"));
      // A session is saved only for the cases that need one. The other cases delete any saved
      // credentials, so a session saved by an earlier iteration cannot change how the next command
      // signs in.
      ASSERT_TRUE(c.caller == Caller::saved_session
                      ? save_credentials({server.url(), "me", "old", "refresh"})
                      : delete_credentials());
      // The environment is built here rather than through `kelto()`, because only `Caller::key`
      // cases may carry an API token.
      auto env = test::base_env(home_.path());
      env["KELTO_API"] = server.url();
      // The release and package bases point at the same server, so the version check and the
      // download also need the named root.
      env["KELTO_CLI_BASE"] = server.url() + "/cli";
      env["KELTO_PKG_BASE"] = server.url() + "/pkg";
      if (c.caller == Caller::key) {
        env["KELTO_API_TOKEN"] = "tok-1";
      }
      if (named) {
        env["SSL_CERT_FILE"] = ca.ca_file().string();
      }
      std::vector<std::string> argv = {KELTO_BIN};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      // `stdin_text` gives the command one line of standard input.
      const RunResult run = test::run_process(
          {.argv = argv, .env = env, .cwd = home_.path(), .stdin_text = "registry.example\n"});
      // The lock is taken only after the run has ended; server threads may still write to `paths`
      // until then.
      const std::lock_guard lock(mutex);
      // A prefix match is used because a download path continues past "/pkg/99.0.0/" with a file
      // name.
      const bool reached = std::ranges::any_of(
          paths, [&](const std::string& path) { return path.starts_with(c.want_path); });
      EXPECT_EQ(reached, named) << run.out << run.err;
      // Cleared under the same lock, so the next run starts with no recorded paths.
      paths.clear();
    }
  }
}

// Each way a request can fail says what failed, where and why, the same in every build. It runs
// in a private network namespace, so the name that must not resolve sends no query beyond it.
TEST_F(Transport, AFailureSaysWhatFailedWhereAndWhy) {
  // Outside a private network namespace the test returns at once and counts as passed, so the
  // unresolvable name is never looked up on a real network.
  if (!test::runs_in_private_network()) {
    return;
  }
  const test::TestCa ca;
  test::ScriptedServer plain;
  plain.server().Get(".*", [](const auto&, auto& res) { res.set_content("[]", "a/b"); });
  plain.start();
  // Checks that the client opens the tunnel with CONNECT, then refuses it with 407, which the last
  // case expects word for word.
  RawServer proxy([](const std::string& head, const std::string&) {
    EXPECT_TRUE(head.starts_with("CONNECT ")) << head;
    return RawReply{.bytes = "HTTP/1.1 407 Proxy Authentication Required\r\n"
                             "Content-Length: 0\r\n\r\n"};
  });
  // Its certificate comes from the test authority, but the cases that use it never name that root,
  // so it is always refused before any request.
  test::TlsServer unknown(ca.issue("IP:127.0.0.1"));
  unknown.start();
  // Terminates TLS with a 1024-bit RSA key and forwards to `plain`; even with the root named, the
  // key alone must be refused.
  const test::TlsTerminator weak(ca.issue("IP:127.0.0.1", test::TestCa::Key::rsa_1024),
                                 plain.port());
  // A proxy that reads what it is asked and closes without a word.
  RawServer silent_proxy([](const std::string&, const std::string&) { return RawReply{}; });
  // "ZZZ" is not a hexadecimal chunk size, so the answer cannot be parsed as HTTP.
  RawServer bad_chunk([](const std::string&, const std::string&) {
    return RawReply{.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nZZZ\r\n"};
  });
  using namespace std::string_literals;
  // An empty greeting reply makes the proxy read the greeting and hang up without a byte.
  const FailingSocksProxy socks_silent("");
  // Answers the SOCKS greeting with HTTP text, which the client must see as a proxy that does not
  // speak SOCKS.
  const FailingSocksProxy socks_speaks_http("HTTP/1.1 400 Bad Request\r\n\r\n");
  // No authentication; then "connection refused" for an IPv4 address.
  const FailingSocksProxy socks_refuses("\x05\x00"s, "\x05\x05\x00\x01\0\0\0\0\0\0"s);
  // The redirect leaves HTTP for ftp, a scheme the client refuses to follow.
  test::ScriptedServer to_ftp;
  to_ftp.server().Get(
      ".*", [](const auto&, auto& res) { res.set_redirect("ftp://127.0.0.1/v1/orgs", 302); });
  to_ftp.start();
  // A port on which a connect is refused, used both as an API address and as a proxy address.
  const int refused = test::refused_port();
  const std::string https = unknown.url();
  const std::string https_port = std::to_string(unknown.port());
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {"refused",
       {{"KELTO_API", fmt::format("http://127.0.0.1:{}", refused)}},
       fmt::format("cannot connect to 127.0.0.1 port {}: connection refused", refused)},
      {"unresolvable",
       {{"KELTO_API", "https://kelto-test.invalid"}},
       "cannot resolve host name kelto-test.invalid"},
      {"unusable URL", {{"KELTO_API", "ht!tp://x"}}, R"(unusable URL "ht!tp://x/v1/orgs")"},
      {"unclosed address", {{"KELTO_API", "http://[::1"}}, R"(unusable URL "http://[::1/v1/orgs")"},
      {"host name outside ASCII",
       {{"KELTO_API", "https://bücher.invalid"}},
       R"(unusable URL "https://bücher.invalid/v1/orgs": a host name outside ASCII must be )"
       "written in its xn-- form"},
      {"redirect to ftp",
       {{"KELTO_API", to_ftp.url()}},
       "unusable redirect target ftp://127.0.0.1/v1/orgs"},
      {"unknown authority",
       {{"KELTO_API", https}},
       fmt::format("the certificate of 127.0.0.1 port {} is not trusted: it is not signed by a "
                   "trusted authority",
                   https_port)},
      {"weak key",
       {{"KELTO_API", weak.url()}, {"SSL_CERT_FILE", ca.ca_file().string()}},
       fmt::format("the certificate of 127.0.0.1 port {} is not trusted: its key is too weak",
                   weak.port())},
      {"no TLS on the port",
       {{"KELTO_API", fmt::format("https://127.0.0.1:{}", plain.port())}},
       fmt::format("127.0.0.1 port {} did not answer as an HTTPS server", plain.port())},
      {"proxy refuses connections",
       {{"KELTO_API", https}, {"HTTPS_PROXY", fmt::format("http://127.0.0.1:{}", refused)}},
       fmt::format("cannot connect to the proxy 127.0.0.1 port {}: connection refused", refused)},
      {"proxy over TLS on its default port",
       {{"KELTO_API", https}, {"HTTPS_PROXY", "https://127.0.0.1"}},
       "cannot connect to the proxy 127.0.0.1 port 443: connection refused"},
      {"proxy without a host",
       {{"KELTO_API", https}, {"HTTPS_PROXY", "http://:3128"}},
       R"(unusable proxy URL "http://:3128" in HTTPS_PROXY)"},
      {"proxy URL without anything",
       {{"KELTO_API", https}, {"https_proxy", "http://"}},
       R"(unusable proxy URL "http://" in https_proxy)"},
      {"proxy with an unclosed address",
       {{"KELTO_API", https}, {"HTTPS_PROXY", "http://[::1:3128"}},
       R"(unusable proxy URL "http://[::1:3128" in HTTPS_PROXY)"},
      {"proxy port past 65535",
       {{"KELTO_API", https}, {"HTTPS_PROXY", "http://127.0.0.1:99999"}},
       R"(unusable proxy URL "http://127.0.0.1:99999" in HTTPS_PROXY)"},
      {"proxy host name with a space",
       {{"KELTO_API", "http://127.0.0.1:9"}, {"ALL_PROXY", "http://proxy .example:3128"}},
       R"(unusable proxy URL "http://proxy .example:3128" in ALL_PROXY)"},
      {"proxy scheme nobody speaks",
       {{"KELTO_API", https}, {"HTTPS_PROXY", "foo://127.0.0.1:1"}},
       R"(unsupported proxy scheme "foo" in HTTPS_PROXY)"},
      {"proxy closes the tunnel's connection without answering",
       {{"KELTO_API", https}, {"HTTPS_PROXY", silent_proxy.url()}},
       fmt::format("the proxy 127.0.0.1 port {} closed the connection without answering",
                   silent_proxy.port())},
      {"proxy closes without answering",
       {{"KELTO_API", plain.url()}, {"http_proxy", silent_proxy.url()}},
       fmt::format("the proxy 127.0.0.1 port {} closed the connection without answering",
                   silent_proxy.port())},
      {"SOCKS proxy closes without answering",
       {{"KELTO_API", plain.url()}, {"ALL_PROXY", socks_silent.url()}},
       fmt::format("the proxy 127.0.0.1 port {} closed the connection without answering",
                   socks_silent.port())},
      {"SOCKS proxy that speaks HTTP",
       {{"KELTO_API", plain.url()}, {"ALL_PROXY", socks_speaks_http.url()}},
       fmt::format("the proxy 127.0.0.1 port {} did not answer as a SOCKS proxy",
                   socks_speaks_http.port())},
      {"SOCKS proxy refuses the connection",
       {{"KELTO_API", plain.url()}, {"ALL_PROXY", socks_refuses.url()}},
       fmt::format("the proxy 127.0.0.1 port {} refused the connection to 127.0.0.1 port {}: "
                   "connection refused",
                   socks_refuses.port(), plain.port())},
      {"chunk size that is no number",
       {{"KELTO_API", bad_chunk.url()}},
       fmt::format("the answer from 127.0.0.1 port {} was malformed (not valid HTTP)",
                   bad_chunk.port())},
      {"proxy refuses the tunnel",
       {{"KELTO_API", https}, {"HTTPS_PROXY", fmt::format("127.0.0.1:{}", proxy.port())}},
       fmt::format("the proxy 127.0.0.1 port {} refused the connection to 127.0.0.1 port {}: 407 "
                   "Proxy Authentication Required",
                   proxy.port(), https_port)},
  };
  // Every failure must exit with 8, carry the code `network`, and have a message made of "request
  // failed: " followed by the case's exact text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult run = kelto(home_, {"--json", "projects", "list"}, c.env);
    EXPECT_EQ(run.status, 8) << run.out << run.err;
    // The `value` defaults keep a missing or oddly shaped error from throwing, so a wrong output
    // is reported as a mismatch instead.
    const JsonValue error = test::last_json_line(run.err).value("error", JsonValue::object());
    EXPECT_EQ(error.value("code", ""), "network") << run.err;
    EXPECT_EQ(error.value("message", ""), "request failed: " + c.want);
  }
}

// Slow: each request waits out its 30 s. The connection opens, directly or through a tunnel, and
// the TLS handshake on it gets no answer: the wait is the target's handshake.
TEST_F(Transport, SlowATlsHandshakeWithoutAnswerIsTheTargetsWait) {
  // Reads the hello and never answers: no request head ever ends.
  RawServer mute([](const std::string&, const std::string&) { return RawReply{}; });
  // With no target, the tunnel is opened and then relays nothing, so the TLS hello sent through it
  // is never answered.
  const TunnelProxy proxy(std::nullopt);
  // The direct case turns the mute server's "http" URL into "https" by replacing its first four
  // characters. The tunnel case names port 9, which is never dialled: the port only has to appear
  // in the message.
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    int port;
  } cases[] = {
      {"directly", {{"KELTO_API", mute.url().replace(0, 4, "https")}}, mute.port()},
      {"behind an open tunnel",
       {{"KELTO_API", "https://127.0.0.1:9"}, {"HTTPS_PROXY", proxy.url()}},
       9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = test::base_env(home_.path());
    env["KELTO_API_TOKEN"] = "tok-1";
    // `std::map::insert` keeps keys already present, so these add to the base environment without
    // replacing anything set above.
    env.insert(c.env.begin(), c.env.end());
    // The 60 s limit leaves room for the client's own 30 s wait to expire and be reported before
    // the run is killed.
    const RunResult run = test::run_process({.argv = {KELTO_BIN, "--json", "projects", "list"},
                                             .env = env,
                                             .cwd = home_.path(),
                                             .timeout = 60s});
    EXPECT_EQ(run.status, 8) << run.out << run.err;
    EXPECT_EQ(test::last_json_line(run.err).value("/error/message"_json_pointer, ""),
              fmt::format("request failed: no answer to the TLS handshake with 127.0.0.1 port {} "
                          "within 30 s",
                          c.port));
  }
}

TEST_F(Transport, OneCommandOpensOneConnection) {
  // The seed maps refresh token "r-1" to "tok-1", which the saved-session part at the end relies
  // on.
  test::SimProcess sim(test::base_seed(R"({
    "refresh_tokens": {"r-1": "tok-1"},
    "apps": [{"id": "app_web", "project": "demo", "spec": {"name": "web", "image": "img:1"},
              "status": {"phase": "Running"}}]
  })"));
  for (const auto& args :
       {std::vector<std::string>{"--project", "demo", "-a", "web", "app", "status"},
        {"projects", "list"}}) {
    // The last argument ("status" or "list") is enough to tell the two runs apart in a failure.
    SCOPED_TRACE(args.back());
    // A new relay for each command, so its connection count covers only that command.
    const test::TcpRelay relay(sim.port());
    const std::size_t before = sim.requests().size();
    const RunResult run =
        kelto(home_, args, {{"KELTO_API", fmt::format("http://127.0.0.1:{}", relay.port())}});
    EXPECT_EQ(run.status, 0) << run.err;
    // At least two requests must pass through the relay's single connection, which shows the
    // connection was reused rather than opened again.
    EXPECT_GE(sim.requests().size() - before, 2U);
    EXPECT_EQ(relay.connections(), 1);
  }

  // A saved session due for refresh: the refresh shares the command's connection.
  const test::TcpRelay relay(sim.port());
  ASSERT_TRUE(
      save_credentials({fmt::format("http://127.0.0.1:{}", relay.port()), "me", "old", "r-1"}));
  const RunResult run = test::run_process({.argv = {KELTO_BIN, "projects", "list"},
                                           .env = test::base_env(home_.path()),
                                           .cwd = home_.path()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(test::sent_requests(sim, "POST", "/v1/auth/cli/refresh").size(), 1U);
  EXPECT_EQ(relay.connections(), 1);
}

TEST_F(Transport, ReopensAKeepAliveConnectionTheServerClosed) {
  // Every answer claims keep-alive, then the server hangs up.
  RawServer server([](const std::string&, const std::string& body) {
    const std::string answer = body.empty() ? "[]" : body;
    return RawReply{.bytes = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}",
                                         answer.size(), answer)};
  });
  // A POST that went out before the hang-up arrived would fail, since it is never sent twice: it
  // waits until the server has hung up.
  const auto wait_for_hang_ups = [&server](int count) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (server.hang_ups() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  };
  const ApiClient api{.base_url = server.url(), .token = "t", .roots = test::compiled_in_roots()};
  // Trace: round 0 sends the GET on connection 1, waits for hang-up 1, then sends the POST on
  // connection 2. Round 1 sends the GET on connection 3, waits for hang-up 3, then sends the POST
  // on connection 4. That gives the four connections checked below.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(api_get(api, "/v1/orgs").value(), JsonValue::array());
    wait_for_hang_ups(2 * round + 1);
    EXPECT_EQ(api_post(api, "/v1/x", JsonValue{{"a", 1}}).value(), JsonValue({{"a", 1}}));
  }
  EXPECT_EQ(server.connections(), 4);

  // This server never hangs up, so all three GETs must share one connection.
  RawServer keeps_open([](const std::string&, const std::string&) {
    return RawReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}",
                    .close_after = false};
  });
  const ApiClient reused{
      .base_url = keeps_open.url(), .token = "t", .roots = test::compiled_in_roots()};
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(api_get(reused, "/v1/orgs"));
  }
  EXPECT_EQ(keeps_open.connections(), 1);

  // A server that closed a kept connection sent nothing nobody asked for: the connection that
  // replaces it is kept in turn.
  std::atomic<int> answers{0};
  // `++answers == 1` is true only for the first answer, so only the first connection is closed.
  RawServer closes_once([&](const std::string&, const std::string&) {
    return RawReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}",
                    .close_after = ++answers == 1};
  });
  const ApiClient after_close{
      .base_url = closes_once.url(), .token = "t", .roots = test::compiled_in_roots()};
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(api_get(after_close, "/v1/orgs"));
    // The test waits for that single hang-up before round 1. Rounds 1 and 2 then share one fresh
    // connection, giving two connections in all.
    if (round == 0) {
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (closes_once.hang_ups() < 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
    }
  }
  EXPECT_EQ(closes_once.connections(), 2);
}

// The platform drops the connection after a request arrived, on a connection that an earlier
// request of the same command used. A request that changes something has gone out once and the
// command fails, since the platform may have acted on it; a GET goes out again on a new connection.
TEST_F(Transport, OnlyAGetIsSentAgainWhenItsReusedConnectionDrops) {
  const JsonValue seed = test::base_seed(R"({
    "networks": [{"id": "net_demo", "project": "demo", "spec": {"name": "default", "default": true}}],
    "instance_types": [{"metadata": {"id": "it_small"}, "spec": {"slug": "small"}}],
    "apps": [{"id": "app_web", "project": "demo", "spec": {"name": "web", "image": "img:1"},
              "status": {"phase": "Running"}}],
    "db": {"catalog": [{"id": "off_pg", "spec": {"name": "postgres"}}],
           "instances": [{"id": "svc_main", "project": "demo",
                          "spec": {"name": "main", "offering": "off_pg", "plan": "small"},
                          "status": {"phase": "Ready"}}]},
    "vms": [{"id": "vm_1", "project": "demo", "spec": {"name": "builder", "desiredState": "Running"},
             "status": {"phase": "Running"}}]
  })");
  // `sent_again` is true only for the GET. A POST, PATCH or DELETE whose connection drops must be
  // sent exactly once and fail.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string method;
    std::string target; // the request whose connection drops
    bool sent_again;
  } cases[] = {
      {"vm create",
       {"vm", "create", "dup1", "--type", "small", "--volume", "vol_x", "--detach"},
       "POST",
       "/v1/projects/demo/vms",
       false},
      {"vm stop",
       {"vm", "stop", "builder", "--detach"},
       "PATCH",
       "/v1/projects/demo/vms/vm_1",
       false},
      {"db destroy",
       {"db", "destroy", "main", "--yes"},
       "DELETE",
       "/v1/projects/demo/service-instances/svc_main",
       false},
      {"app status", {"-a", "web", "app", "status"}, "GET", "/v1/projects/demo/apps/app_web", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new simulator per case, so the fault and the request log of one case never reach the next.
    const test::SimProcess sim(seed);
    // The anchored path and the method make the fault hit only the target request, and `count` 1
    // limits it to its first copy.
    sim.add_fault(
        {{"path", "^" + c.target + "$"}, {"method", c.method}, {"drop", true}, {"count", 1}});
    std::vector<std::string> args = {"--json", "--project", "demo"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = kelto(home_, args, {{"KELTO_API", sim.base_url()}});
    // For the GET, two copies means the dropped request plus one resend; for a change, one copy
    // means it was never repeated.
    const std::size_t copies = test::sent_requests(sim, c.method, c.target).size();
    if (c.sent_again) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(copies, 2U);
      continue;
    }
    EXPECT_EQ(run.status, 8) << run.out << run.err;
    EXPECT_EQ(copies, 1U);
    // The message names the simulator's port and the request's method, and says the request may
    // have reached the server.
    EXPECT_EQ(test::last_json_line(run.err)["error"],
              JsonValue({{"code", "network"},
                         {"message", fmt::format("request failed: 127.0.0.1 port {} closed the "
                                                 "connection without answering; the {} may have "
                                                 "reached the server and was not sent again",
                                                 sim.port(), c.method)}}));
  }
}

// The API resets the connection a command kept after its first request, before the change that
// follows goes out on it: nothing of the change was written, so it goes out once on a fresh
// connection and the command succeeds, over plain HTTP and over TLS alike.
TEST_F(Transport, AChangeAfterTheKeptConnectionWasResetGoesOutOnceOnAFreshOne) {
  const test::TestCa ca;
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string method;
  } changes[] = {
      {"app domains add", {"app", "domains", "add", "www.example.com"}, "POST"},
      {"app scale", {"app", "scale", "--replicas", "2"}, "PATCH"},
      {"app destroy", {"app", "destroy", "--yes"}, "DELETE"},
  };
  // The same three changes run over plain HTTP and over TLS.
  for (const bool tls : {false, true}) {
    for (const auto& change : changes) {
      SCOPED_TRACE(fmt::format("{} over {}", change.name, tls ? "TLS" : "plain HTTP"));
      // Set by the test thread once the child has started. The script spins on it, since a request
      // can arrive before the pid is known.
      std::atomic<pid_t> command{0};
      std::atomic<int> sent{0};
      // Runs on a server thread. Requests with the change's method are counted and answered on a
      // connection kept open; any other request holds the command stopped while its answer and a
      // reset are delivered.
      const auto script = [&](const std::string& head, const std::string&) {
        if (head.starts_with(change.method + " ")) {
          ++sent;
          return RawReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}",
                          .close_after = false};
        }
        // The command is held still until the answer and the reset behind it have both arrived,
        // as they would have after some idle time: then it reads the answer and goes on.
        while (command.load() == 0) {
          std::this_thread::yield();
        }
        ::kill(command.load(), SIGSTOP);
        while (test::run_state(command.load()) != 'T') {
          std::this_thread::sleep_for(1ms);
        }
        const std::string apps = R"([{"metadata":{"id":"app_web"},"spec":{"name":"web"}}])";
        return RawReply{.bytes = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}",
                                             apps.size(), apps),
                        .reset = true};
      };
      // Held in an optional because the TLS and plain servers are built by different constructors,
      // chosen only inside the loop.
      std::optional<RawServer> server;
      auto env = test::base_env(home_.path());
      env["KELTO_API_TOKEN"] = "tok-1";
      if (tls) {
        server.emplace(ca.issue("IP:127.0.0.1"), script);
        env["SSL_CERT_FILE"] = ca.ca_file().string();
      } else {
        server.emplace(script);
      }
      env["KELTO_API"] = server->url();
      std::vector<std::string> argv = {KELTO_BIN, "--json", "--project", "demo", "-a", "web"};
      argv.insert(argv.end(), change.args.begin(), change.args.end());
      // Standard error goes to a file, because this child is waited on asynchronously.
      const auto err = home_.path() / "err";
      test::Child run({.argv = argv, .env = env, .err = err});
      ASSERT_TRUE(run.started());
      // Publishing the pid releases the script's spin, so the first answer can only be sent after
      // this store.
      command = run.pid();
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      // The command is resumed only after the server reports the reset hang-up, or after 30 s at
      // most.
      while (server->hang_ups() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      run.signal(SIGCONT);
      const auto ended = run.wait_for(30s);
      ASSERT_TRUE(ended);
      EXPECT_EQ(ended->status, 0) << test::read_file(err);
      // One copy of the change and two connections: the reset connection that carried the first
      // answer, then a fresh one for the change alone.
      EXPECT_EQ(sent.load(), 1);
      EXPECT_EQ(server->connections(), 2);
    }
  }
}

// A registry resets its kept connection while a site's layer is being sent to it: the failure says
// so, in the words any cut connection has, never by a library's number.
TEST_F(Transport, ABlobUploadCutByAResetSaysSo) {
  // A static site whose files are read from `public`, so the random file below becomes a layer
  // uploaded to the registry.
  test::write_file(home_.path() / "app.toml",
                   "app = \"site\"\nkind = \"static\"\n\n[static]\ndir = \"public\"\n");
  std::mt19937_64 noise(7); // bytes that do not compress: the layer is as large as the file
  // 4 << 20 is 4 MiB, filled from a generator with a fixed seed so every run uploads the same
  // bytes.
  std::string large(4 << 20, '\0');
  for (char& c : large) {
    c = static_cast<char>(noise());
  }
  test::write_file(home_.path() / "public" / "noise.bin", large);
  const test::TestCa ca;
  std::atomic<int> uploads{0};
  // The first callback answers whole requests. A HEAD gets 404, so the blob counts as absent, and
  // anything else gets 202 with an upload location, on a connection kept open. The second callback
  // is given only a request head. For the PUT to that location it answers with a reset and counts
  // the attempt; `nullopt` leaves every other request to the first callback.
  RawServer registry(
      ca.issue("IP:127.0.0.1"),
      [](const std::string& head, const std::string&) {
        const auto reply = [](std::string bytes) {
          return RawReply{.bytes = std::move(bytes), .close_after = false};
        };
        if (head.starts_with("HEAD ")) {
          return reply("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        }
        return reply("HTTP/1.1 202 Accepted\r\nLocation: /v2/demo/site/blobs/uploads/u1\r\n"
                     "Content-Length: 0\r\n\r\n");
      },
      [&](const std::string& head) -> std::optional<RawReply> {
        if (!head.starts_with("PUT /v2/demo/site/blobs/uploads/u1")) {
          return std::nullopt;
        }
        ++uploads;
        return RawReply{.reset = true};
      });
  JsonValue seed = test::base_seed();
  // The simulator hands out this registry's address and token, so the deploy pushes its layer to
  // the TLS server above.
  seed["registry"] = {{"domain", fmt::format("127.0.0.1:{}", registry.port())}, {"token", "reg-1"}};
  const test::SimProcess sim(seed);
  const RunResult run = kelto(home_, {"--json", "--project", "demo", "app", "deploy", "--detach"},
                              {{"KELTO_API", sim.base_url()},
                               {"KELTO_API_TOKEN", test::k_test_token},
                               {"SSL_CERT_FILE", ca.ca_file().string()}});
  // This failure exits with 1. The message states the cause in words and says the PUT was not sent
  // again.
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(
      test::last_json_line(run.err).value("/error/message"_json_pointer, ""),
      fmt::format("blob upload: the connection to 127.0.0.1 port {} was cut: connection reset "
                  "by peer; the PUT may have reached the server and was not sent again",
                  registry.port()));
  // One upload attempt, and no POST to the simulator, shows that the deploy stopped at the failed
  // upload.
  EXPECT_EQ(uploads.load(), 1);
  EXPECT_TRUE(test::sent_requests(sim, "POST").empty()) << "nothing may be deployed";
}

// The answer to a change is lost after the change went out on a connection of its own: the
// command fails saying that the change may have been made, and does not make it again.
TEST_F(Transport, AChangeWhoseAnswerIsLostMayHaveReachedTheServer) {
  const JsonValue seed = test::base_seed(R"({
    "apps": [{"id": "app_web", "project": "demo", "spec": {"name": "web", "image": "img:1"},
              "status": {"phase": "Running"}}]
  })");
  const std::string target = "/v1/projects/demo/apps/app_web";
  const struct {
    const char* name;
    const char* fault; // how the connection ends before an answer
    const char* cause;
  } cases[] = {
      {"hang-up", "drop", "closed the connection without answering"},
      {"reset", "reset", "was cut: connection reset by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::SimProcess sim(seed);
    // A dying connection that was reused is a case of its own; every GET's connection closes.
    sim.add_fault(
        {{"method", "GET"}, {"path", "."}, {"headers", {{"Connection", "close"}}}, {"count", 0}});
    sim.add_fault({{"method", "PATCH"}, {"path", "^" + target + "$"}, {c.fault, true}});
    const RunResult run = kelto(
        home_, {"--json", "--project", "demo", "-a", "web", "app", "scale", "--replicas", "2"},
        {{"KELTO_API", sim.base_url()}});
    EXPECT_EQ(run.status, 8) << run.out << run.err;
    EXPECT_EQ(test::sent_requests(sim, "PATCH", target).size(), 1U);
    const std::string message =
        test::last_json_line(run.err)["error"]["message"].get<std::string>();
    // Only the start, the cause and the ending are checked, because the part naming the host and
    // port differs between the two causes.
    EXPECT_TRUE(message.starts_with("request failed: ")) << message;
    EXPECT_NE(message.find(c.cause), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with("; the PATCH may have reached the server and was not sent again"))
        << message;
  }
}

// The same for a change that waits out its time-out; one that never left says only why.
TEST_F(Transport, AChangeThatTimesOutMayHaveReachedTheServerOneNeverSentDoesNot) {
  const test::SimProcess sim(test::base_seed());
  // The PATCH is answered only after 1500 ms, far beyond the client's 200 ms time-out set below.
  sim.add_fault({{"method", "PATCH"}, {"path", "^/v1/x$"}, {"delay_ms", 1500}, {"status", 200}});
  const struct {
    const char* name;
    std::string base_url;
    const char* cause;
    bool may_have_reached;
  } cases[] = {
      {"no answer in time", sim.base_url(), "no complete answer from 127.0.0.1 port", true},
      {"connection refused", fmt::format("http://127.0.0.1:{}", test::refused_port()),
       ": connection refused", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ApiClient api{
        .base_url = c.base_url, .token = "t", .timeout = 200ms, .roots = test::compiled_in_roots()};
    // `ASSERT_FALSE` must come before `error()` is read. In the refused case nothing was ever
    // sent, so its message must not say that the change may have reached the server.
    const auto got = api_patch(api, "/v1/x", JsonValue{{"a", 1}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::network);
    const std::string& message = got.error().message;
    EXPECT_TRUE(message.starts_with("request failed: ")) << message;
    EXPECT_NE(message.find(c.cause), std::string::npos) << message;
    EXPECT_EQ(message.find("may have reached the server") != std::string::npos, c.may_have_reached)
        << message;
  }
  // Only the first case targets the simulator; a single PATCH there shows the timed-out change was
  // not sent again.
  EXPECT_EQ(test::sent_requests(sim, "PATCH", "/v1/x").size(), 1U);
}

// Answers that break at each point of their way, for a command that only reads (app list) and
// one that changes something (app destroy). None may pass for an answer; the change is sent once
// and its failure says that the server may have acted on it.
TEST_F(Transport, ABrokenAnswerIsNeverReadAsOne) {
  // 1 GiB, declared as the length in the last shape and sent as filler bytes after its head.
  constexpr std::size_t k_huge = std::size_t{1} << 30;
  // Every shape but the last fails with exit status 8 and "request failed: ". The answer that is
  // too large exits with 1 and a "bad response" message instead. `filler` is the number of extra
  // bytes the server streams after `reply`.
  const struct {
    const char* name;
    std::string reply;
    int want_status;
    const char* want_prefix;
    std::size_t filler = 0;
  } shapes[] = {
      {"status line only", "HTTP/1.1 200 OK\r\n", 8, "request failed: "},
      {"cut inside a header", "HTTP/1.1 200 OK\r\nContent-Ty", 8, "request failed: "},
      {"204 cut after a header", "HTTP/1.1 204 No Content\r\nX: y", 8, "request failed: "},
      {"cut after 100 Continue", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 8,
       "request failed: "},
      {"body short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n[]", 8,
       "request failed: "},
      {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 8,
       "request failed: "},
      {"chunked body cut off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n",
       8, "request failed: "},
      {"transfer coding that cannot be decoded",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\n[]\r\n0\r\n\r\n", 8,
       "request failed: the answer from 127.0.0.1 port "},
      {"header line over the bound",
       "HTTP/1.1 200 OK\r\nX-Big: " + std::string(150'000, 'a') + "\r\nContent-Length: 2\r\n\r\n[]",
       8, "request failed: a reply header is larger than 100 KB"},
      {"two different lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 40\r\nContent-Length: 2\r\n\r\n[]", 8,
       "request failed: the answer gives two different lengths (Content-Length 40 and 2)"},
      {"answer over the size bound",
       fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", k_huge), 1,
       "bad response: answer larger than 64 MiB", k_huge},
  };
  // The method names which request gets the broken answer. For app list it is the list GET itself;
  // for app destroy it is the DELETE, after an intact lookup.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string method; // of the request whose answer breaks
  } commands[] = {
      {"app list", {"--json", "--project", "demo", "app", "list"}, "GET"},
      {"app destroy",
       {"--json", "--project", "demo", "-a", "web", "app", "destroy", "--yes"},
       "DELETE"},
  };
  for (const auto& command : commands) {
    for (const auto& shape : shapes) {
      SCOPED_TRACE(std::string(command.name) + " / " + shape.name);
      std::atomic<int> broken{0};
      // Requests with the broken method get the shape as written. Every other request gets a
      // one-app list on a connection kept open, so the destroy command can find "web" before
      // sending its DELETE.
      RawServer server([&](const std::string& head, const std::string&) {
        if (head.starts_with(command.method + " ")) {
          ++broken;
          return RawReply{.bytes = shape.reply, .filler_bytes = shape.filler};
        }
        const std::string apps = R"([{"metadata":{"id":"app_web"},"spec":{"name":"web"}}])";
        return RawReply{.bytes = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}",
                                             apps.size(), apps),
                        .close_after = false};
      });
      const RunResult run = kelto(home_, command.args, {{"KELTO_API", server.url()}});
      EXPECT_EQ(run.status, shape.want_status) << run.out << run.err;
      // Standard output must hold no JSON line at all, so no broken answer was ever reported as
      // data.
      EXPECT_TRUE(test::last_json_line(run.out).is_null()) << run.out;
      const std::string message =
          test::last_json_line(run.err).value("/error/message"_json_pointer, "");
      EXPECT_TRUE(message.starts_with(shape.want_prefix)) << message;
      // Each cause is known: none is left to a library's number.
      EXPECT_EQ(message.find("(error "), std::string::npos) << message;
      // Only the DELETE may end with the "may have reached" note; the read-only command must never
      // carry it.
      const bool noticed =
          message.ends_with("; the DELETE may have reached the server and was not sent again");
      EXPECT_EQ(noticed, command.method == "DELETE") << message;
      if (command.method == "DELETE") {
        // The DELETE is broken in every shape and still sent only once.
        EXPECT_EQ(broken.load(), 1);
      }
    }
  }
}

// An answer in each transfer coding the HTTP library decodes is read as the answer it encodes,
// in every build.
TEST_F(Transport, ACompressedAnswerIsReadInEveryBuild) {
  using namespace std::string_literals;
  // `[{"metadata":{"id":"app_web"},"spec":{"name":"web"}}]`, compressed.
  const struct {
    const char* coding;
    std::string bytes;
  } codings[] = {
      {"gzip",
       "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x8b\xae\x56\xca\x4d\x2d\x49\x4c\x49\x2c\x49\x54"
       "\xb2\xaa\x56\xca\x4c\x51\xb2\x52\x4a\x2c\x28\x88\x2f\x4f\x4d\x52\xaa\xd5\x51\x2a\x2e\x48"
       "\x4d\x06\x89\xe7\x25\xe6\xa6\x02\x65\xc0\xa2\xb5\xb1\x00\xc5\x8b\x72\xba\x35\x00\x00\x00"s},
      {"deflate",
       "\x78\x9c\x8b\xae\x56\xca\x4d\x2d\x49\x4c\x49\x2c\x49\x54\xb2\xaa\x56\xca\x4c\x51\xb2\x52"
       "\x4a\x2c\x28\x88\x2f\x4f\x4d\x52\xaa\xd5\x51\x2a\x2e\x48\x4d\x06\x89\xe7\x25\xe6\xa6\x02"
       "\x65\xc0\xa2\xb5\xb1\x00\xe3\xa6\x11\xc3"s},
      {"br",
       "\x1b\x34\x00\xf8\x8d\xd3\x15\xf3\x23\x84\x75\x0f\xca\x6d\xa9\x5f\xad\x06\x79\xdd\x07\x83"
       "\x32\x50\x30\xac\x75\xfa\xba\x58\x26\x0e\x92\x8c\x14\x25\xd8\x8a\xed\xa7\xd0\x81\x62\x05"
       "\x50\x66\xff\x1e\x34\x6e\x7a\xa2\x38\xda\x06\x75"s},
  };
  // Each coding is sent chunked, with the coding named before "chunked" and the chunk size written
  // in hexadecimal as chunked encoding requires.
  for (const auto& c : codings) {
    SCOPED_TRACE(c.coding);
    RawServer server([&](const std::string&, const std::string&) {
      return RawReply{.bytes = fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: {}, chunked\r\n"
                                           "\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                                           c.coding, c.bytes.size(), c.bytes)};
    });
    const RunResult run =
        kelto(home_, {"--json", "--project", "demo", "app", "list"}, {{"KELTO_API", server.url()}});
    // Exit status 0 and the name "web" in the first listed app show that the compressed body was
    // decoded and parsed.
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(test::last_json_line(run.out).value("/data/0/spec/name"_json_pointer, ""), "web")
        << run.out;
  }
}

// A second, unrequested answer arrives on a kept connection after the first poll of a deploy's
// wait: the next poll must read the server's answer to it, not the stray one. Through a TLS
// terminator, a stray in the same write as a long answer is taken off the socket with the
// answer's last bytes and waits decrypted inside the TLS library, where the socket shows nothing.
TEST_F(Transport, AStrayAnswerOnAKeptConnectionIsNeverTheNextOnesAnswer) {
  // A deploy of image "img:1" for app "web" in project "demo", which the server below answers and
  // then polls.
  test::write_file(home_.path() / "app.toml", "app = \"web\"\nproject = \"demo\"\n[deploy]\n"
                                              "image = \"img:1\"\n[http]\nport = 8080\n");
  const auto answer = [](const JsonValue& body) {
    const std::string text = body.dump();
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", text.size(), text);
  };
  // Builds an app status in which `phase` doubles as the message, with `url` left empty except in
  // the stray answer.
  const auto app = [](const char* phase, const char* url) {
    return JsonValue{{"metadata", {{"id", "app_web"}}},
                     {"status", {{"phase", phase}, {"url", url}, {"message", phase}}}};
  };
  JsonValue padded = app("Deploying", "");
  // 20,000 bytes of padding make the first poll's answer span more than one TLS record, so the
  // stray that follows it in the same write arrives with its last bytes.
  padded["padding"] = std::string(20'000, 'x'); // longer than one TLS record
  const test::TestCa ca;
  const struct {
    const char* name;
    bool tls;
  } ways[] = {{"plain, the stray after a pause", false},
              {"TLS, the stray in the same write as a padded answer", true}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    std::atomic<int> polls{0};
    // The POST starts the deploy at version 3 on a kept connection. The first poll answers
    // "Deploying" followed by the stray, and the second poll answers "Failed". If the stray were
    // read as the second poll's answer, the deploy would see "Running" with the stray URL.
    RawServer server([&](const std::string& head, const std::string&) {
      if (head.starts_with("POST ")) {
        return RawReply{.bytes = answer({{"metadata", {{"id", "app_web"}}},
                                         {"status", {{"currentVersion", 3}}}}),
                        .close_after = false};
      }
      const std::string stray = answer(app("Running", "https://stray.example"));
      if (++polls == 1) {
        return way.tls ? RawReply{.bytes = answer(padded) + stray, .close_after = false}
                       : RawReply{.bytes = answer(app("Deploying", "")),
                                  .pause = 5ms,
                                  .stray = stray,
                                  .close_after = false};
      }
      return RawReply{.bytes = answer(app("Failed", "")), .close_after = false};
    });
    std::optional<test::TlsTerminator> terminator;
    std::map<std::string, std::string> env = {{"KELTO_API", server.url()}};
    if (way.tls) {
      // The terminator forwards decrypted traffic to the plain server. The environment is replaced
      // as a whole so that `KELTO_API` points at the terminator.
      terminator.emplace(ca.issue("IP:127.0.0.1"), server.port());
      env = {{"KELTO_API", terminator->url()}, {"SSL_CERT_FILE", ca.ca_file().string()}};
    }
    const RunResult run = kelto(home_, {"--json", "app", "deploy", "--timeout", "60s"}, env);
    // 6 is the exit status the test expects once the second poll reports "Failed".
    EXPECT_EQ(run.status, 6) << run.out << run.err;
    EXPECT_EQ(run.out.find("stray.example"), std::string::npos) << run.out;
    // Exactly two polls reach the server, so the second one was answered by the server and not by
    // the stray.
    EXPECT_EQ(polls.load(), 2);
    // The connection holding the stray answer was given up for a fresh one.
    EXPECT_EQ(server.connections(), 2);
  }
}

// The server answers a large deploy before reading its body, then hangs up: the answer is lost
// with the connection, and the deploy may have been made.
TEST_F(Transport, ADeployAnsweredBeforeItsBodyWasReadMayHaveReachedTheServer) {
  // A 4 MiB value in `[env]` makes the deploy's request body large enough to fill the socket
  // buffers before the server reads any of it.
  test::write_file(home_.path() / "app.toml",
                   "app = \"web\"\nproject = \"demo\"\n[deploy]\nimage = \"img:1\"\n[http]\n"
                   "port = 8080\n[env]\nBIG = \"" +
                       std::string(4 << 20, 'x') + "\"\n");
  std::atomic<int> posts{0};
  // The first callback is never used: the head callback answers the POST before its body is read.
  // It answers with the default settings, which close the connection after the reply.
  RawServer server([](const std::string&, const std::string&) { return RawReply{}; },
                   [&](const std::string& head) -> std::optional<RawReply> {
                     ++posts;
                     // By now the request has filled every buffer on its way: the server's
                     // close can no longer reset the connection, whose writes simply stall.
                     std::this_thread::sleep_for(300ms);
                     EXPECT_TRUE(head.starts_with("POST ")) << head;
                     const std::string body = R"({"metadata":{"id":"app_web"}})";
                     return RawReply{
                         .bytes = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}",
                                              body.size(), body)};
                   });
  const RunResult run =
      kelto(home_, {"--json", "app", "deploy", "--detach"}, {{"KELTO_API", server.url()}});
  EXPECT_EQ(run.status, 8) << run.out << run.err;
  const std::string message =
      test::last_json_line(run.err).value("/error/message"_json_pointer, "");
  EXPECT_TRUE(message.starts_with("request failed: ")) << message;
  // The message must say the server answered and closed before the request was sent in full, and
  // that the POST was not sent again.
  EXPECT_EQ(message, fmt::format("request failed: 127.0.0.1 port {} answered and closed the "
                                 "connection before the request was sent in full; the POST may "
                                 "have reached the server and was not sent again",
                                 server.port()));
  // One POST head reached the server, so the deploy was not sent a second time.
  EXPECT_EQ(posts.load(), 1);
}

// Two servers on different ports: the redirecting one and a stranger that must receive nothing
// it should not.
class Redirects : public Transport {
protected:
  // The stranger answers every GET with "[7]" and every POST with a token, so any request that
  // wrongly reaches it would both be counted and return visible data.
  void SetUp() override {
    Transport::SetUp();
    // Replaces the stranger's logger with an empty one.
    stranger_.server().set_logger({});
    stranger_.server().Get(".*", [](const auto&, auto& res) { res.set_content("[7]", "a/b"); });
    stranger_.server().Post(
        ".*", [](const auto&, auto& res) { res.set_content(R"({"token":"stolen"})", "a/b"); });
    stranger_.start();
  }

  test::ScriptedServer stranger_;
};

TEST_F(Redirects, NoBodyTravelsToAnotherOriginAndNoCredentialsEither) {
  test::ScriptedServer origin;
  const std::string elsewhere = stranger_.url() + "/v1/elsewhere";
  // Every redirect status gets the same GET, POST and PATCH routes, all pointing to the stranger
  // at another port, which is another origin.
  for (const int status : {301, 302, 307, 308}) {
    origin.server().Get(fmt::format("/v1/away/{}", status),
                        [=](const auto&, auto& res) { res.set_redirect(elsewhere, status); });
    origin.server().Post(fmt::format("/v1/away/{}", status),
                         [=](const auto&, auto& res) { res.set_redirect(elsewhere, status); });
    origin.server().Patch(fmt::format("/v1/away/{}", status),
                          [=](const auto&, auto& res) { res.set_redirect(elsewhere, status); });
  }
  // This redirect stays on the same origin and keeps the POST's body for `/v1/echo`, which sends
  // the body back unchanged.
  origin.server().Post("/v1/here",
                       [](const auto&, auto& res) { res.set_redirect("/v1/echo", 307); });
  origin.server().Post("/v1/echo",
                       [](const auto& req, auto& res) { res.set_content(req.body, "a/b"); });
  origin.start();
  const ApiClient api{
      .base_url = origin.url(), .token = "secret-token", .roots = test::compiled_in_roots()};
  const JsonValue body = {{"env", {{"KEY", "value"}}}};

  // A body may follow a redirect only within its origin.
  EXPECT_EQ(api_post(api, "/v1/here", body).value(), body);

  // `refused` marks the redirects that keep a body while going to the other origin; those must
  // fail without reaching the stranger.
  const struct {
    const char* name;
    const char* method;
    int status;
    bool refused;
  } cases[] = {
      {"GET 301", "GET", 301, false},
      {"POST 302 turns into a bodiless GET", "POST", 302, false},
      {"POST 307 keeps its body", "POST", 307, true},
      {"PATCH 308 keeps its body", "PATCH", 308, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = stranger_.requests().size();
    const std::string path = fmt::format("/v1/away/{}", c.status);
    // The call is picked by the case's method; only GET is sent without a body.
    const auto got = std::string_view(c.method) == "GET"    ? api_get(api, path)
                     : std::string_view(c.method) == "POST" ? api_post(api, path, body)
                                                            : api_patch(api, path, body);
    const auto requests = stranger_.requests();
    // A refused redirect fails as `network`, names the URL it refused, and leaves the stranger's
    // request count unchanged.
    if (c.refused) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, ErrorKind::network);
      EXPECT_NE(got.error().message.find(elsewhere), std::string::npos) << got.error().message;
      EXPECT_EQ(requests.size(), before);
    } else {
      // A followed redirect reaches the stranger exactly once, as a GET without a body and without
      // the Authorization header, so the token stays with its origin.
      ASSERT_TRUE(got) << got.error().message;
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_EQ(requests.back().method, "GET");
      EXPECT_EQ(requests.back().body, "");
      EXPECT_FALSE(requests.back().has_header("Authorization"));
    }
  }
}

TEST_F(Redirects, ARefreshRedirectedElsewhereSendsAndSavesNothing) {
  test::ScriptedServer origin;
  // The refresh endpoint sends a 307, which would keep the refresh POST's body, to the stranger's
  // copy of the same path.
  origin.server().Post("/v1/auth/cli/refresh", [&](const auto&, auto& res) {
    res.set_redirect(stranger_.url() + "/v1/auth/cli/refresh", 307);
  });
  origin.start();
  ASSERT_TRUE(save_credentials({origin.url(), "me", "old", "refresh-secret"}));
  // A snapshot of the saved credentials, so the test can show they are byte for byte unchanged
  // afterwards.
  const std::string before = test::read_file(home_.path() / ".config/kelto/credentials.json");
  // Building a client from the saved session must fail as an auth error, with nothing sent to the
  // stranger and nothing rewritten on disk.
  const auto api = api_client_new(std::nullopt, env_var, test::compiled_in_roots(), 0);
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().kind, ErrorKind::auth);
  EXPECT_TRUE(stranger_.requests().empty());
  EXPECT_EQ(test::read_file(home_.path() / ".config/kelto/credentials.json"), before);
}

// The origin is HTTPS and the stranger plain HTTP. The redirect must be refused with a message
// naming the target, and the stranger must see no request.
TEST_F(Redirects, NeverFromHttpsToHttp) {
  const test::TestCa ca;
  test::TlsServer origin(ca.issue("IP:127.0.0.1"));
  const std::string target = stranger_.url() + "/v1/orgs";
  origin.server().Get("/v1/orgs", [&](const auto&, auto& res) { res.set_redirect(target, 301); });
  origin.start();
  const RunResult run =
      kelto(home_, {"--json", "projects", "list"},
            {{"KELTO_API", origin.url()}, {"SSL_CERT_FILE", ca.ca_file().string()}});
  EXPECT_EQ(run.status, 8) << run.out << run.err;
  EXPECT_NE(run.err.find("refused redirect from https to " + target), std::string::npos) << run.err;
  EXPECT_TRUE(stranger_.requests().empty());
}

TEST_F(Transport, HeaderValuesThatWouldBreakTheLineAreNeverSent) {
  test::ScriptedServer server;
  server.server().Get(".*", [](const auto&, auto& res) { res.set_content("[]", "a/b"); });
  server.start();
  // The third token is built with an explicit length of 19 ("abc", the NUL, then the 15 characters
  // of "X-Injected: yes"). Built from the literal alone, it would stop at the NUL and be just
  // "abc".
  for (const std::string& token :
       {std::string("abc\r\nX-Injected: yes"), std::string("abc\nX-Injected: yes"),
        std::string("abc\0X-Injected: yes", 19)}) {
    const ApiClient api{
        .base_url = server.url(), .token = token, .roots = test::compiled_in_roots()};
    const auto got = api_get(api, "/v1/orgs");
    ASSERT_FALSE(got);
    // An unusable token fails as an auth error, and the message never echoes the part that would
    // have become a header.
    EXPECT_EQ(got.error().kind, ErrorKind::auth);
    EXPECT_EQ(got.error().message.find("Injected"), std::string::npos);
  }
  // Through the program, from the environment.
  const RunResult run =
      kelto(home_, {"projects", "list"},
            {{"KELTO_API", server.url()}, {"KELTO_API_TOKEN", "abc\r\nX-Injected: yes"}});
  // From the environment the same token makes the program exit with 3, again without printing the
  // injected text.
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_EQ(run.err.find("Injected"), std::string::npos) << run.err;

  // Any other header: refused before it leaves, its value unshown.
  const auto plain = http_send({.url = server.url() + "/v1/orgs",
                                .headers = {{"X-Note", "a\r\nX-Injected: yes"}},
                                .roots = test::compiled_in_roots()});
  ASSERT_FALSE(plain);
  // Any other header fails as a general failure rather than an auth error.
  EXPECT_EQ(plain.error().kind, ErrorKind::failure);
  EXPECT_EQ(plain.error().text.find("Injected"), std::string::npos);
  // No request reaches the server in any of the cases above, so every bad value was refused before
  // anything was sent.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Transport, AnswersAreCappedWithoutReadingTheRest) {
  constexpr std::size_t k_huge = std::size_t{1} << 30;
  const struct {
    const char* name;
    std::string head;
  } cases[] = {
      {"declared length", fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", k_huge)},
      {"until the connection closes", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](const std::string&, const std::string&) {
      return RawReply{.bytes = c.head, .filler_bytes = k_huge};
    });
    const auto got = api_get(
        {.base_url = server.url(), .token = "t", .roots = test::compiled_in_roots()}, "/v1/logs");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::failure);
    EXPECT_EQ(got.error().message, "bad response: answer larger than 64 MiB");
    // Less than a quarter of the 1 GiB (256 MiB) was written before the client gave up, so the cap
    // stopped the client from reading rather than checking the size after reading everything.
    EXPECT_LT(server.filler_written(), k_huge / 4);
  }

  // A HEAD answer declares the length of a body it does not send: no cap applies.
  RawServer head([&](const std::string&, const std::string&) {
    // The answer declares 1 GiB and sends no body, which a HEAD answer may do.
    return RawReply{.bytes = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", k_huge)};
  });
  const auto headers = http_send(
      {.method = "HEAD", .url = head.url() + "/v2/blob", .roots = test::compiled_in_roots()});
  ASSERT_TRUE(headers) << headers.error().text;
  EXPECT_EQ(headers->status, 200);
}

TEST_F(Transport, ASuccessWhoseBodyIsCutShortIsANetworkFailure) {
  // Each reply is cut short or malformed after its status line. The last one sends part of its
  // body and then pauses for 1000 ms, past the client's 500 ms time-out.
  const struct {
    const char* name;
    std::string reply;
    std::chrono::milliseconds pause;
  } cases[] = {
      {"short of its length", "Content-Length: 100\r\n\r\n[1,2]", 0ms},
      {"bad chunk", "Transfer-Encoding: chunked\r\n\r\n2\r\n[1\r\nzz\r\n", 0ms},
      {"chunked body cut off", "Transfer-Encoding: chunked\r\n\r\n2\r\n[1\r\n", 0ms},
      {"trickles past the time-out", "Content-Length: 10\r\n\r\n[1,", 1000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same broken body is tried with a success status and with an error status.
    for (const int status : {200, 404}) {
      RawServer server([&](const std::string&, const std::string&) {
        return RawReply{.bytes = fmt::format("HTTP/1.1 {} X\r\n{}", status, c.reply),
                        .pause = c.pause};
      });
      const ApiClient api{.base_url = server.url(),
                          .token = "t",
                          .timeout = 500ms,
                          .roots = test::compiled_in_roots()};
      const auto got = api_get(api, "/v1/orgs");
      ASSERT_FALSE(got);
      // A broken success is a network failure. A 404 is reported by its status alone, and "Not
      // Found" appears even though the status line says "X", so the text comes from the code and
      // not from the server's reason phrase.
      if (status == 200) {
        EXPECT_EQ(got.error().kind, ErrorKind::network);
        EXPECT_TRUE(got.error().message.starts_with("request failed: ")) << got.error().message;
      } else {
        EXPECT_EQ(got.error().message, "HTTP 404 Not Found");
      }
      // The logs call keeps the same split: `network` for the broken 200 and `not_found` for the
      // 404.
      const auto page = logs_get(api, "/v1/logs");
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error().kind, status == 200 ? ErrorKind::network : ErrorKind::not_found);
    }
  }
}

TEST_F(Transport, MessagesSayWhatWentWrongWithoutSecrets) {
  RawServer big_header([](const std::string&, const std::string&) {
    // A 150,000-byte header is past the 100 KB bound on a single reply header.
    return RawReply{.bytes = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(150'000, 'a') +
                             "\r\nContent-Length: 2\r\n\r\n[]"};
  });
  const auto got = api_get(
      {.base_url = big_header.url(), .token = "t", .roots = test::compiled_in_roots()}, "/v1/orgs");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::network);
  EXPECT_EQ(got.error().message, "request failed: a reply header is larger than 100 KB");

  // The proxy URL carries a user and password but cannot be parsed because of its unclosed
  // bracket. The failure must not show the password.
  const RunResult run =
      kelto(home_, {"projects", "list"},
            {{"KELTO_API", "http://127.0.0.1:9"}, {"http_proxy", "http://user:s3cret@[::1"}});
  EXPECT_EQ(run.status, 8) << run.err;
  EXPECT_EQ(run.err.find("s3cret"), std::string::npos) << run.err;

  // An option the library refuses is named, never silently dropped.
  const auto refused = http_send({.url = big_header.url(),
                                  .max_body = std::numeric_limits<std::size_t>::max(),
                                  .roots = test::compiled_in_roots()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::failure);
  EXPECT_NE(refused.error().text.find("CURLOPT_MAXFILESIZE_LARGE"), std::string::npos)
      << refused.error().text;
}

} // namespace
} // namespace kelto
