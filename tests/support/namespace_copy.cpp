/*
 * Reruns the current googletest test in a child of this binary started under unshare(1), once a
 * probe with /bin/true has shown that the flags work here. The child carries the marker variable
 * in its environment, so there the function answers true at once. Outside it, the child's outcome
 * is turned into a skip or an expectation, and the answer is false.
 */
#include "namespace_copy.hpp"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "process.hpp"

extern char** environ;

namespace kelto::test {
namespace {

constexpr const char* k_marker = "KELTO_TEST_NAMESPACE_COPY";

std::map<std::string, std::string> this_environment() {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::size_t equals = text.find('=');
    // An entry is split at its first '=', and one without '=' maps to an empty value.
    env[text.substr(0, equals)] = equals == std::string::npos ? "" : text.substr(equals + 1);
  }
  return env;
}

std::string without_final_newlines(const std::string& text) {
  // For text made only of newlines, npos + 1 wraps to 0 and the result is empty.
  return text.substr(0, text.find_last_not_of('\n') + 1);
}

} // namespace

bool runs_in_namespace_copy(const std::vector<std::string>& flags, std::string_view need) {
  if (std::getenv(k_marker) != nullptr) {
    return true;
  }
  std::vector<std::string> argv = {"/usr/bin/unshare"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  std::map<std::string, std::string> env = this_environment();
  std::vector<std::string> probe = argv;
  probe.push_back("/bin/true");
  const RunResult made = run_process({.argv = probe, .env = env});
  if (made.status != 0) {
    const std::string why =
        fmt::format("this machine cannot run `unshare {}` for {}: {}", fmt::join(flags, " "), need,
                    without_final_newlines(made.err));
    // GTEST_SKIP returns from the function it is written in, so the lambda holds it and this
    // function can still return false.
    [&] { GTEST_SKIP() << why; }();
    return false;
  }
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  argv.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  // The filter names only this test, so the copy runs it alone.
  argv.push_back(std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name());
  env[k_marker] = "1";
  // Short of ctest's own limit, so that a copy that hangs still has its output shown.
  const RunResult run =
      run_process({.argv = argv, .env = env, .timeout = std::chrono::seconds(100)});
  const std::string output = run.out + run.err;
  // A copy whose test skipped still exits 0, so its "[  SKIPPED ]" output is what makes it a skip
  // here.
  if (run.status == 0 && output.find("[  SKIPPED ]") != std::string::npos) {
    [&] { GTEST_SKIP() << "skipped in its namespaces:\n" << output; }();
    return false;
  }
  EXPECT_EQ(run.status, 0) << "in its namespaces (unshare "
                           << fmt::format("{}", fmt::join(flags, " ")) << "):\n"
                           << output;
  // The answer is false even when the copy passed, because the body has already run there.
  return false;
}

} // namespace kelto::test
