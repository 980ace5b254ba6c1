/*
 * Tests build_spec, which turns a parsed app manifest plus an optional replacement image into the
 * JSON spec for a deploy, along with the duration parser and size lookup whose results appear in
 * that spec. The expected specs show which manifest fields become keys, which are dropped for
 * static apps, and how size names resolve through the catalog, while the refusal cases pin the
 * exact usage messages. Specs are compared as parsed JsonValue, so key order in the expected
 * strings does not matter.
 */
#include "apps/spec.hpp"
#include "core/duration.hpp"
#include "platform/size_catalog.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace kelto {
namespace {

// Builds the smallest manifest build_spec accepts for a non-static kind. The first case shows that
// everything left at its default becomes zero size figures, an empty env and one replica.
AppToml with_image(std::string kind = "web") {
  AppToml manifest;
  manifest.app = "demo";
  manifest.kind = std::move(kind);
  manifest.deploy.image = "nginx:1";
  return manifest;
}

TEST(BuildSpec, BuildsTheDesiredState) {
  AppToml sized = with_image();
  // Zero replicas are kept as zero, not replaced by the default of one.
  sized.scale = {0, "medium-2"};
  AppToml odd_size = with_image();
  // A negative replica count and a size differing from the catalog only in case both pass through
  // unchanged. Since that size is not in the catalog, its figures are zero.
  odd_size.scale = {-3, "Medium-2"};

  AppToml web = with_image();
  // The "2m" interval becomes healthIntervalS 120, but "soon" does not parse as a duration, so no
  // timeout key appears at all.
  web.http = {8080, {"/health", "2m", "soon"}};
  web.env = {{"B", "2"}, {"A", "1"}};
  // An empty security-group list still yields "securityGroups": [] rather than no key.
  web.network = {"net", std::vector<std::string>{}};
  web.cron = {"* * * * *", std::vector<std::string>{"run"}};

  AppToml site = with_image("static");
  site.http = {8080, {"/health", "10s", "5s"}};
  // For a static kind the http port, health settings, network and groups are dropped. The size and
  // cron schedule are kept, and a default staticConfig with spa false and null fields is added.
  site.network = {"net", std::vector<std::string>{"sg"}};
  site.scale.size = "nano-1";
  site.cron.schedule = "@daily";
  AppToml full_site = with_image("static");
  full_site.static_ = {"dist", true, "404.html", std::vector<std::string>{"assets/*"}};
  AppToml capital_site = with_image("Static");
  // Only the exact lowercase "static" kind gets static handling, so this app keeps httpPort and
  // has no staticConfig.
  capital_site.http.port = 80;

  struct Case {
    const char* name;
    AppToml manifest;
    std::optional<std::string> image;
    const char* want;
  };
  const Case cases[] = {
      {"only app and image", with_image(), std::nullopt,
       R"({"spec":{"cpuMillis":0,"env":{},"image":"nginx:1","kind":"web","memoryMb":0,)"
       R"("name":"demo","replicas":1}})"},
      {"catalog size and zero replicas", sized, std::nullopt,
       R"({"spec":{"cpuMillis":2000,"env":{},"image":"nginx:1","kind":"web","memoryMb":2048,)"
       R"("name":"demo","replicas":0,"size":"medium-2"}})"},
      {"unknown size is sent with zero figures", odd_size, std::nullopt,
       R"({"spec":{"cpuMillis":0,"env":{},"image":"nginx:1","kind":"web","memoryMb":0,)"
       R"("name":"demo","replicas":-3,"size":"Medium-2"}})"},
      {"web settings, unreadable timeout left out", web, std::nullopt,
       R"({"spec":{"cpuMillis":0,"cronCommand":["run"],"cronSchedule":"* * * * *",)"
       R"("env":{"A":"1","B":"2"},"healthIntervalS":120,"healthPath":"/health","httpPort":8080,)"
       R"("image":"nginx:1","kind":"web","memoryMb":0,"name":"demo","network":"net",)"
       R"("replicas":1,"securityGroups":[]}})"},
      {"static app drops serving and network keys", site, std::nullopt,
       R"({"spec":{"cpuMillis":100,"cronSchedule":"@daily","env":{},"image":"nginx:1",)"
       R"("kind":"static","memoryMb":128,"name":"demo","replicas":1,"size":"nano-1",)"
       R"("staticConfig":{"immutable":null,"notFound":null,"spa":false}}})"},
      {"static config from the table", full_site, std::nullopt,
       R"({"spec":{"cpuMillis":0,"env":{},"image":"nginx:1","kind":"static","memoryMb":0,)"
       R"("name":"demo","replicas":1,"staticConfig":{"immutable":["assets/*"],)"
       R"("notFound":"404.html","spa":true}}})"},
      {"capitalised Static is an ordinary app", capital_site, std::nullopt,
       R"({"spec":{"cpuMillis":0,"env":{},"httpPort":80,"image":"nginx:1","kind":"Static",)"
       R"("memoryMb":0,"name":"demo","replicas":1}})"},
      {"replacement image wins and keeps its spaces", with_image(), " other:2 ",
       R"({"spec":{"cpuMillis":0,"env":{},"image":" other:2 ","kind":"web","memoryMb":0,)"
       R"("name":"demo","replicas":1}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // When the second argument is set it replaces the manifest image verbatim, surrounding spaces
    // included.
    const Result<JsonValue> got = build_spec(c.manifest, c.image);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, JsonValue::parse(c.want));
  }
}

TEST(BuildSpec, RefusesAMissingOrBlankImage) {
  AppToml no_image = with_image();
  no_image.deploy.image.reset();
  AppToml blank_image = with_image();
  blank_image.deploy.image = "  ";
  AppToml site = with_image("static");
  site.deploy.image.reset();

  // The message mentions --image only when the command offers that option; ImageOption::absent
  // drops the clause.
  const std::string no_image_message = "no image — set [deploy].image in app.toml or pass --image";
  struct Case {
    const char* name;
    AppToml manifest;
    std::optional<std::string> image;
    std::string message;
    // Defaults to offered, so only the case for a command without --image sets it.
    ImageOption option = ImageOption::offered;
  };
  const Case cases[] = {
      {"no image anywhere", no_image, std::nullopt, no_image_message},
      {"blank manifest image", blank_image, std::nullopt, no_image_message},
      {"blank replacement is not replaced by the manifest's", with_image(), "   ",
       no_image_message},
      {"unicode white space only", no_image, "\u00a0\u3000", no_image_message},
      {"a command without --image does not suggest it", no_image, std::nullopt,
       "no image — set [deploy].image in app.toml", ImageOption::absent},
      {"static app without a pushed artifact", site, std::nullopt,
       "internal: a static deploy reached the spec builder without a pushed artifact"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A replacement image that is present but blank is refused rather than falling back to the
    // manifest's image. Unicode spaces such as U+00A0 and U+3000 count as blank too.
    const Result<JsonValue> got = build_spec(c.manifest, c.image, c.option);
    ASSERT_FALSE(got.has_value());
    // Every refusal carries the usage kind, even the static case whose message reads as an
    // internal error.
    EXPECT_EQ(got.error().kind, ErrorKind::usage);
    EXPECT_EQ(got.error().message, c.message);
  }
}

TEST(ParseDurationSecs, ReadsSignedWholeNumbersWithAUnit) {
  // Results must fit int64 after scaling by the unit. 153722867280912930m is 9223372036854775800
  // seconds and fits, while one more minute gives 9223372036854775860, which overflows and yields
  // nullopt.
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // Accepted input is one optional sign, decimal digits with leading zeros allowed, and an
  // optional lowercase s, m or h, with ASCII or Unicode white space trimmed from both ends.
  // Fractions, inner spaces, uppercase or longer units, hex, digit separators and non-ASCII digits
  // such as the fullwidth five are all refused.
  const Case cases[] = {
      {"10s", 10},
      {"10", 10},
      {"+10", 10},
      {"007", 7},
      {"2m", 120},
      {"1h", 3600},
      {"-1m", -60},
      {"0", 0},
      {" \t5s\n", 5},
      {"\u00a05m\u3000", 300},
      {"9223372036854775807", max},
      {"-9223372036854775808", min},
      {"9223372036854775807s", max},
      {"153722867280912930m", 153722867280912930 * 60},
      {"9223372036854775808", std::nullopt},
      {"153722867280912931m", std::nullopt},
      {"-153722867280912931m", std::nullopt},
      {"2562047788015216h", std::nullopt},
      {"1.5h", std::nullopt},
      {"5 m", std::nullopt},
      {"5M", std::nullopt},
      {"10ms", std::nullopt},
      {"1d", std::nullopt},
      {"m", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"-s", std::nullopt},
      {"+-5", std::nullopt},
      {"1_000", std::nullopt},
      {"1 0", std::nullopt},
      {"0x10", std::nullopt},
      {"5\u00b5", std::nullopt},
      {"\uff15s", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_duration_secs(c.text), c.want);
  }
}

TEST(SizePreset, MatchesCatalogNamesExactly) {
  struct Case {
    std::optional<std::string_view> name;
    std::pair<std::int64_t, std::int64_t> want;
  };
  // Each result is {cpu millis, memory MB}. Matching is exact and case-sensitive with no trimming,
  // and no name, an empty name or an unknown one all give {0, 0}.
  const Case cases[] = {
      {std::nullopt, {0, 0}},    {"nano-1", {100, 128}}, {"small-2", {500, 512}},
      {"large-1", {4000, 4096}}, {"Large-1", {0, 0}},    {" large-1", {0, 0}},
      {"xlarge-1", {0, 0}},      {"", {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.value_or("(none)"));
    EXPECT_EQ(size_preset(c.name), c.want);
  }
}

} // namespace
} // namespace kelto
