// Text from outside (a flag, app.toml, an answer) names exactly one resource: each value is sent
// as one escaped path segment, whatever slashes, dots, spaces or query marks it holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim_fixture.hpp"

namespace kelto::test {
namespace {

JsonValue seed() {
  return base_seed(R"({
    "projects": [{"id": "demo?x=1", "spec": {"name": "query", "org": "org_acme"}},
                 {"id": "my project", "spec": {"name": "spaced", "org": "org_acme"}}],
    "apps": [
      {"id": "app_web", "project": "demo", "spec": {"name": "web"}},
      {"id": "app_q", "project": "demo?x=1", "spec": {"name": "in-query-project"}},
      {"id": "app_s", "project": "my project", "spec": {"name": "in-spaced-project"}},
      {"id": "x/../../../../v1/orgs", "project": "demo", "spec": {"name": "slashed"},
       "status": {"phase": "Running"}}]
  })");
}

std::vector<std::string> targets(const SimProcess& sim) {
  std::vector<std::string> seen;
  for (const JsonValue& request : sent_requests(sim)) {
    seen.push_back(request.value("path", ""));
  }
  return seen;
}

TEST(RequestPaths, AProjectFromOutsideIsOneEscapedSegment) {
  const struct {
    std::string project;
    std::string want_target;
    int want_status;
    std::string want_text; // on stdout for a success, on stderr for an error
  } cases[] = {
      {"demo?x=1", "/v1/projects/demo%3Fx%3D1/apps", 0, "in-query-project"},
      {"my project", "/v1/projects/my%20project/apps", 0, "in-spaced-project"},
      {"demo/apps/../..", "/v1/projects/demo%2Fapps%2F..%2F../apps", 4,
       "error: project 'demo/apps/../..' not found\n"},
      {"../../../admin", "/v1/projects/..%2F..%2F..%2Fadmin/apps", 4,
       "error: project '../../../admin' not found\n"},
      {"..", "/v1/projects/%2E%2E/apps", 4, "error: project '..' not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project);
    // The flag and an untrusted repository's app.toml are read the same way.
    for (const bool from_manifest : {false, true}) {
      const SimProcess sim(seed());
      Session user(sim);
      std::vector<std::string> args = {"app", "list"};
      if (from_manifest) {
        user.write("app.toml", "app = \"web\"\nproject = " + dump_compact(c.project) +
                                   "\n[deploy]\nimage = \"img:1\"\n");
      } else {
        args.insert(args.begin(), {"--project", c.project});
      }
      const RunResult run = user.run(args);
      EXPECT_EQ(run.status, c.want_status) << run.err;
      EXPECT_NE((c.want_status == 0 ? run.out : run.err).find(c.want_text), std::string::npos)
          << run.out << run.err;
      // The list is asked for once; every other request (the heading's project and organisation)
      // names the same project or its organisation.
      const std::vector<std::string> seen = targets(sim);
      EXPECT_EQ(std::count(seen.begin(), seen.end(), c.want_target), 1) << dump_compact(seen);
      const std::string project_path = c.want_target.substr(0, c.want_target.size() - 5);
      for (const std::string& target : seen) {
        EXPECT_TRUE(target == c.want_target || target == project_path ||
                    target == "/v1/orgs/org_acme")
            << target;
      }
    }
  }
}

TEST(RequestPaths, AnAppIdFromTheServerIsOneEscapedSegment) {
  const SimProcess sim(seed());
  const Session user(sim);
  const RunResult run = user.run({"--project", "demo", "-a", "slashed", "app", "status"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("app:      slashed\nphase:    Running\n"), std::string::npos) << run.out;
  EXPECT_EQ(targets(sim),
            (std::vector<std::string>{"/v1/projects/demo/apps",
                                      "/v1/projects/demo/apps/x%2F..%2F..%2F..%2F..%2Fv1%2Forgs"}));
}

} // namespace
} // namespace kelto::test
