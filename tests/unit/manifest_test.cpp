/*
 * Tests the app.toml manifest: load_app_toml_text turns TOML text into an AppToml, or into a usage
 * error that gives line and column, quotes the line and marks the value. load_app_toml reads
 * app.toml from the current directory, and write_app_toml renders an AppToml in a fixed layout.
 * Table-driven cases pin the failure reports and how documents map onto fields. Other cases pin
 * the size and depth limits on large or deep input, and check that written text loads back to an
 * equal manifest.
 */
#include "manifest/manifest.hpp"

#include <algorithm>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/process.hpp"

namespace kelto {
namespace {

// Every parse failure message starts with this text. The position "L, column C" and a newline
// follow it, so each case gives only the part after "line ".
constexpr std::string_view k_report_prefix = "invalid app.toml: TOML parse error at line ";

// The manifest a file holding only `app = "demo"` reads as.
AppToml only_app() {
  // AppToml with only app set. A document that sets nothing else must compare equal to it, so
  // every other default comes from AppToml's own initializers.
  AppToml manifest;
  manifest.app = "demo";
  return manifest;
}

TEST(LoadAppTomlText, ReportsTheFirstFailureWithItsPosition) {
  struct Case {
    const char* name;
    std::string text;
    std::string where; // "line L, column C"
    std::string message;
  };
  const Case cases[] = {
      {"empty file", "", "1, column 1", "missing field `app`"},
      {"image as integer", "app = \"a\"\n[deploy]\nimage = 5\n", "3, column 9",
       "invalid type: integer `5`, expected a string"},
      {"port as string", "app = \"a\"\n[http]\nport = \"x\"\n", "3, column 8",
       "invalid type: string \"x\", expected i64"},
      {"replicas as float", "app = \"a\"\nscale = { replicas = 1.0 }\n", "2, column 22",
       "invalid type: floating point `1.0`, expected i64"},
      {"spa as string", "app = \"a\"\n[static]\nspa = \"yes\"\n", "3, column 7",
       "invalid type: string \"yes\", expected a boolean"},
      {"security_groups as one string", "app = \"a\"\n[network]\nsecurity_groups = \"sg\"\n",
       "3, column 19", "invalid type: string \"sg\", expected a sequence"},
      {"list element not a string", "app = \"a\"\n[cron]\ncommand = [\"run\", 1]\n", "3, column 19",
       "invalid type: integer `1`, expected a string"},
      {"env value as integer", "app = \"a\"\n[env]\nA = \"x\"\nB = 5\n", "4, column 5",
       "invalid type: integer `5`, expected a string"},
      {"env as array", "app = \"a\"\nenv = [\"A=1\"]\n", "2, column 7",
       "invalid type: sequence, expected a map"},
      {"env as date-time", "app = \"a\"\nenv = 1979-05-27T07:32:00Z\n", "2, column 7",
       "invalid type: map, expected a map"},
      {"deploy as string", "app = \"a\"\ndeploy = \"img\"\n", "2, column 10",
       "invalid type: string \"img\", expected struct DeployTable"},
      {"http as float", "app = \"a\"\nhttp = 1.5\n", "2, column 8",
       "invalid type: floating point `1.5`, expected struct HttpTable"},
      {"checks as boolean", "app = \"a\"\n[http]\nchecks = true\n", "3, column 10",
       "invalid type: boolean `true`, expected struct HttpChecks"},
      {"app as table", "app = {}\n", "1, column 7", "invalid type: map, expected a string"},
      {"kind as date", "app = \"a\"\nkind = 1979-05-27\n", "2, column 8",
       "invalid type: map, expected a string"},
      {"cron as array of tables", "app = \"a\"\n[[cron]]\nschedule = \"* * * * *\"\n",
       "2, column 1", "invalid type: map, expected a string"},
      {"text quoted with escapes", "app = \"a\"\n[http]\nport = \"q\\\"b\\\\\\n\"\n", "3, column 8",
       R"(invalid type: string "q\"b\\\n", expected i64)"},
      {"first failure in document order", "kind = 2\napp = 1\n", "1, column 8",
       "invalid type: integer `2`, expected a string"},
      {"type failure before missing app", "[deploy]\nimage = false\n", "2, column 9",
       "invalid type: boolean `false`, expected a string"},
      {"duplicate key", "app = \"a\"\napp = \"b\"\n", "2, column 7",
       "Error while parsing key-value pair: cannot redefine existing string 'app'"},
      {"not TOML", "app = \n", "1, column 7",
       "Error while parsing key-value pair: expected value, saw '\\n'"},
      {"integer beyond 64 bits", "app = \"a\"\n[http]\nport = 99999999999999999999\n",
       "3, column 28",
       "Error while parsing decimal integer: '99999999999999999999' is not representable in 64 "
       "bits"},
  };
  // Only the two ends of the message are checked here; the quoted line and marker between them are
  // pinned by the next test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<AppToml> got = load_app_toml_text(c.text);
    ASSERT_FALSE(got.has_value());
    // Every failure to read the text is a usage error, whether it comes from TOML syntax or from a
    // wrong type.
    EXPECT_EQ(got.error().kind, ErrorKind::usage);
    EXPECT_TRUE(got.error().message.starts_with(std::string(k_report_prefix) + c.where + "\n"))
        << got.error().message;
    // Matching "\n" plus the reason ensures the reason stands alone on the message's last line.
    EXPECT_TRUE(got.error().message.ends_with("\n" + c.message)) << got.error().message;
  }
}

// A full report has five parts: the header with the position, a bare "  |" gutter, the source line
// after its line number, a marker line, and the reason.
TEST(LoadAppTomlText, ReportShowsTheLineAndMarksTheValue) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // In the port line the value starts at column 8 and spans six characters with its quotes. The
  // marker line therefore has the gutter space, seven spaces and six carets. With a tab-indented
  // line the tab is kept in the marker, so the carets line up however wide a tab is shown.
  const Case cases[] = {
      {"marker spans the value", "app = \"a\"\n[http]\nport = \"8080\"\n",
       "invalid app.toml: TOML parse error at line 3, column 8\n"
       "  |\n"
       "3 | port = \"8080\"\n"
       "  |        ^^^^^^\n"
       "invalid type: string \"8080\", expected i64"},
      {"marker keeps the tabs of the line", "app = \"a\"\n[http]\n\tport = \"x\"\n",
       "invalid app.toml: TOML parse error at line 3, column 9\n"
       "  |\n"
       "3 | \tport = \"x\"\n"
       "  | \t       ^^^\n"
       "invalid type: string \"x\", expected i64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<AppToml> got = load_app_toml_text(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.want);
  }
}

// Loading checks types, not values. Unknown keys are ignored whatever their type. A table given as
// an array fills its fields in order and drops extra items. A date or time where a table belongs
// leaves that table at its defaults.
TEST(LoadAppTomlText, MapsDocumentsOntoTheManifest) {
  struct Case {
    const char* name;
    std::string text;
    AppToml want;
  };
  // An empty kind, a negative port and zero replicas load exactly as written.
  AppToml edge_values;
  edge_values.kind = "";
  edge_values.http.port = -5;
  edge_values.scale.replicas = 0;

  // From the array forms in that case's text: deploy's first item is image, http's items are port
  // and then the three checks fields, and static's are dir and spa.
  AppToml by_position = only_app();
  by_position.deploy.image = "img";
  by_position.http.port = 8080;
  by_position.http.checks = {"/health", "10s", "5s"};
  by_position.static_ = {"site", true, std::nullopt, std::nullopt};

  // The env here lists "A" before "a b", though the document gives "a b" first. The comparison
  // therefore assumes env ends up in key order.
  AppToml full = only_app();
  full.project = "p";
  full.kind = "cron";
  full.deploy.image = "nginx:1";
  full.http.port = 8080;
  full.http.checks.path = "/h";
  full.env = {{"A", "1"}, {"a b", "2"}};
  full.scale = {3, "small-1"};
  full.network = {"net", std::vector<std::string>{"sg1", "sg2"}};
  // "command = []" loads as a present but empty list, which is distinct from leaving command
  // unset.
  full.cron = {"* * * * *", std::vector<std::string>{}};
  full.static_ = {"dist", true, "404.html", std::vector<std::string>{"assets/*"}};

  const Case cases[] = {
      {"only app gets every default", "app = \"demo\"\n", only_app()},
      {"empty texts and out-of-range numbers load unchanged",
       "app = \"\"\nkind = \"\"\n[http]\nport = -5\n[scale]\nreplicas = 0\n", edge_values},
      {"unknown keys are skipped whatever their value",
       "app = \"demo\"\nextra = 1979-05-27T07:32:00Z\n[[other]]\nx = [1, [2]]\n"
       "[http]\nflag = { a = 1 }\n[deploy]\nImage = 5\n",
       only_app()},
      {"tables given as arrays map by position, extras skipped",
       "app = \"demo\"\ndeploy = [\"img\", 5, {}]\nhttp = [8080, [\"/health\", \"10s\", \"5s\"]]\n"
       "static = [\"site\", true]\n",
       by_position},
      {"a date-time where a table belongs reads as an empty table",
       "app = \"demo\"\ndeploy = 1979-05-27T07:32:00Z\nhttp = 07:32:00\n", only_app()},
      {"every field, quoted keys and inline tables",
       "\"app\" = \"demo\"\nproject = 'p'\nkind = \"cron\"\ndeploy.image = \"nginx:1\"\n"
       "http = { port = 8080, checks = { path = \"/h\" } }\n[env]\n\"a b\" = \"2\"\nA = \"1\"\n"
       "[scale]\nreplicas = 3\nsize = \"small-1\"\n[network]\nnetwork = \"net\"\n"
       "security_groups = [\"sg1\", \"sg2\"]\n[cron]\nschedule = \"* * * * *\"\ncommand = []\n"
       "[static]\ndir = \"dist\"\nspa = true\nnot_found = \"404.html\"\nimmutable = "
       "[\"assets/*\"]\n",
       full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<AppToml> got = load_app_toml_text(c.text);
    // On failure the loader's message is printed, so a row that should load shows why it did not.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

// Each document must either load or fail with a usage error whose message names a limit, even at
// megabytes of input or hundreds of thousands of key parts. The limits in the expected messages
// are 256 nested values and 1024 dotted key parts.
TEST(LoadAppTomlText, SurvivesHostileDocuments) {
  const std::string megabyte(1 << 20, 'x');
  std::string dotted_key = "a";
  std::string inline_dotted = "x = { a";
  std::string quoted_parts = "\"a\"";
  std::string number_like_parts = "x1";
  std::string short_headers = "app = \"a\"\n";
  std::string nested_across_lines = "app = \"a\"\nx = ";
  // Three thousand headers of four parts each load, because the parts of separate headers are not
  // added together.
  for (int i = 0; i < 3000; ++i) {
    short_headers += fmt::format("[t{}.\"q\".x.y]\nv = 1.5\n", i);
  }
  // An inline table's array may span lines, so the key paths of all its levels add up.
  for (int i = 0; i < 200; ++i) {
    // Each level opens an inline table whose key has 601 parts, followed by an array that goes on
    // to the next line. Two hundred such levels add up to far more than 1024 parts.
    nested_across_lines += "{ " + std::string("k") + [] {
      std::string parts;
      for (int j = 0; j < 600; ++j) {
        parts += ".k";
      }
      return parts;
    }() + " = [\n";
  }
  // Closes the two hundred arrays and inline tables opened above, so only the depth of the key
  // paths can fail.
  for (int i = 0; i < 200; ++i) {
    nested_across_lines += "]}\n";
  }
  // After the loop each key has 200'001 parts, spelled as bare words, inside an inline table,
  // quoted, or starting with a digit.
  for (int i = 0; i < 200'000; ++i) {
    dotted_key += ".a";
    inline_dotted += ".a";
    quoted_parts += ".\"a\"";
    number_like_parts += ".1x1";
  }
  // An empty message_end means the document must load.
  struct Case {
    const char* name;
    std::string text;
    std::string message_end; // empty: the document loads
  };
  // Two hundred array levels stay under the nesting limit, so that row fails only on the type.
  // Dots inside strings or comments, and the dots in floats and times, are not key parts.
  const Case cases[] = {
      {"arrays nested beyond the reader's limit",
       "app = \"a\"\nx = " + std::string(100'000, '[') + std::string(100'000, ']') + "\n",
       "exceeded maximum nested value depth of 256 (TOML_MAX_NESTED_VALUES)"},
      {"nested arrays where a table belongs",
       "app = \"a\"\ndeploy = " + std::string(200, '[') + std::string(200, ']') + "\n",
       "invalid type: sequence, expected a string"},
      {"integer at the 64-bit edges",
       "app = \"a\"\nhttp.port = -9223372036854775808\nscale.replicas = 9223372036854775807\n", ""},
      {"a megabyte string", "app = \"" + megabyte + "\"\n", ""},
      {"a megabyte of dots inside strings and comments",
       "app = \"" + std::string(1 << 20, '.') + "\"\n# " + std::string(1 << 20, '.') + "\n", ""},
      {"a megabyte string of the wrong type", "app = \"a\"\nhttp.port = \"" + megabyte + "\"\n",
       megabyte + "\", expected i64"},
      {"a key of two hundred thousand parts", "app = \"a\"\n" + dotted_key + " = 1\n",
       "keys nest too deeply (more than 1024 dotted parts)"},
      {"a table header of two hundred thousand parts", "app = \"a\"\n[" + dotted_key + "]\n",
       "keys nest too deeply (more than 1024 dotted parts)"},
      {"a key of two hundred thousand quoted parts", "app = \"a\"\n" + quoted_parts + " = 1\n",
       "keys nest too deeply (more than 1024 dotted parts)"},
      {"a key of parts that look like numbers", "app = \"a\"\n" + number_like_parts + " = 1\n",
       "keys nest too deeply (more than 1024 dotted parts)"},
      {"many floats and times are not key parts",
       "app = \"a\"\nx = [" +
           [] {
             // Five thousand repeats give ten thousand floats, each with a dot that must not count
             // as a key separator.
             std::string items;
             for (int i = 0; i < 5000; ++i) {
               items += "1.5, -2.5e+3, ";
             }
             return items;
           }() +
           "]\nt = [07:32:00.999, 1979-05-27T00:32:00.999-07:00]\nhttp.checks.path = \"/\"\n",
       ""},
      {"thousands of short dotted table headers", short_headers, ""},
      {"sibling keys of an inline table do not add up",
       "app = \"a\"\nx = { " +
           [] {
             // Two thousand sibling keys of three parts each would exceed 1024 if added up, so
             // this row shows that siblings are counted separately.
             std::string keys;
             for (int i = 0; i < 2000; ++i) {
               keys += fmt::format("k{}.a.b = 1, ", i);
             }
             return keys;
           }() +
           "z = 1 }\n",
       ""},
      {"a table header and its key together",
       "app = \"a\"\n[" + dotted_key.substr(0, 1200) + "]\n" + dotted_key.substr(0, 1200) +
           " = 1\n",
       "keys nest too deeply (more than 1024 dotted parts)"},
      {"key paths nested through a multi-line array", nested_across_lines,
       "keys nest too deeply (more than 1024 dotted parts)"},
      {"an inline table key of two hundred thousand parts",
       "app = \"a\"\n" + inline_dotted + " = 1 }\n",
       "keys nest too deeply (more than 1024 dotted parts)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<AppToml> got = load_app_toml_text(c.text);
    if (c.message_end.empty()) {
      // Only the first 300 characters are printed, since some messages quote a megabyte value.
      EXPECT_TRUE(got.has_value()) << got.error().message.substr(0, 300);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ErrorKind::usage);
    EXPECT_TRUE(got.error().message.ends_with(c.message_end)) << got.error().message.substr(0, 300);
  }
}

// The working directory is changed for the whole process and is set back after the cases. A
// missing file, a directory named app.toml and content that is not UTF-8 all give not_found with
// one and the same message.
TEST(LoadAppToml, ReadsOnlyAReadableUtf8FileOfTheCurrentDirectory) {
  const test::TempDir dir;
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  struct Case {
    const char* name;
    void (*prepare)(const std::filesystem::path& file);
    bool loads;
  };
  const Case cases[] = {
      {"missing file", [](const std::filesystem::path&) {}, false},
      {"a directory of that name",
       [](const std::filesystem::path& file) { std::filesystem::create_directory(file); }, false},
      {"content that is not UTF-8",
       [](const std::filesystem::path& file) { test::write_file(file, "app = \"\xff\xfe\"\n"); },
       false},
      {"a readable file",
       [](const std::filesystem::path& file) { test::write_file(file, "app = \"demo\"\n"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all clears whatever the previous case left, whether file or directory, so each case
    // starts from no app.toml.
    std::filesystem::remove_all(dir.path() / "app.toml");
    c.prepare(dir.path() / "app.toml");
    const Result<AppToml> got = load_app_toml();
    if (c.loads) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, only_app());
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ErrorKind::not_found);
    EXPECT_EQ(got.error().message, "no app.toml in the current directory (run `kelto app init`)");
  }
  std::filesystem::current_path(previous);
}

// In every case app and kind are written, with kind shown as "web" when it is not set, and all
// headers appear in a fixed order. [http] appears only with a port, while [http.checks] always
// does. Unset fields leave their header empty, and spa is written even when false. env is sorted,
// with "a.b" quoted as a key. A one-item list stays inline, a longer one goes one item per line
// with trailing commas, and an empty list is written as [].
TEST(WriteAppToml, WritesTheFixedLayout) {
  AppToml web;
  web.app = "demo";
  web.deploy.image = "nginx:1";
  web.http.port = 8080;
  web.scale.replicas = 1;

  AppToml cron;
  cron.app = "job";
  cron.kind = "cron";
  cron.scale.replicas = 1;

  AppToml checks_only;
  checks_only.app = "x";
  checks_only.project = "p";
  checks_only.http.checks.path = "/health";
  checks_only.env = {{"b", "2"}, {"a.b", "1"}, {"A", "3"}};
  checks_only.network.security_groups = std::vector<std::string>{"sg1"};
  checks_only.cron.command = std::vector<std::string>{"run", "--now"};
  checks_only.static_.immutable = std::vector<std::string>{};

  struct Case {
    const char* name;
    AppToml manifest;
    std::string want;
  };
  const Case cases[] = {
      {"web app with image and port", web,
       "app = \"demo\"\nkind = \"web\"\n\n[deploy]\nimage = \"nginx:1\"\n\n[http]\nport = 8080\n\n"
       "[http.checks]\n\n[env]\n\n[scale]\nreplicas = 1\n\n[network]\n\n[cron]\n\n[static]\n"
       "spa = false\n"},
      {"no port and no image", cron,
       "app = \"job\"\nkind = \"cron\"\n\n[deploy]\n\n[http.checks]\n\n[env]\n\n[scale]\n"
       "replicas = 1\n\n[network]\n\n[cron]\n\n[static]\nspa = false\n"},
      {"checks without a port, sorted env, lists", checks_only,
       "app = \"x\"\nproject = \"p\"\nkind = \"web\"\n\n[deploy]\n\n[http.checks]\n"
       "path = \"/health\"\n\n[env]\nA = \"3\"\n\"a.b\" = \"1\"\nb = \"2\"\n\n[scale]\n\n"
       "[network]\nsecurity_groups = [\"sg1\"]\n\n[cron]\ncommand = [\n    \"run\",\n"
       "    \"--now\",\n]\n\n[static]\nspa = false\nimmutable = []\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> got = write_app_toml(c.manifest);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
  // The web layout is 22 lines, each ending in one newline, so the text ends without a trailing
  // blank line.
  EXPECT_EQ(std::ranges::count(*write_app_toml(web), '\n'), 22);
}

// Each manifest is written, loaded back and compared. This makes the writer escape quotes,
// backslashes, newlines, tabs, bytes 0x01 and 0x7f and other control characters. It must also
// quote empty or spaced keys and keep non-ASCII text, apostrophes and the int64 minimum.
TEST(WriteAppToml, ReadsBackToTheSameManifest) {
  AppToml manifest;
  manifest.app = "q\"uote\\back\nline\ttab\x01\x7f é 🚀";
  manifest.project = "";
  manifest.kind = "static";
  manifest.deploy.image = "  spaced  ";
  // Written as a negative maximum minus one, because 9223372036854775808 does not fit in int64 as
  // a literal.
  manifest.http.port = -9'223'372'036'854'775'807 - 1;
  manifest.http.checks = {"/h", "10s", "'single'"};
  manifest.env = {{"", "empty key"}, {"with space", "v"}, {"é", "\r\f\b"}, {"ok_key-1", "'''"}};
  manifest.scale = {0, "medium-2"};
  manifest.network = {"net", std::vector<std::string>{"a", "b", "c"}};
  manifest.cron = {"0 * * * *", std::vector<std::string>{"\"quoted\""}};
  manifest.static_ = {"public", true, "404.html", std::vector<std::string>{}};

  AppToml bare;
  bare.app = "bare";

  // bare is a manifest with every default, so leaving out unset fields must still load back equal.
  for (const AppToml& original : {manifest, bare}) {
    SCOPED_TRACE(original.app);
    const Result<std::string> text = write_app_toml(original);
    ASSERT_TRUE(text.has_value()) << text.error().message;
    const Result<AppToml> back = load_app_toml_text(*text);
    ASSERT_TRUE(back.has_value()) << back.error().message << "\n" << *text;
    EXPECT_EQ(*back, original) << *text;
  }
}

// A field holding a byte that is not UTF-8 makes write_app_toml fail with ErrorKind::failure
// instead of producing text.
TEST(WriteAppToml, RefusesTextThatIsNotUtf8) {
  AppToml manifest;
  manifest.app = "bad\xff";
  const Result<std::string> got = write_app_toml(manifest);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ErrorKind::failure);
}

} // namespace
} // namespace kelto
