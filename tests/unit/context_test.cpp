/*
 * Tests the helpers that turn names into ids and settle the project and app for a command: lookup
 * in a listed JSON array, choosing a network, the heading over a project listing, and the order of
 * sources for the project and app name. ResolveProject points HOME at a temporary directory and
 * writes the saved context file there itself.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "listed_item.hpp"
#include "platform/context.hpp"
#include "process.hpp"
#include "scoped_env.hpp"

namespace kelto {
namespace {

using test::listed_item;
using test::ScopedEnv;

// Items are scanned in list order, and each item is matched on its name or its id. So "app_1"
// matches the first item's id before the second item's name. A match without a string id gives
// nullopt rather than going on, matching is case-sensitive, and a non-array gives nullopt.
TEST(FindByNameOrId, FirstMatchInListOrder) {
  const JsonValue list = {listed_item("web", "app_1"), listed_item("app_1", "app_2"),
                          listed_item("api", std::nullopt), listed_item(std::nullopt, "app_4")};
  const struct {
    const char* key;
    std::optional<std::string> want;
  } cases[] = {
      {"web", "app_1"},      {"app_1", "app_1"}, // the first item's id beats the second item's name
      {"app_4", "app_4"},    {"api", std::nullopt}, // matched, but without a string id
      {"WEB", std::nullopt}, {"missing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(find_by_name_or_id(list, c.key), c.want);
  }
  EXPECT_EQ(find_by_name_or_id(JsonValue::object(), "web"), std::nullopt);
}

TEST(SelectNetwork, NamedOrDefaultChoice) {
  // The helper adds spec.default only when a value is given; the default nullptr leaves the field
  // absent.
  const auto net = [](const char* name, const char* id, JsonValue is_default = nullptr) {
    JsonValue value = listed_item(name, id);
    if (!is_default.is_null()) {
      value["spec"]["default"] = is_default;
    }
    return value;
  };
  const CliError several{"multiple networks — pass --network", ErrorKind::usage};
  const CliError none{"no network in this project — create one first or pass --network",
                      ErrorKind::usage};
  // Without --network, a boolean true default wins, then an item named "paas", then a lone item;
  // anything else is the "several" error. A string "true" does not count as a default. A chosen
  // item without an id gives an empty string, not an error. A named network matches by id or name,
  // and is otherwise not_found with the project in the message. A non-list counts as empty.
  const struct {
    const char* name;
    JsonValue list;
    std::optional<std::string> network;
    Result<std::string> want;
  } cases[] = {
      {"default flag", {net("a", "n1", false), net("b", "n2", true)}, {}, "n2"},
      {"paas", {net("a", "n1"), net("paas", "n2")}, {}, "n2"},
      {"single", {net("a", "n1")}, {}, "n1"},
      {"several", {net("a", "n1"), net("b", "n2"), net("c", "n3")}, {}, std::unexpected(several)},
      {"default flag not a boolean",
       {net("a", "n1"), net("b", "n2", "true")},
       {},
       std::unexpected(several)},
      {"default without id",
       {net("a", "n1"), {{"spec", {{"name", "b"}, {"default", true}}}}},
       {},
       ""},
      {"empty", JsonValue::array(), {}, std::unexpected(none)},
      {"not a list", JsonValue::object(), {}, std::unexpected(none)},
      {"named by id", {net("a", "n1"), net("b", "n2")}, "n2", "n2"},
      {"named by name", {net("a", "n1"), net("b", "n2", true)}, "a", "n1"},
      {"named without id", {listed_item("a", std::nullopt)}, "a", ""},
      {"named missing",
       {net("a", "n1")},
       "zz",
       std::unexpected(CliError{"network 'zz' not found in proj", ErrorKind::not_found})},
      {"named in no list", JsonValue::object(), "a",
       std::unexpected(CliError{"network 'a' not found in proj", ErrorKind::not_found})},
  };
  // Message and kind are compared separately, so each mismatch is reported on its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = select_network(c.list, "proj", c.network);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().message, c.want.error().message);
      EXPECT_EQ(got.error().kind, c.want.error().kind);
    }
  }
}

// The heading is "<title> in <org> / <name> (<key>)". A looked-up org name wins; when the lookup
// fails, the org id is shown without its "org_" prefix. The third case, whose org lacks that
// prefix and whose name equals the key, gives only the key, as does a failed project request. With
// no org, only the name and key are shown.
TEST(ProjectHeading, LabelsFromProjectAndOrg) {
  const JsonValue named = {{"spec", {{"name", "Shop"}, {"org", "org_acme"}}}};
  const JsonValue same_name = {{"spec", {{"name", "shop"}, {"org", "acme"}}}};
  const struct {
    const char* name;
    std::optional<JsonValue> answer;
    std::optional<std::string> org_name;
    const char* want;
  } cases[] = {
      {"org name", named, "Acme Inc", "Apps in Acme Inc / Shop (shop)"},
      {"org lookup failed", named, std::nullopt, "Apps in acme / Shop (shop)"},
      {"org id without prefix", same_name, std::nullopt, "Apps in shop"},
      {"project request failed", std::nullopt, std::nullopt, "Apps in shop"},
      {"no org", JsonValue{{"spec", {{"name", "Shop"}}}}, std::nullopt, "Apps in Shop (shop)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_project_heading("Apps", "shop", c.answer, c.org_name), c.want);
  }
}

// Sources are tried in order: option, manifest, then the "project" string in
// ~/.config/kelto/context.json. The first source present is taken even when blank, and a blank one
// is a usage error, not a fall-through. A saved value is kept untrimmed. A non-string value or a
// file that is not JSON gives the same error.
TEST(ResolveProject, FirstPresentSourceMustNotBeBlank) {
  test::TempDir home;
  const ScopedEnv scoped({{"HOME", home.path().string()}});
  const auto context_file = home.path() / ".config" / "kelto" / "context.json";
  const std::string no_project =
      "no project — pass --project, set it in app.toml, or `kelto projects use <p>`";
  const struct {
    const char* name;
    std::optional<std::string> option;
    std::optional<std::string> manifest;
    std::optional<std::string> context;
    std::optional<std::string> want;
  } cases[] = {
      {"option first", "opt", "man", R"({"project":"ctx"})", "opt"},
      {"manifest second", std::nullopt, "man", R"({"project":"ctx"})", "man"},
      {"saved default", std::nullopt, std::nullopt, R"({"project":"ctx"})", "ctx"},
      {"kept untrimmed", std::nullopt, std::nullopt, R"({"project":" ctx "})", " ctx "},
      {"blank option does not fall through", "", "man", R"({"project":"ctx"})", std::nullopt},
      {"blank manifest", std::nullopt, " ", R"({"project":"ctx"})", std::nullopt},
      {"blank saved", std::nullopt, std::nullopt, R"({"project":"  "})", std::nullopt},
      {"number saved", std::nullopt, std::nullopt, R"({"project":5})", std::nullopt},
      {"saved not json", std::nullopt, std::nullopt, "project=ctx", std::nullopt},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the file first keeps a previous case's context from leaking in; removing a missing
    // file returns false and does not throw.
    std::filesystem::remove(context_file);
    if (c.context) {
      test::write_file(context_file, *c.context);
    }
    const auto got = resolve_project(c.option, c.manifest);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, no_project);
      EXPECT_EQ(got.error().kind, ErrorKind::usage);
    }
  }
}

// As with the project, the option is taken when present, so a blank option fails even though the
// manifest has a name.
TEST(ResolveAppName, OptionThenManifest) {
  const std::optional<std::string> manifest = "from-manifest";
  EXPECT_EQ(resolve_app_name("opt", manifest).value(), "opt");
  EXPECT_EQ(resolve_app_name(std::nullopt, manifest).value(), "from-manifest");
  for (const auto& [option, with_manifest] :
       {std::pair<std::optional<std::string>, bool>{" ", true}, {std::nullopt, false}}) {
    const auto got = resolve_app_name(option, with_manifest ? manifest : std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message,
              "no app — pass -a/--app or run inside a directory with an app.toml");
    EXPECT_EQ(got.error().kind, ErrorKind::usage);
  }
}

} // namespace
} // namespace kelto
