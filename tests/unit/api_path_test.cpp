/*
 * Checks that api_path puts each value into its {} as one percent-encoded path segment, and that
 * with_query builds a query string.
 */
#include <gtest/gtest.h>

#include "platform/api_path.hpp"

namespace kelto {
namespace {

// Unreserved characters stay as they are. '/', '?', '=', '#', space and each UTF-8 byte are
// encoded. A value that is exactly "." or ".." is fully encoded as %2E, while dots inside longer
// values stay. The last case shows a number is formatted as digits.
TEST(ApiPath, EveryValueIsOneSegment) {
  const struct {
    const char* value;
    const char* want;
  } cases[] = {
      {"demo", "/v1/projects/demo/apps"},
      {"a-b_c.d~e", "/v1/projects/a-b_c.d~e/apps"},
      {"demo?x=1", "/v1/projects/demo%3Fx%3D1/apps"},
      {"my project", "/v1/projects/my%20project/apps"},
      {"demo/apps/../..", "/v1/projects/demo%2Fapps%2F..%2F../apps"},
      {"..", "/v1/projects/%2E%2E/apps"},
      {".", "/v1/projects/%2E/apps"},
      {"#frag", "/v1/projects/%23frag/apps"},
      {"é", "/v1/projects/%C3%A9/apps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(api_path("/v1/projects/{}/apps", std::string(c.value)), c.want);
  }
  EXPECT_EQ(api_path("/v1/projects/{}/apps/{}/runs", "p", std::string("a/b")),
            "/v1/projects/p/apps/a%2Fb/runs");
  EXPECT_EQ(api_path("/v1/vms/{}/x", 42), "/v1/vms/42/x");
}

// Absent values are dropped, and the rest keep their order; values are encoded, so '&' and '='
// cannot start a new pair. An empty result adds no '?'.
TEST(ApiPath, QueryKeepsOrderAndSkipsAbsentValues) {
  EXPECT_EQ(with_query("/v1/logs", {}), "/v1/logs");
  EXPECT_EQ(with_query("/v1/logs", {{"since", std::nullopt}}), "/v1/logs");
  EXPECT_EQ(with_query("/v1/logs", {{"q", "a b&c=d"}, {"cursor", std::nullopt}, {"limit", "5"}}),
            "/v1/logs?q=a%20b%26c%3Dd&limit=5");
}

} // namespace
} // namespace kelto
