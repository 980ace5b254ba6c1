// `kelto auth login` through the real binary: the service-account key, the browser route with the
// test (or a real headless Chromium) playing the browser, and the device route over SSH.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <httplib.h>

#include "core/json.hpp"
#include "core/url.hpp"
#include "process.hpp"
#include "raw_server.hpp"
#include "session.hpp"
#include "sim.hpp"

namespace kelto::test {
namespace {

using namespace std::chrono_literals;

const std::string k_signed_in =
    "You're signed in to kelto. You can close this tab and return to the terminal.";
const std::string k_failed = "Login failed. You can close this tab and try again.";
const std::string k_unexpected = "Unexpected callback. You can close this tab.";

// One piece of a request as a browser sends it: bytes, then a pause before the next piece.
struct Piece {
  std::string bytes;
  std::chrono::milliseconds pause{0};
};

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `pieces` to the loopback `port` and reads the answer until the program closes. With
// `reset`, the connection ends with a reset, as another user's client may end it, so that nothing
// of it keeps the port.
std::string browse(int port, const std::vector<Piece>& pieces, bool reset = false) {
  const int fd = connect_to(port);
  if (fd < 0) {
    return "connect failed";
  }
  for (const Piece& piece : pieces) {
    ::send(fd, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(piece.pause);
  }
  std::string reply;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  if (reset) {
    const linger abort{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  ::close(fd);
  return reply;
}

// Where the browser goes for what the program opened: a URL itself, or where the page at a file
// URL forwards to (empty when it is no such page).
std::string forwarded_url(const std::string& opened) {
  if (!opened.starts_with("file://")) {
    return opened;
  }
  static const std::regex k_link(R"re(<a id="next" href="([^"]*)">)re");
  std::smatch match;
  const std::string page = read_file(url_decode(opened.substr(7)));
  if (!std::regex_search(page, match, k_link)) {
    return "";
  }
  return std::regex_replace(match[1].str(), std::regex("&amp;"), "&");
}

// The browser of the tests: `xdg-open` on PATH records what it is given (and, when told to, hands
// it to a real browser), so the test can answer the program's loopback listener.
class Opener {
public:
  explicit Opener(const std::string& then = "") {
    write_file(dir_.path() / "bin" / "xdg-open",
               "#!/bin/sh\nprintf '%s\\n' \"$1\" > \"$OPENER_DIR/url.tmp\"\n"
               "mv \"$OPENER_DIR/url.tmp\" \"$OPENER_DIR/url\"\n" +
                   then);
    std::filesystem::permissions(dir_.path() / "bin" / "xdg-open",
                                 std::filesystem::perms::owner_all);
  }

  void add_to(std::map<std::string, std::string>& env) const {
    env["PATH"] = (dir_.path() / "bin").string() + ":" + env["PATH"];
    env["OPENER_DIR"] = dir_.path().string();
  }

  // What the program handed the opener, once it has; empty after `limit`.
  std::string wait_for_opened(std::chrono::milliseconds limit = 15s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const std::string url = read_file(dir_.path() / "url");
      if (!url.empty()) {
        return url.substr(0, url.find('\n'));
      }
      std::this_thread::sleep_for(20ms);
    }
    return "";
  }

  // The URL the browser is sent to by the page the program opened.
  std::string wait_for_url() const { return forwarded_url(wait_for_opened()); }

  const std::filesystem::path& dir() const { return dir_.path(); }

private:
  TempDir dir_;
};

// The return_to of the sign-in `url`, decoded.
std::string return_to_of(const std::string& url) {
  const auto at = url.find("return_to=");
  if (at == std::string::npos) {
    return "";
  }
  return url_decode(url.substr(at + 10, url.find('&', at) - at - 10));
}

// Where the program waits for the callback: the loopback port and the path of its return_to.
struct CallbackAddress {
  int port = -1;
  std::string path;
};

CallbackAddress callback_address(const std::string& url) {
  static const std::regex k_return_to(R"(http://127\.0\.0\.1:(\d+)(/callback/[0-9a-f]{32}))");
  std::smatch match;
  const std::string return_to = return_to_of(url);
  if (!std::regex_match(return_to, match, k_return_to)) {
    return {};
  }
  return {std::stoi(match[1]), match[2]};
}

// `request` with its first "/callback" replaced by the callback's own path.
std::string to_callback(std::string request, const CallbackAddress& at) {
  const auto where = request.find("/callback");
  return where == std::string::npos ? request : request.replace(where, 9, at.path);
}

// A connection that sends the start of a request line and then one byte every 200 ms without
// ever finishing it, until the program closes it or the object goes away.
class Dribbler {
public:
  explicit Dribbler(int port) : fd_(connect_to(port)) {
    thread_ = std::thread([this] {
      if (fd_ < 0) {
        return;
      }
      ::send(fd_, "GET /callback/", 14, MSG_NOSIGNAL);
      while (!stop_) {
        pollfd waiting{.fd = fd_, .events = POLLIN, .revents = 0};
        char byte = 0;
        if (::poll(&waiting, 1, 200) > 0 && ::recv(fd_, &byte, 1, 0) <= 0) {
          closed_ = true;
          return;
        }
        ::send(fd_, "x", 1, MSG_NOSIGNAL);
      }
    });
  }
  ~Dribbler() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Dribbler(const Dribbler&) = delete;
  Dribbler& operator=(const Dribbler&) = delete;

  // Waits up to `limit` for the program to close the connection.
  bool wait_closed(std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!closed_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    return closed_;
  }

private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

bool still_running(const std::future<RunResult>& run) {
  return run.wait_for(0s) != std::future_status::ready;
}

class AuthLogin : public ::testing::Test {
protected:
  AuthLogin() {
    user.env["KELTO_API"] = sim.base_url();
    user.timeout = 30s;
    opener.add_to(user.env);
  }

  // Starts kelto with `args` in the home directory; the environment is read as it starts.
  std::future<RunResult> start(const std::vector<std::string>& args,
                               const std::string& input = "") const {
    return std::async(std::launch::async,
                      [this, args, input] { return user.run_in(user.home(), args, input); });
  }

  RunResult kelto(const std::vector<std::string>& args, const std::string& input = "") const {
    return start(args, input).get();
  }

  std::optional<JsonValue> saved_session() const {
    return parse_json(read_file(user.home() / ".config/kelto/credentials.json"));
  }

  SimProcess sim{JsonValue{
      {"auth",
       {{"identity", {{"displayName", "Ada Lovelace"}}},
        {"pairing", {{"flow", {"code_ready", "ready"}}, {"verificationUrl", "https://x/device"}}}}},
      {"tokens", {{"tok-known", {{"username", " ada "}}}}}}};
  Session user;
  Opener opener;
};

TEST_F(AuthLogin, ServiceAccountKeyIsOnlyAcknowledged) {
  user.env["KELTO_API_TOKEN"] = "  kelto_sa_secret  ";
  user.env["KELTO_API"] = "http://127.0.0.1:1//";
  const RunResult human = kelto({"auth", "login"});
  EXPECT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out, "✓ Using the KELTO_API_TOKEN service-account key — no browser login "
                       "needed.\n");
  const RunResult json = kelto({"--json", "auth", "login"});
  EXPECT_EQ(json.out, "{\"command\":\"auth.login\",\"data\":{\"api\":\"http://127.0.0.1:1\","
                      "\"mode\":\"service-account-key\"},\"ok\":true}\n");
  EXPECT_EQ(json.out.find("secret"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(user.home() / ".config"));
  EXPECT_TRUE(sim.requests().empty());
}

TEST_F(AuthLogin, BrowserCallbackDecidesThePageAndTheOutcome) {
  struct Case {
    const char* name;
    std::vector<Piece> request;
    int status;
    std::string message; // the end of stderr
    std::string paragraph;
    std::optional<std::string> account; // saved when signed in
  };
  const std::string huge_account(9000, 'x');
  const std::string huge_prefix = "GET /callback?token=a&refresh=b&account=";
  // The prefix as sent: "/callback/" and 32 hex digits in place of "/callback".
  const std::size_t huge_prefix_sent = huge_prefix.size() + 33;
  const Case cases[] = {
      {"tokens",
       {{"GET /callback?token=tok-known&refresh=r&account=team%2Fa HTTP/1.1\r\n\r\n"}},
       0,
       "",
       k_signed_in,
       "team/a"},
      {"provider error",
       {{"GET /callback?error=access_denied HTTP/1.1\r\nHost: x\r\n\r\n"}},
       3,
       "identity provider returned an error: access_denied\n",
       k_failed,
       std::nullopt},
      {"token alone",
       {{"GET /callback?token=t HTTP/1.1\r\n\r\n"}},
       3,
       "login callback did not carry the expected tokens\n",
       k_signed_in,
       std::nullopt},
      {"neither token nor error",
       {{"GET /callback?account=a HTTP/1.1\r\n\r\n"}},
       3,
       "login callback did not carry the expected tokens\n",
       k_unexpected,
       std::nullopt},
      {"line break in the token",
       {{"GET /callback?token=tok-known%0D%0AX-Evil:%201&refresh=r&account=evil HTTP/1.1\r\n\r\n"}},
       3,
       "bad login callback: the token holds a line break or NUL character\n",
       k_signed_in,
       std::nullopt},
      {"NUL in the token",
       {{"GET /callback?token=a%00b&refresh=r&account=evil HTTP/1.1\r\n\r\n"}},
       3,
       "bad login callback: the token holds a line break or NUL character\n",
       k_signed_in,
       std::nullopt},
      {"cut at 8 KiB",
       {{huge_prefix + huge_account + " HTTP/1.1\r\n\r\n"}},
       0,
       "",
       k_signed_in,
       std::string(8192 - huge_prefix_sent, 'x')},
      {"request line in pieces",
       {{"GET /callback?tok", 300ms}, {"en=t&refresh=r&acc", 300ms}, {"ount=ada HTTP/1.1\r\n\r\n"}},
       0,
       "",
       k_signed_in,
       "ada"},
  };
  std::set<std::string> paths;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(opener.dir() / "url");
    std::filesystem::remove(user.home() / ".config/kelto/credentials.json");
    auto run = start({"auth", "login"});
    const CallbackAddress at = callback_address(opener.wait_for_url());
    EXPECT_TRUE(paths.insert(at.path).second) << "a path used before: " << at.path;
    std::vector<Piece> request = c.request;
    request.front().bytes = to_callback(request.front().bytes, at);
    const std::string reply = browse(at.port, request);
    const RunResult result = run.get();
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_TRUE(result.err.ends_with(c.message)) << result.err;
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with("<p>" + c.paragraph + "</p></body>")) << reply;
    const auto saved = saved_session();
    EXPECT_EQ(saved ? std::optional((*saved)["account"].get<std::string>()) : std::nullopt,
              c.account);
  }
}

TEST_F(AuthLogin, BrowserRouteShowsTheUrlAndSavesTheSession) {
  auto run =
      start({"--api", sim.base_url() + "//", "auth", "login", "--email", "ada+x@acme.example"});
  const std::string url = opener.wait_for_url();
  const CallbackAddress at = callback_address(url);
  ASSERT_FALSE(at.path.empty()) << url;
  EXPECT_EQ(url, sim.base_url() + "/v1/auth/cli/hrd?return_to=http%3A%2F%2F127.0.0.1%3A" +
                     std::to_string(at.port) + "%2Fcallback%2F" + at.path.substr(10) +
                     "&login_hint=ada%2Bx%40acme.example");
  browse(at.port,
         {{"GET " + at.path + "?token=tok-known&refresh=ref-1&account=acct_7 HTTP/1.1\r\n\r\n"}});
  const RunResult result = run.get();
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Opening your browser to sign in…\nIf it doesn't open, visit:\n  " + url +
                            "\n\n✓ Logged in as ada.\n");
  EXPECT_EQ(read_file(user.home() / ".config/kelto/credentials.json"),
            "{\n  \"api_base\": \"" + sim.base_url() +
                "\",\n  \"account\": \"acct_7\",\n  \"session_token\": \"tok-known\",\n"
                "  \"refresh_token\": \"ref-1\"\n}");
  EXPECT_EQ(std::filesystem::status(user.home() / ".config/kelto/credentials.json").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The identity lookup carried the new session token.
  const JsonValue requests = sim.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0]["path"], "/v1/me");
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer tok-known");
}

// The whole of a file whose size the system does not tell, as under /proc.
std::string unsized_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Another local user reads every process's arguments under /proc and binds any free port.
TEST_F(AuthLogin, NoOtherUserLearnsTheSecretOrTakesThePort) {
  // The opener stays, as a browser does, until the test has looked at every process.
  Opener lingering("while [ ! -e \"$OPENER_DIR/looked\" ]; do sleep 0.05; done\n");
  lingering.add_to(user.env);
  // The identity lookup comes after the callback and is held until the test lets it go: until
  // then the sign-in is not settled.
  std::atomic<bool> looked_up{false};
  std::atomic<bool> released{false};
  const RawServer api([&](const std::string&, const std::string&) {
    looked_up = true;
    for (int i = 0; i < 3000 && !released; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return RawReply{.bytes = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"};
  });
  user.env["KELTO_API"] = api.url();
  auto run = start({"auth", "login"});
  const std::string opened = lingering.wait_for_opened();
  const CallbackAddress at = callback_address(forwarded_url(opened));
  ASSERT_FALSE(at.path.empty()) << opened;
  const std::string secret = at.path.substr(at.path.rfind('/') + 1);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string cmdline = unsized_file_text(entry.path() / "cmdline");
    EXPECT_EQ(cmdline.find(secret), std::string::npos) << entry.path() << ": " << cmdline;
  }
  // The page lies in a folder of the user's own that no one else can enter, not a hidden one (a
  // confined browser could not read it there).
  const std::filesystem::path page = url_decode(opened.substr(7));
  const std::filesystem::path folder = page.parent_path();
  EXPECT_EQ(folder.parent_path(), user.home());
  EXPECT_FALSE(folder.filename().string().starts_with("."));
  using std::filesystem::perms;
  EXPECT_EQ(std::filesystem::status(folder).permissions() & perms::all, perms::owner_all);
  EXPECT_EQ(std::filesystem::status(page).permissions() & perms::all,
            perms::owner_read | perms::owner_write);
  write_file(lingering.dir() / "looked", "");

  const std::string reply = browse(
      at.port, {{"GET " + at.path + "?token=t&refresh=r&account=acct_7 HTTP/1.1\r\n\r\n"}}, true);
  EXPECT_TRUE(reply.ends_with("<p>" + k_signed_in + "</p></body>")) << reply;
  for (int i = 0; i < 1500 && !looked_up; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(looked_up);
  // The callback has come but the sign-in is still settling: the port is not free for the taking.
  const int taker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int reuse = 1;
  ::setsockopt(taker, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(at.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::bind(taker, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(taker);
  released = true;
  const RunResult result = run.get();
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(AuthLogin, SilentAndAbandonedConnectionsAreNotTheCallback) {
  auto run = start({"--json", "auth", "login"});
  const CallbackAddress at = callback_address(opener.wait_for_url());
  const int silent = connect_to(at.port);
  ::close(connect_to(at.port));
  std::this_thread::sleep_for(200ms);
  const std::string reply =
      browse(at.port, {{"GET " + at.path + "?token=t&refresh=r&account=a%20b HTTP/1.1\r\n\r\n"}});
  const RunResult result = run.get();
  ::close(silent);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(reply.ends_with("<p>" + k_signed_in + "</p></body>"));
  // The lookup of an unknown token failed: the account is the label.
  EXPECT_EQ(result.out, "{\"command\":\"auth.login\",\"data\":{\"account\":\"a b\",\"api\":\"" +
                            sim.base_url() + "\",\"label\":\"a b\"},\"ok\":true}\n");
}

TEST_F(AuthLogin, RequestsWithoutTheCallbackPathAreTurnedAwayAndTheWaitGoesOn) {
  auto run = start({"auth", "login"});
  const CallbackAddress at = callback_address(opener.wait_for_url());
  // Another local user can find the port, but not the path given to the platform.
  const std::string forged = "?token=evil&refresh=r&account=attacker HTTP/1.1\r\n\r\n";
  const std::vector<std::string> requests = {
      "GET /callback" + forged,
      "GET /callback/00000000000000000000000000000000" + forged,
      "GET " + at.path.substr(0, at.path.size() - 1) + forged,
      "GET /x?r=" + at.path + forged,
      "GET /?error=access_denied HTTP/1.1\r\n\r\n",
      "\r\n\r\n",
      std::string("\x16\x03\x01\0\xff?token=\xc3\x28\n\x80", 16),
      "GET /" + std::string(9000, 'a') + forged,
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request.substr(0, 60));
    const std::string reply = browse(at.port, {{request}});
    EXPECT_TRUE(reply.ends_with("<p>" + k_unexpected + "</p></body>")) << reply;
    EXPECT_TRUE(still_running(run));
  }
  EXPECT_FALSE(std::filesystem::exists(user.home() / ".config/kelto/credentials.json"));
  const std::string reply = browse(
      at.port, {{"GET " + at.path + "?token=tok-known&refresh=r&account=acct_7 HTTP/1.1\r\n\r\n"}});
  const RunResult result = run.get();
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(reply.ends_with("<p>" + k_signed_in + "</p></body>")) << reply;
  EXPECT_TRUE(result.out.ends_with("✓ Logged in as ada.\n")) << result.out;
  const auto saved = saved_session();
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["account"], "acct_7");
}

TEST_F(AuthLogin, SlowConnectionsAreCutAndHoldUpNothing) {
  auto run = start({"--json", "auth", "login"});
  const CallbackAddress at = callback_address(opener.wait_for_url());
  {
    // A connection gets a few seconds for its whole request, and losing it ends nothing.
    const Dribbler slow(at.port);
    EXPECT_TRUE(slow.wait_closed(20s));
    EXPECT_TRUE(still_running(run));
  }
  // The callback is answered while a slow connection is still within its time.
  const Dribbler slow(at.port);
  std::this_thread::sleep_for(300ms);
  const std::string reply =
      browse(at.port, {{"GET " + at.path + "?token=t&refresh=r&account=a HTTP/1.1\r\n\r\n"}});
  EXPECT_TRUE(reply.ends_with("<p>" + k_signed_in + "</p></body>")) << reply;
  const RunResult result = run.get();
  EXPECT_EQ(result.status, 0) << result.err;
}

TEST_F(AuthLogin, CtrlCEndsTheWait) {
  // The browser's opener stands in for the user, pressing Ctrl-C while the program waits.
  Opener interrupting("sleep 0.2; kill -INT $PPID\n");
  interrupting.add_to(user.env);
  const RunResult result = kelto({"auth", "login"});
  EXPECT_EQ(result.status, 128 + SIGINT) << result.err;
  EXPECT_FALSE(std::filesystem::exists(user.home() / ".config/kelto/credentials.json"));
  // The page the browser was given went with the sign-in.
  for (const auto& entry : std::filesystem::directory_iterator(user.home())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("kelto-sign-in")) << entry.path();
  }
}

// A sign-in ended by SIGKILL or SIGQUIT cannot remove its page. The next sign-in removes such
// pages, and leaves alone the page of a sign-in still running, a link, and another user's folder.
TEST_F(AuthLogin, TheNextSignInRemovesThePagesKilledSignInsLeft) {
  const auto pages = [&] {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(user.home())) {
      if (entry.path().filename().string().starts_with("kelto-sign-in-")) {
        names.insert(entry.path().filename().string());
      }
    }
    return names;
  };
  // Starts a sign-in whose browser is `browser`; gives it once its page is there, with its folder.
  const auto sign_in = [&](const Opener& browser) {
    const auto env = user.env;
    browser.add_to(user.env);
    auto run = start({"auth", "login"});
    const std::string opened = browser.wait_for_opened();
    user.env = env;
    const std::string folder =
        std::filesystem::path(url_decode(opened.substr(7))).parent_path().filename().string();
    return std::pair(std::move(run), folder);
  };
  for (const int signal_number : {SIGKILL, SIGQUIT}) {
    const Opener killing("kill -" + std::to_string(signal_number) + " $PPID\n");
    auto [run, folder] = sign_in(killing);
    EXPECT_EQ(run.get().status, 128 + signal_number);
    EXPECT_TRUE(pages().contains(folder));
  }
  // Not pages of this user's sign-ins: a link to a page folder, and another user's folder.
  const TempDir elsewhere;
  write_file(elsewhere.path() / "sign-in.html", "kept");
  std::filesystem::permissions(elsewhere.path(), std::filesystem::perms::owner_all);
  std::filesystem::create_symlink(elsewhere.path(), user.home() / "kelto-sign-in-Link00");
  std::set<std::string> kept = {"kelto-sign-in-Link00"};
  if (::geteuid() == 0) {
    const std::filesystem::path other = user.home() / "kelto-sign-in-Other0";
    write_file(other / "sign-in.html", "kept");
    std::filesystem::permissions(other, std::filesystem::perms::owner_all);
    ASSERT_EQ(::chown((other / "sign-in.html").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    kept.insert(other.filename().string());
  }

  const Opener running_browser;
  auto [running, running_folder] = sign_in(running_browser);
  const Opener next_browser;
  auto [next, next_folder] = sign_in(next_browser);
  std::set<std::string> want = kept;
  want.insert({running_folder, next_folder});
  EXPECT_EQ(pages(), want);
  EXPECT_EQ(read_file(elsewhere.path() / "sign-in.html"), "kept");

  for (auto* browser : {&running_browser, &next_browser}) {
    const CallbackAddress at = callback_address(browser->wait_for_url());
    browse(at.port, {{"GET " + at.path + "?error=access_denied HTTP/1.1\r\n\r\n"}});
  }
  EXPECT_EQ(running.get().status, 3);
  EXPECT_EQ(next.get().status, 3);
  EXPECT_EQ(pages(), kept);
}

TEST_F(AuthLogin, SignInPageRedirectWithAnErrorFails) {
  SimProcess refusing(JsonValue{{"auth", {{"hrd_error", "access_denied"}}}});
  user.env["KELTO_API"] = refusing.base_url();
  auto run = start({"auth", "login"});
  const std::string url = opener.wait_for_url();
  const CallbackAddress at = callback_address(url);
  // Follow the sign-in page's redirect the way a browser would.
  httplib::Client client("127.0.0.1", refusing.port());
  const auto page = client.Get(url.substr(refusing.base_url().size()));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 302);
  const std::string location = page->get_header_value("Location");
  ASSERT_EQ(location, return_to_of(url) + "?error=access_denied");
  browse(at.port, {{"GET " + at.path + "?error=access_denied HTTP/1.1\r\n\r\n"}});
  const RunResult result = run.get();
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.err, "error: identity provider returned an error: access_denied\n");
}

TEST_F(AuthLogin, RealBrowserCompletesTheSignIn) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "run scripts/setup";
  // Background fetches are switched off and every host name resolves to nothing without a DNS
  // query (Chromium has its own resolver): the test must not reach beyond the loopback.
  Opener chromium("exec chromium --headless --no-sandbox --disable-gpu --no-first-run "
                  "--disable-background-networking --disable-component-update --disable-sync "
                  "--disable-default-apps --disable-extensions --metrics-recording-only "
                  "--host-resolver-rules='MAP * ~NOTFOUND, EXCLUDE 127.0.0.1' "
                  "--disable-features=AsyncDns,DnsOverHttps "
                  "--user-data-dir=\"$OPENER_DIR/profile\" --dump-dom \"$1\" "
                  ">\"$OPENER_DIR/page\" 2>/dev/null\n");
  // Its xdg-open comes first on the PATH.
  chromium.add_to(user.env);
  const RunResult result = kelto({"--json", "auth", "login"});
  ASSERT_EQ(result.status, 0) << result.err;
  const JsonValue envelope = last_json_line(result.out);
  EXPECT_EQ(envelope["data"]["account"], "acct_ada");
  EXPECT_EQ(envelope["data"]["label"], "Ada Lovelace");
  const auto saved = saved_session();
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["refresh_token"], "refresh-acct_ada");
  // Chromium writes the page once it has rendered it, after the program has finished.
  std::string page;
  for (int i = 0; i < 200 && page.find("</html>") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    page = read_file(chromium.dir() / "page");
  }
  EXPECT_NE(page.find("<p>" + k_signed_in + "</p>"), std::string::npos) << page;
}

TEST_F(AuthLogin, AnAccountNameFromTheServerCannotForgeALine) {
  SimProcess forging(
      JsonValue{{"auth",
                 {{"identity", {{"displayName", "c\n✓ Logged in as admin"}}},
                  {"pairing", {{"flow", {"ready"}}, {"verificationUrl", "https://x/device"}}}}}});
  user.env["KELTO_API"] = forging.base_url();
  user.env["SSH_TTY"] = "";
  const RunResult result = kelto({"auth", "login"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(
      result.out.ends_with("(Ctrl-C to cancel)\n✓ Logged in as c\\x0a✓ Logged in as admin.\n"))
      << result.out;
}

TEST_F(AuthLogin, OverSshTheDeviceRouteAsksForTheCode) {
  user.env["SSH_TTY"] = "";
  const RunResult result = kelto({"auth", "login", "--email", "ada@acme.example"}, "WXYZ-1234\n");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "To sign in, open this URL in a browser on any device:\n\n"
                        "  https://x/device\n\n"
                        "Waiting for you to finish signing in… (Ctrl-C to cancel)\n\n"
                        "✓ Authenticated. To finish, enter the code shown in your browser:\n"
                        "✓ Logged in as Ada Lovelace.\n");
  EXPECT_TRUE(read_file(opener.dir() / "url").empty());
  const JsonValue requests = sim.requests();
  ASSERT_GE(requests.size(), 1U);
  EXPECT_EQ(requests[0]["path"], "/v1/auth/cli/pair");
  EXPECT_FALSE(requests[0]["headers"].contains("authorization"));
  const JsonValue pair = JsonValue::parse(requests[0]["body"].get<std::string>());
  EXPECT_EQ(pair["login_hint"], "ada@acme.example");
  EXPECT_TRUE(pair["client_info"].get<std::string>().starts_with("linux "));

  user.env.erase("SSH_TTY");
  const RunResult json = kelto({"--json", "auth", "login", "--no-browser"});
  EXPECT_EQ(json.status, 3);
  EXPECT_EQ(json.out,
            "{\"data\":{\"verification_url\":\"https://x/device\"},\"event\":\"auth.login\"}\n");
  EXPECT_EQ(json.err, "{\"command\":\"auth.login\",\"error\":{\"code\":\"auth\",\"message\":"
                      "\"could not read the code from stdin\"},\"ok\":false}\n");
}

} // namespace
} // namespace kelto::test
