// App custom domains through the real binary against the simulator: the list's display rules,
// exact host matching, and the requests each verb sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "sim_fixture.hpp"

namespace kelto::test {
namespace {

// Domains with odd fields: d2 has `isDefault` as a string and its certificate as an object, d3 has
// a mixed-case host and a null certificate, and the fourth has a numeric id. The app `api` has no
// domains at all.
JsonValue seed() {
  return base_seed(R"({
    "apps": [{"id": "app_web", "project": "demo", "spec": {"name": "web", "image": "img:1"}},
             {"id": "app_api", "project": "demo", "spec": {"name": "api", "image": "img:1"}}],
    "domains": [
      {"project": "demo", "app": "app_web", "id": "d1", "hostname": "web.demo.localhost",
       "isDefault": true, "dnsState": "Verified", "certificate": "issued"},
      {"project": "demo", "app": "app_web", "id": "d2", "hostname": "shop.example.com",
       "isDefault": "true", "certificate": {"state": "issued"}},
      {"project": "demo", "app": "app_web", "id": "d3", "hostname": "Api.Example.com",
       "dnsState": "Pending", "certificate": null},
      {"project": "demo", "app": "app_web", "id": 5, "hostname": "num.example.com",
       "dnsState": "Verified", "certificate": ""}]
  })");
}

// The domain collection of app_web, which every request below is checked against.
const std::string k_domains = "/v1/projects/demo/apps/app_web/domains";

class AppDomains : public SimFixture {
protected:
  AppDomains() : SimFixture(seed()) {}

  // The manifest names app web in project demo, so commands without `-a` work on web.
  void SetUp() override {
    user.write("app.toml", "app = \"web\"\nproject = \"demo\"\n[deploy]\nimage = \"img:1\"\n");
  }
};

TEST_F(AppDomains, ListShowsHostDnsAndCertificateState) {
  // Only d1's boolean `isDefault` earns "(default)"; d2's string "true" does not. A missing
  // `dnsState` shows as "?". The CERT column shows "requested" for the string certificates and
  // "none" for the object and null ones.
  const std::string want = "Domains for web\n"
                           "HOST                           DNS        CERT\n"
                           "web.demo.localhost (default)   Verified   requested\n"
                           "shop.example.com               ?          none\n"
                           "Api.Example.com                Pending    none\n"
                           "num.example.com                Verified   requested\n";
  // The bare `app domains` and `app domains list` must print the same thing.
  for (const auto& args :
       {std::vector<std::string>{"app", "domains"}, {"app", "domains", "list"}}) {
    const RunResult run = kelto(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, want);
  }
  const RunResult json = kelto({"--json", "app", "domains"});
  const JsonValue envelope = parse_json(json.out).value_or(JsonValue());
  EXPECT_EQ(envelope["command"], "app.domains.list");
  ASSERT_EQ(envelope["data"].size(), 4U);
  // The JSON data carries each domain exactly as the API sent it, without the display rules
  // applied to the human table.
  EXPECT_EQ(envelope["data"][1], JsonValue::parse(R"({"id": "d2", "hostname": "shop.example.com",
                                                      "isDefault": "true",
                                                      "certificate": {"state": "issued"}})"));

  // An app with no domains gets a hint pointing at `add` instead of an empty table.
  const RunResult empty = kelto({"-a", "api", "app", "domains"});
  EXPECT_EQ(empty.out, "Domains for api\nNo custom domains. Try `kelto app domains add <host>`.\n");
}

TEST_F(AppDomains, AddRegistersTheHostAndTellsHowToPointDns) {
  const RunResult run = kelto({"app", "domains", "add", "new.example.com"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "✓ Added new.example.com.\n"
            "  Point an A record for new.example.com at your project's ingress VIP (the "
            "load balancer's front-end), then `kelto app domains check new.example.com`.\n");
  // Exactly one POST is sent, and its body holds only the hostname under `spec`.
  EXPECT_EQ(sent(sim, "POST", k_domains), std::vector<JsonValue>{JsonValue::parse(
                                              R"({"spec": {"hostname": "new.example.com"}})")});

  const RunResult json = kelto({"--json", "app", "domains", "add", "two.example.com"});
  EXPECT_EQ(json.status, 0) << json.err;
  const auto envelope = parse_json(json.out);
  ASSERT_TRUE(envelope) << json.out;
  EXPECT_EQ((*envelope)["data"]["hostname"], "two.example.com");
  // The new domain comes back from the simulator with DNS still pending.
  EXPECT_EQ((*envelope)["data"]["dnsState"], "Pending");

  // Checking the domain just added shows that pending state, and "none" for a certificate it does
  // not have yet.
  EXPECT_EQ(kelto({"app", "domains", "check", "two.example.com"}).out,
            "two.example.com: dns=Pending cert=none\n");
}

TEST_F(AppDomains, CheckAndRemoveMatchTheHostExactly) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // The cases run in order against one simulator. Host matching is case-sensitive, and the
  // "(default)" suffix is not part of the host. The domain with a numeric id can be checked but
  // not removed. Api.Example.com is removed once and then no longer found.
  const std::vector<Case> cases = {
      {{"check", "web.demo.localhost"}, 0, "web.demo.localhost: dns=Verified cert=requested\n", ""},
      {{"check", "shop.example.com"}, 0, "shop.example.com: dns=? cert=none\n", ""},
      {{"check", "api.example.com"}, 4, "", "error: domain 'api.example.com' not found\n"},
      {{"check", "web.demo.localhost (default)"},
       4,
       "",
       "error: domain 'web.demo.localhost (default)' not found\n"},
      {{"remove", "num.example.com"}, 4, "", "error: domain 'num.example.com' not found\n"},
      {{"remove", "missing.example.com"}, 4, "", "error: domain 'missing.example.com' not found\n"},
      {{"remove", "Api.Example.com"}, 0, "✓ Removed Api.Example.com.\n", ""},
      {{"remove", "Api.Example.com"}, 4, "", "error: domain 'Api.Example.com' not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> args = {"app", "domains"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = kelto(args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
  // Across all the cases only the removal of d3 sent a DELETE; not-found hosts send none.
  EXPECT_EQ(sent_requests(sim, "DELETE").size(), 1U);
  EXPECT_EQ(sent(sim, "DELETE", k_domains + "/d3").size(), 1U);

  // Check finds the domain with the numeric id and reports it exactly as the API sent it.
  const RunResult check = kelto({"--json", "app", "domains", "check", "num.example.com"});
  EXPECT_EQ(parse_json(check.out).value_or(JsonValue())["data"],
            JsonValue::parse(R"({"id": 5, "hostname": "num.example.com", "dnsState": "Verified",
                                 "certificate": ""})"));
  const RunResult removed = kelto({"--json", "app", "domains", "remove", "shop.example.com"});
  // The JSON removal reports the hostname it removed.
  EXPECT_EQ(removed.out, "{\"command\":\"app.domains.remove\",\"data\":{\"removed\":"
                         "\"shop.example.com\"},\"ok\":true}\n");
}

TEST_F(AppDomains, AnAppThatDoesNotExistIsNotFound) {
  // The lookup of the unknown app fails with status 4 before any domain is posted.
  const RunResult run = kelto({"-a", "gone", "app", "domains", "add", "x.example.com"});
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(run.err, "error: app 'gone' not found in project demo\n");
  EXPECT_EQ(sent_requests(sim, "POST").size(), 0U);
}

} // namespace
} // namespace kelto::test
