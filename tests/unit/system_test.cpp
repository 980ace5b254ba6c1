/*
 * Checks that home_dir picks the home directory from environment variables in a fixed order,
 * setting each case's variables through ScopedEnv.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "core/system.hpp"
#include "process.hpp"
#include "scoped_env.hpp"

namespace kelto {
namespace {

using test::ScopedEnv;

TEST(HomeDir, SourcesInOrder) {
  using Env = std::map<std::string, std::optional<std::string>>;
  // A non-empty HOME wins, and an empty HOME or USERPROFILE is skipped. HOMEDRIVE and HOMEPATH are
  // then joined, so two empty parts still give an empty path, but a drive without a path gives no
  // result.
  const struct {
    const char* name;
    Env env;
    std::optional<std::string> want;
  } cases[] = {
      {"home", {{"HOME", "/h"}, {"USERPROFILE", "/u"}}, "/h"},
      {"empty home", {{"HOME", ""}, {"USERPROFILE", "/u"}}, "/u"},
      {"drive and path",
       {{"HOME", std::nullopt}, {"USERPROFILE", ""}, {"HOMEDRIVE", "C:"}, {"HOMEPATH", "\\me"}},
       "C:\\me"},
      {"empty drive and path",
       {{"HOME", std::nullopt}, {"USERPROFILE", std::nullopt}, {"HOMEDRIVE", ""}, {"HOMEPATH", ""}},
       ""},
      {"drive alone",
       {{"HOME", std::nullopt},
        {"USERPROFILE", std::nullopt},
        {"HOMEDRIVE", "C:"},
        {"HOMEPATH", std::nullopt}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every variable starts unset, so a case lists only what it sets and nothing leaks in from the
    // machine or an earlier case.
    Env env = {{"HOME", std::nullopt},
               {"USERPROFILE", std::nullopt},
               {"HOMEDRIVE", std::nullopt},
               {"HOMEPATH", std::nullopt}};
    for (const auto& [key, value] : c.env) {
      env[key] = value;
    }
    const ScopedEnv scoped(env);
    const auto got = home_dir();
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.want);
  }
}

} // namespace
} // namespace kelto
