/*
 * Runs the binary with no arguments and an empty temporary home, and checks it exits before timing
 * out.
 */
#include <gtest/gtest.h>

#include "process.hpp"

namespace kelto::test {
namespace {

TEST(Binary, Starts) {
  TempDir home;
  const RunResult run = run_process({.argv = {KELTO_BIN}, .env = base_env(home.path())});
  // Only a hang fails this test; any exit status passes.
  EXPECT_FALSE(run.timed_out);
}

} // namespace
} // namespace kelto::test
