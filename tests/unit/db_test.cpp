/*
 * Checks how db_order_body turns a DbCreate into the JSON order body and how parse_failover_state
 * reads an on/off word. The first test starts every case from the same name, offering and plan,
 * and each case sets only the shape options. It then compares the result with a spec that gets a
 * params member only when the case expects one. A second test pins the compact text of the largest
 * grace period, and the third checks which words are accepted and the usage error given for the
 * rest.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compute/db.hpp"

namespace kelto {
namespace {

TEST(DbOrderBody, SendsOnlyTheShapeThatWasAsked) {
  struct Case {
    std::string name;
    DbCreate create;
    JsonValue want_params; // null: no params member at all
  };
  // Builds the shared base value and lets each case's lambda change only the fields it tests, so
  // the rows differ only where the rule under test lies.
  const auto create = [](auto&& fill) {
    DbCreate value{.name = "cache", .offering = "valkey", .plan = "dev"};
    fill(value);
    return value;
  };
  const std::vector<Case> cases = {
      {"no shape options", create([](DbCreate&) {}), nullptr},
      {"replica with failover and grace",
       create([](DbCreate& c) {
         c.topology = "replica";
         c.persistence = "aof";
         c.auto_failover = true;
         // Zero is a real grace period: it is still sent as autoFailoverGraceSeconds 0, while the
         // last case shows an unset one sent not at all.
         c.failover_after = 0;
       }),
       {{"topology", "replica"},
        {"persistence", {{"mode", "aof"}}},
        {"autoFailover", true},
        {"autoFailoverGraceSeconds", 0}}},
      {"failover without replica is dropped",
       create([](DbCreate& c) {
         // Under the single topology both failover fields are dropped and only the topology is
         // sent.
         c.topology = "single";
         c.auto_failover = true;
         c.failover_after = 30;
       }),
       {{"topology", "single"}}},
      {"failover without a topology leaves no params",
       create([](DbCreate& c) { c.auto_failover = true; }), nullptr},
      {"grace without the failover flag is dropped",
       create([](DbCreate& c) {
         c.topology = "replica";
         c.failover_after = 10;
       }),
       {{"topology", "replica"}}},
      {"fsync alone",
       create([](DbCreate& c) { c.fsync = "always"; }),
       {{"persistence", {{"fsync", "always"}}}}},
      {"replica failover with no grace",
       create([](DbCreate& c) {
         c.topology = "replica";
         c.auto_failover = true;
       }),
       {{"topology", "replica"}, {"autoFailover", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The offering in the body comes from db_order_body's second argument ("off_kv"), not from the
    // DbCreate's "valkey". The expected body is rebuilt on each pass, so params from one case
    // cannot leak into the next.
    JsonValue want = {{"spec", {{"name", "cache"}, {"offering", "off_kv"}, {"plan", "dev"}}}};
    // A null want_params means the params member must be absent, not present and empty.
    if (!c.want_params.is_null()) {
      want["spec"]["params"] = c.want_params;
    }
    EXPECT_EQ(db_order_body(c.create, "off_kv"), want);
  }
}

TEST(DbOrderBody, TheGracePeriodIsAnUnsignedInteger) {
  const DbCreate create{.name = "kv",
                        .topology = "replica",
                        .auto_failover = true,
                        .failover_after = 18446744073709551615ULL};
  // The value is the largest uint64_t and must appear in full digits, neither negative nor in
  // floating form. The plan "dev" is not set here, so it comes from DbCreate's default. Keys come
  // out in sorted order.
  EXPECT_EQ(dump_compact(db_order_body(create, "")),
            R"({"spec":{"name":"kv","offering":"","params":{"autoFailover":true,)"
            R"("autoFailoverGraceSeconds":18446744073709551615,"topology":"replica"},)"
            R"("plan":"dev"}})");
}

TEST(FailoverState, AcceptsTheUsualWordsInAnyCase) {
  struct Case {
    std::string text;
    std::optional<bool> want; // none: a usage error
    std::string message;
  };
  const std::vector<Case> cases = {
      {"on", true, ""},
      {" ON\t", true, ""},
      {"Yes", true, ""},
      {"true", true, ""},
      {"ENABLE", true, ""},
      {"enabled", true, ""},
      {"off", false, ""},
      {"No", false, ""},
      {"FALSE", false, ""},
      {"disable", false, ""},
      {" Disabled ", false, ""},
      {"1", std::nullopt, "expected `on` or `off`, got '1'"},
      {" MAYBE ", std::nullopt, "expected `on` or `off`, got 'maybe'"},
      {"", std::nullopt, "expected `on` or `off`, got ''"},
      {"o n", std::nullopt, "expected `on` or `off`, got 'o n'"},
  };
  // Input is trimmed and lowercased before matching, and the error quotes that form: " MAYBE " is
  // reported as 'maybe'. Inner spaces are kept, so "o n" is rejected as it stands.
  for (const Case& c : cases) {
    SCOPED_TRACE("state '" + c.text + "'");
    const Result<bool> got = parse_failover_state(c.text);
    if (c.want) {
      // On an unexpected rejection, the error message shows why.
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, ErrorKind::usage);
      EXPECT_EQ(got.error().message, c.message);
    }
  }
}

} // namespace
} // namespace kelto
