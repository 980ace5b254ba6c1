// Many commands sharing one saved session at once: each refreshes it, and the file they leave is
// one whole, private credentials file; a logout meanwhile stays.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/credentials.hpp"
#include "scripted_server.hpp"
#include "session.hpp"

namespace kelto::test {
namespace {

class PlatformClient : public testing::Test {
protected:
  std::filesystem::path credentials_file() const {
    return user_.home() / ".config" / "kelto" / "credentials.json";
  }

  Session user_;
  ScriptedServer server_;
};

TEST_F(PlatformClient, ConcurrentCommandsRefreshingOneSessionLeaveOneValidPrivateFile) {
  constexpr int k_processes = 8;
  std::mutex mutex;
  std::condition_variable all_arrived;
  int arrived = 0;
  std::atomic<int> issued = 0;
  // Hold every refresh until all commands asked, so their saves overlap as much as possible.
  server_.server().Post("/v1/auth/cli/refresh", [&](const auto&, auto& res) {
    {
      std::unique_lock lock(mutex);
      ++arrived;
      all_arrived.notify_all();
      all_arrived.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= k_processes; });
    }
    res.set_content(fmt::format(R"({{"token":"fresh-{}"}})", issued++), "application/json");
  });
  server_.server().Get("/v1/orgs", [](const auto&, auto& res) { res.set_content("[]", "a/b"); });
  server_.server().new_task_queue = [] { return new httplib::ThreadPool(k_processes + 2); };
  server_.start();
  // The saved session belongs to the session's home, not to this test process.
  const std::int64_t now = static_cast<std::int64_t>(unix_now());
  write_file(credentials_file(),
             credentials_json({server_.url(), "me", token_expiring_at(now + 60), "r"}));

  std::vector<std::thread> commands;
  std::vector<RunResult> results(k_processes);
  for (int i = 0; i < k_processes; ++i) {
    commands.emplace_back([&, i] { results[i] = user_.run({"projects", "list"}); });
  }
  for (auto& command : commands) {
    command.join();
  }
  for (const auto& result : results) {
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Projects\n");
  }
  EXPECT_EQ(issued.load(), k_processes);
  const auto saved = parse_credentials(read_file(credentials_file()));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->session_token.starts_with("fresh-"));
  EXPECT_EQ(saved->refresh_token, "r");
  EXPECT_EQ(file_mode(credentials_file()), 0600U);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(credentials_file().parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(PlatformClient, ALogoutWhileARefreshRunsIsNotUndoneByIt) {
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false;
  bool answer = false;
  int status = 200;
  server_.server().Post("/v1/auth/cli/refresh", [&](const auto&, auto& res) {
    std::unique_lock lock(mutex);
    asked = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return answer; });
    res.status = status;
    if (status == 200) {
      res.set_content(R"({"token":"fresh-token"})", "application/json");
    }
  });
  server_.server().Post("/v1/auth/cli/logout", [](const auto&, auto& res) { res.status = 204; });
  server_.start();
  struct Case {
    const char* name;
    int refresh_status;
    int helper_status;
    std::string out;
  };
  const Case cases[] = {
      {"the refresh succeeds", 200, 0,
       R"({"Secret":"fresh-token","ServerURL":"r","Username":"_token"})"
       "\n"},
      {"the refresh is refused", 401, 3, ""},
  };
  const TempDir streams;
  write_file(streams.path() / "in", "r\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      const std::lock_guard lock(mutex);
      asked = answer = false;
      status = c.refresh_status;
    }
    const std::int64_t now = static_cast<std::int64_t>(unix_now());
    write_file(credentials_file(),
               credentials_json({server_.url(), "me", token_expiring_at(now + 60), "r"}));
    Child helper({.argv = {KELTO_BIN, "credential-helper", "get"},
                  .env = user_.env,
                  .in = streams.path() / "in",
                  .out = streams.path() / "out",
                  .err = streams.path() / "err"});
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return asked; }));
    }
    const RunResult logout = user_.run({"auth", "logout"});
    EXPECT_EQ(logout.status, 0) << logout.err;
    {
      const std::lock_guard lock(mutex);
      answer = true;
      changed.notify_all();
    }
    const auto ended = helper.wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status, c.helper_status) << read_file(streams.path() / "err");
    EXPECT_EQ(read_file(streams.path() / "out"), c.out);
    // Nothing of the session is on disk, not even a temporary file.
    EXPECT_TRUE(std::filesystem::is_empty(credentials_file().parent_path()));
  }
}

} // namespace
} // namespace kelto::test
