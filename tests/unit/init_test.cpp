#include <filesystem>

#include <gtest/gtest.h>
#include <unistd.h>

#include "apps/deploy.hpp"
#include "support/process.hpp"

namespace kelto {
namespace {

// A current directory that may not be searched hides whether app.toml exists: init must not claim
// that it does, and reports the failed write instead.
TEST(AppInit, UnsearchableDirectoryIsAWriteFailureNotAConflict) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "permissions do not bind root";
  }
  namespace fs = std::filesystem;
  const test::TempDir dir;
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_write);
  RunContext run({}, OutputContext{.command = "app.init"});
  const Status got = app_init(run, "shop", std::nullopt, std::nullopt, "web");
  fs::permissions(dir.path(), fs::perms::owner_all);
  fs::current_path(previous);

  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ErrorKind::failure);
  EXPECT_TRUE(got.error().message.starts_with("cannot write app.toml: ")) << got.error().message;
}

} // namespace
} // namespace kelto
