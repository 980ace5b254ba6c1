// Many commands sharing one saved session at once: each refreshes it, and the file they leave is
// one whole, private credentials file.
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

} // namespace
} // namespace kelto::test
