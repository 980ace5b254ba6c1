// The agent skill through the real binary: printed byte for byte, or installed as SKILL.md.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "meta/skill.hpp"
#include "process.hpp"

namespace kelto::test {
namespace {

class Skill : public ::testing::Test {
protected:
  RunResult kelto(std::vector<std::string> args,
                  std::optional<std::map<std::string, std::string>> env = std::nullopt) const {
    args.insert(args.begin(), KELTO_BIN);
    return run_process(
        {.argv = std::move(args), .env = env ? *env : base_env(home.path()), .cwd = work.path()});
  }

  TempDir home;
  TempDir work;
};

TEST_F(Skill, TextHasTheFrontMatterAndSectionsInOrder) {
  const std::string_view text = skill_text();
  ASSERT_TRUE(text.starts_with("---\nname: kelto\ndescription: >-\n"));
  EXPECT_TRUE(text.ends_with("\n") && !text.ends_with("\n\n"));
  const std::vector<std::string> headings = {
      "\n---\n\n# ",
      "\n## Authoritative, version-matched reference — check this before composing commands\n",
      "\n## Agent contract (how to drive it non-interactively)\n",
      "\n## Context resolution (project & app)\n",
      "\n## The golden path\n",
      "\n## app.toml (the deploy spec)\n",
      "\n## Virtual machines (`kelto vm`)\n",
      "\n## Common tasks → command\n",
      "\n## Reading logs\n",
      "\n### `--json` is the agent switch\n",
      "\n### Counts instead of lines\n",
      "\n### SQL, when a filter is not enough\n",
      "\n### Cost, caps and looping safely\n",
      "\n## Deployments, migrations & upgrade safety\n",
      "\n## Gotchas\n"};
  std::size_t at = 0;
  for (const std::string& heading : headings) {
    const std::size_t found = text.find(heading, at);
    EXPECT_NE(found, std::string_view::npos) << heading;
    at = found == std::string_view::npos ? at : found;
  }
  // The front matter's description is five lines.
  const std::size_t description = text.find(">-\n") + 3;
  const std::string_view block = text.substr(description, text.find("\n---\n") - description + 1);
  EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 5);
}

TEST_F(Skill, PrintsTheStoredTextOrOnlyTheEnvelope) {
  const RunResult human = kelto({"cli", "skill", "--dir", "ignored"});
  EXPECT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out, skill_text());
  EXPECT_FALSE(std::filesystem::exists(work.path() / "ignored"));

  const RunResult json = kelto({"--json", "cli", "skill"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, R"({"command":"cli.skill","data":{"action":"print","bytes":)" +
                          std::to_string(skill_text().size()) + R"(,"name":"kelto"},"ok":true})" +
                          "\n");
}

TEST_F(Skill, InstallsIntoTheDirectoryOrTheHomeDefault) {
  const auto dir = work.path() / "a" / "b";
  for (int i = 0; i < 2; ++i) {
    const RunResult run = kelto({"cli", "skill", "--install", "--dir", "a/b"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "kelto: installed Claude Code skill -> a/b/SKILL.md\n");
    EXPECT_EQ(read_file(dir / "SKILL.md"), skill_text());
  }
  const RunResult json = kelto({"--json", "cli", "skill", "--install"});
  EXPECT_EQ(json.status, 0) << json.err;
  const auto installed = home.path() / ".claude" / "skills" / "kelto" / "SKILL.md";
  EXPECT_EQ(parse_json(json.out).value_or(JsonValue())["data"],
            JsonValue({{"action", "install"}, {"name", "kelto"}, {"path", installed.string()}}));
  EXPECT_EQ(read_file(installed), skill_text());
}

TEST_F(Skill, InstallFailures) {
  write_file(work.path() / "plain-file", "x");
  auto no_home = base_env(home.path());
  no_home.erase("HOME");
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err_start;
  } cases[] = {
      {"no home and no --dir",
       {"cli", "skill", "--install"},
       no_home,
       "error: cannot locate home dir — set HOME (or USERPROFILE on Windows) or pass --dir\n"},
      {"--dir is a regular file",
       {"cli", "skill", "--install", "--dir", "plain-file"},
       base_env(home.path()),
       "error: cannot create plain-file: "},
      {"--dir below a regular file",
       {"cli", "skill", "--install", "--dir", "plain-file/x"},
       base_env(home.path()),
       "error: cannot create plain-file/x: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult run = kelto(c.args, c.env);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(c.err_start)) << run.err;
  }
}

} // namespace
} // namespace kelto::test
