#include <filesystem>

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "apps/deploy.hpp"
#include "support/mount_namespace.hpp"
#include "support/process.hpp"

namespace kelto {
namespace {

namespace fs = std::filesystem;

// Root passes every permission check through two capabilities; while this lives, the calling
// thread runs without them, so a permission binds it as it binds anyone else.
class WithoutPermissionOverride {
public:
  WithoutPermissionOverride() {
    EXPECT_EQ(::syscall(SYS_capget, &header_, saved_), 0);
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH));
    EXPECT_EQ(::syscall(SYS_capset, &header_, lowered), 0);
  }
  ~WithoutPermissionOverride() { ::syscall(SYS_capset, &header_, saved_); }
  WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
  WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;

private:
  __user_cap_header_struct header_{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct saved_[2]{};
};

Status init_here() {
  RunContext run({}, OutputContext{.command = "app.init"});
  return app_init(run, "shop", std::nullopt, std::nullopt, "web");
}

void expect_write_failure(const Status& got) {
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ErrorKind::failure);
  EXPECT_TRUE(got.error().message.starts_with("cannot write app.toml: ")) << got.error().message;
}

// A current directory that may not be searched hides whether app.toml exists: init must not claim
// that it does, and reports the failed write instead.
TEST(AppInit, UnsearchableDirectoryIsAWriteFailureNotAConflict) {
  const test::TempDir dir;
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_write);
  Status got;
  {
    const WithoutPermissionOverride as_anyone;
    got = init_here();
  }
  fs::permissions(dir.path(), fs::perms::owner_all);
  fs::current_path(previous);

  expect_write_failure(got);
}

// Where the look-up sees no app.toml but the file system refuses the write, the write's reason is
// the one reported.
TEST(AppInit, ReadOnlyDirectoryIsAWriteFailureNotAConflict) {
  if (!test::runs_as_root_for_mounts()) {
    return;
  }
  const test::TempDir dir;
  Status got;
  const std::string unavailable = test::in_private_mount_namespace([&] {
    test::bind_read_only(dir.path());
    // The namespace's thread has a working directory of its own.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    got = init_here();
  });
  if (!unavailable.empty()) {
    GTEST_SKIP() << "this machine cannot make a read-only mount for the test: " << unavailable;
  }
  expect_write_failure(got);
  EXPECT_EQ(got.error().message, "cannot write app.toml: Read-only file system");
}

} // namespace
} // namespace kelto
