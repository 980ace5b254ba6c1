// The agent skill through the real binary: printed byte for byte, or installed as SKILL.md; and
// what it teaches held against what the binary does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/json.hpp"
#include "markdown_code.hpp"
#include "meta/skill.hpp"
#include "process.hpp"
#include "sim_fixture.hpp"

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

TEST_F(Skill, InstallWritesThroughALinkAndCreatesWithTheUmask) {
  const auto dir = work.path() / "skills";
  const auto kept = work.path() / "dotfiles" / "SKILL.md";
  const struct {
    const char* name;
    bool link;
    bool target_exists;
    unsigned want_mode;
  } cases[] = {
      {"a new file", false, false, 0640},
      {"a link to an existing file keeps both", true, true, 0600},
      {"a dangling link gets its file", true, false, 0640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(kept.parent_path());
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(kept.parent_path());
    if (c.target_exists) {
      write_file(kept, "old");
      std::filesystem::permissions(kept, std::filesystem::perms(0600));
    }
    if (c.link) {
      std::filesystem::create_symlink("../dotfiles/SKILL.md", dir / "SKILL.md");
    }
    const RunResult run =
        run_process({.argv = {"/bin/sh", "-c", "umask 027 && exec \"$@\"", "sh", KELTO_BIN, "cli",
                              "skill", "--install", "--dir", dir.string()},
                     .env = base_env(home.path()),
                     .cwd = work.path()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(std::filesystem::is_symlink(dir / "SKILL.md"), c.link);
    const auto written = c.link ? kept : dir / "SKILL.md";
    EXPECT_TRUE(read_file(written) == skill_text()) << written;
    EXPECT_EQ(file_mode(written), c.want_mode);
  }
}

// A world in which every command the skill shows can do its work: the project, network and
// security group its app.toml names, the app with versions to roll back to, the instance type and
// image of its VM example, a database offering, a log row for its queries to find, and an answer
// for each SQL statement it shows. Everything settles on the first poll.
JsonValue skill_world() {
  JsonValue world = base_seed(R"({
    "tokens": {"tok-1": {"username": "ada"}},
    "convergence": {"pending_polls": 0, "deploying_polls": 0},
    "vm_convergence": 0,
    "networks": [{"id": "net_demo", "project": "demo", "spec": {"name": "default", "default": true}}],
    "security_groups": {"demo": [{"metadata": {"id": "sg_web"}, "spec": {"name": "web"}}]},
    "apps": [{"id": "app_web", "project": "demo",
              "spec": {"name": "web", "image": "registry.example.com/team/web:1.0"},
              "deployments": [{"version": 1}, {"version": 2}, {"version": 3}]}],
    "db": {"catalog": [{"id": "off_postgres", "spec": {"name": "postgres"}},
                       {"id": "off_valkey", "spec": {"name": "valkey"}}],
           "simulate": {"main": {"pending_polls": 0}}},
    "instance_types": [{"metadata": {"id": "it_std2"},
                        "spec": {"slug": "standard-2", "cpuCores": 2, "memoryMb": 4096}}],
    "platform_templates": [{"metadata": {"id": "tpl_debian_12"}, "spec": {"name": "debian-12"},
                            "status": {"phase": "Ready"}}],
    "logs": {"rows": [{"id": "row-1", "project": "demo", "app": "web", "ago": 60,
                       "level": "error", "message": "upstream timeout"}],
             "stats": {"buckets": [], "total": 0, "facets": {}},
             "sql": {}}
  })");
  for (const std::string& line : shown_commands(skill_text())) {
    const std::vector<std::string> words = shell_words(line);
    if (words.size() > 4 && words[1] == "app" && words[2] == "logs" && words[3] == "sql") {
      world["logs"]["sql"][words[4]] = {{"columns", JsonValue::array()},
                                        {"rows", JsonValue::array()}};
    }
  }
  return world;
}

bool starts_with_words(const std::vector<std::string>& args,
                       const std::vector<std::string>& prefix) {
  return args.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), args.begin());
}

// Agents follow the guide literally: every command it shows runs, in the order shown, from a
// directory holding the guide's own app.toml, with the default project chosen as it advises.
// Destroying the app comes last, each time after a deploy, so that every other command finds the
// app with its history.
TEST_F(Skill, EveryCommandItShowsRunsAgainstTheSimulator) {
  SimProcess sim(skill_world());
  Session user(sim);
  TempDir browser;
  write_file(browser.path() / "xdg-open", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(browser.path() / "xdg-open", std::filesystem::perms::owner_all);
  user.env["PATH"] = browser.path().string() + ":" + user.env["PATH"];
  user.write("app.toml", code_block(skill_text(), "toml"));
  ASSERT_EQ(user.run({"projects", "use", "demo"}).status, 0);

  std::vector<std::vector<std::string>> commands;
  std::vector<std::vector<std::string>> destroys;
  for (const std::string& line : shown_commands(skill_text())) {
    std::vector<std::string> args = shell_words(line);
    args.erase(args.begin());
    (starts_with_words(args, {"app", "destroy"}) ? destroys : commands).push_back(std::move(args));
  }
  for (const auto& args : destroys) {
    commands.push_back({"app", "deploy"});
    commands.push_back(args);
  }
  for (const auto& args : commands) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    if (std::ranges::find(args, "-f") != args.end()) {
      // A follow never ends by itself: it is still running, without an error, when it is killed.
      user.timeout = std::chrono::milliseconds(2'000);
      const RunResult run = user.run(args);
      user.timeout = std::chrono::milliseconds(60'000);
      EXPECT_TRUE(run.timed_out) << run.err;
      EXPECT_NE(run.out.find(R"("id":"row-1")"), std::string::npos) << run.out;
      continue;
    }
    // `init` and `launch` write an app.toml, so they start in a directory without one.
    TempDir fresh;
    const bool writes_manifest =
        starts_with_words(args, {"app", "init"}) || starts_with_words(args, {"app", "launch"});
    const RunResult run = writes_manifest ? user.run_in(fresh.path(), args) : user.run(args);
    EXPECT_EQ(run.status, 0) << run.err;
  }

  // The log filters it shows as flags alone, on a bounded query that has a hit.
  for (const std::string& span : code_spans(markdown_section(skill_text(), "## Reading logs"))) {
    if (!span.starts_with('-') || span.find(' ') == std::string::npos ||
        span.find('<') != std::string::npos) {
      continue;
    }
    SCOPED_TRACE(span);
    std::vector<std::string> args = {"app", "logs", "--since", "1h", "-q", "timeout"};
    for (std::string& word : shell_words(span)) {
      args.push_back(std::move(word));
    }
    const RunResult run = user.run(args);
    EXPECT_EQ(run.status, 0) << run.err;
  }
}

// `sample` as a pattern in which "…" stands for any text.
std::regex sample_pattern(std::string_view sample) {
  constexpr std::string_view k_elided = "…";
  std::string pattern;
  while (!sample.empty()) {
    if (sample.starts_with(k_elided)) {
      pattern += ".*";
      sample.remove_prefix(k_elided.size());
      continue;
    }
    if (std::string_view("\\^$.|?*+()[]{}").find(sample.front()) != std::string_view::npos) {
      pattern += '\\';
    }
    pattern += sample.front();
    sample.remove_prefix(1);
  }
  return std::regex(pattern);
}

TEST_F(Skill, OutputItQuotesIsWhatTheBinaryPrints) {
  const std::vector<std::string> spans = code_spans(skill_text());
  // The cost footer: the binary prints it for a page of that many rows and that scan.
  const auto footer = std::ranges::find_if(
      spans, [](const std::string& span) { return span.find(" rows · ") != std::string::npos; });
  ASSERT_NE(footer, spans.end());
  std::smatch scan;
  ASSERT_TRUE(std::regex_match(
      *footer, scan, std::regex(R"((\d+) rows · scanned (\d+)/(\d+) segments \((\d+\.\d) MB\))")))
      << *footer;
  JsonValue world = base_seed(R"({
    "tokens": {"tok-1": {"username": "ada"}},
    "apps": [{"id": "app_web", "project": "demo", "spec": {"name": "web", "image": "img:1"}}],
    "logs": {"rows": []}
  })");
  for (int i = 0; i < std::stoi(scan[1]); ++i) {
    world["logs"]["rows"].push_back({{"id", "row-" + std::to_string(i)},
                                     {"project", "demo"},
                                     {"app", "web"},
                                     {"ago", 60 + i},
                                     {"level", "info"},
                                     {"message", "hello"}});
  }
  world["logs"]["meta"] = {{"segmentsFetched", std::stoi(scan[2])},
                           {"segmentsListed", std::stoi(scan[3])},
                           {"bytesScanned", std::llround(std::stod(scan[4]) * 1'048'576)}};
  world["logs"]["stats"] = {
      {"since", 1}, {"until", 2}, {"total", 0}, {"meta", world["logs"]["meta"]}};
  SimProcess sim(world);
  Session user(sim);
  const RunResult page =
      user.run({"--project", "demo", "-a", "web", "app", "logs", "--since", "1h"});
  EXPECT_EQ(page.status, 0) << page.err;
  EXPECT_TRUE(page.err.ends_with(*footer + "\n")) << page.err;

  // Statistics in JSON mode: the service's answer as it is, and the scan line it quotes as text.
  const auto scan_line = std::ranges::find_if(
      spans, [](const std::string& span) { return span.starts_with("scanned "); });
  ASSERT_NE(scan_line, spans.end());
  const RunResult stats =
      user.run({"--json", "--project", "demo", "-a", "web", "app", "logs", "stats"});
  EXPECT_EQ(stats.status, 0) << stats.err;
  EXPECT_EQ(stats.out, dump_compact(world["logs"]["stats"]) + "\n");
  EXPECT_EQ(stats.err, *scan_line + "\n");

  // The envelopes: a success of the command it names, and a failure.
  bool success_shown = false;
  bool failure_shown = false;
  for (const std::string& span : spans) {
    if (!span.starts_with(R"({"command")")) {
      continue;
    }
    SCOPED_TRACE(span);
    const bool ok = span.find(R"("ok":true)") != std::string::npos;
    (ok ? success_shown : failure_shown) = true;
    std::vector<std::string> args = {"--json", "--project", "demo", "-a", ok ? "web" : "missing"};
    std::smatch named;
    const std::string command =
        std::regex_search(span, named, std::regex(R"~("command":"([a-z.]+)")~")) ? named[1].str()
                                                                                 : "app.status";
    for (std::string& word : shell_words(std::regex_replace(command, std::regex("\\."), " "))) {
      args.push_back(std::move(word));
    }
    const RunResult run = user.run(args);
    EXPECT_EQ(run.status == 0, ok) << run.err;
    std::string printed = ok ? run.out : run.err;
    if (printed.ends_with('\n')) {
      printed.pop_back();
    }
    EXPECT_TRUE(std::regex_match(printed, sample_pattern(span))) << printed;
  }
  EXPECT_TRUE(success_shown && failure_shown);

  // The fields of a log row.
  const std::string_view text = skill_text();
  const std::size_t fields_at = text.find("Row fields");
  ASSERT_NE(fields_at, std::string_view::npos);
  std::vector<std::string> listed =
      code_spans(text.substr(fields_at, text.find(". ", fields_at) - fields_at));
  const RunResult rows =
      user.run({"--json", "--project", "demo", "-a", "web", "app", "logs", "--since", "1h"});
  const JsonValue row = parse_json(rows.out.substr(0, rows.out.find('\n'))).value_or(JsonValue());
  std::vector<std::string> printed;
  for (const auto& [key, value] : row.items()) {
    printed.push_back(key);
  }
  std::ranges::sort(listed);
  EXPECT_EQ(listed, printed);
}

// The exceptions it states to its own rules, each taken from its sentence and held against the
// binary.
TEST_F(Skill, ExceptionsItStatesHold) {
  const std::string text(skill_text());
  SimProcess sim(skill_world());
  Session user(sim);
  const std::vector<std::string> scope = {"--json", "--project", "demo", "-a", "web"};
  const auto with = [&](std::vector<std::string> args, const std::string& more) {
    for (std::string& word : shell_words(more)) {
      args.push_back(std::move(word));
    }
    return args;
  };

  // A command line the parser refuses: plain text and 2, no envelope.
  std::smatch refused;
  ASSERT_TRUE(std::regex_search(
      text, refused,
      std::regex(
          R"(Except: a command line the parser refuses \(an unknown flag such as\s+`([^`]+)`)")));
  const RunResult parse_error = user.run(with(scope, "app deploy " + refused[1].str() + " x"));
  EXPECT_EQ(parse_error.status, 2);
  EXPECT_EQ(parse_error.out, "");
  EXPECT_TRUE(parse_error.err.starts_with("error: ")) << parse_error.err;
  EXPECT_EQ(parse_error.err.find(R"("ok":false)"), std::string::npos) << parse_error.err;

  // Logs without the flags that end following follow until interrupted; the flag it names gives a
  // read that ends.
  std::smatch logs;
  ASSERT_TRUE(std::regex_search(
      text, logs,
      std::regex(
          R"(Except: with none of these, `([^`]+)` \(with `--json` too\)[^;]+;\s+give `([^`]+)` for a read that ends)")));
  user.timeout = std::chrono::milliseconds(2'000);
  const RunResult follow = user.run(with(scope, logs[1].str()));
  EXPECT_TRUE(follow.timed_out) << follow.err;
  EXPECT_NE(follow.out.find(R"("id":"row-1")"), std::string::npos) << follow.out;
  user.timeout = std::chrono::milliseconds(60'000);
  const RunResult bounded = user.run(with(scope, logs[1].str() + " " + logs[2].str() + " 1h"));
  EXPECT_EQ(bounded.status, 0) << bounded.err;
  EXPECT_NE(bounded.out.find(R"("id":"row-1")"), std::string::npos) << bounded.out;
}

// What it says of the cost of a query with `--context`, held against the binary: two hits in two
// resources whose windows each scan the same segments, so counts of every window would show twice
// the first one's; a query without a hit; and a cap.
TEST_F(Skill, TheCostOfAContextQueryIsAsItSays) {
  const std::string text = std::regex_replace(std::string(skill_text()), std::regex("\\s+"), " ");
  ASSERT_NE(text.find("Except with `-q` and `--context`: the scan counts are those of the first "
                      "hit's window alone, a query without a hit reports none (no footer, and "
                      "`meta` holds only `partial`), and a cap gives no cursor."),
            std::string::npos);
  SimProcess sim(base_seed(R"({
    "tokens": {"tok-1": {"username": "ada"}},
    "logs": {"rows": [
      {"id": "hit-a", "project": "demo", "app": "web", "ago": 120, "resourceId": "pod-a",
       "message": "upstream timeout"},
      {"id": "near-a", "project": "demo", "app": "web", "ago": 125, "resourceId": "pod-a",
       "message": "GET /"},
      {"id": "hit-b", "project": "demo", "app": "web", "ago": 60, "resourceId": "pod-b",
       "message": "upstream timeout"}],
      "meta": {"segmentsFetched": 2, "segmentsListed": 5, "bytesScanned": 1048576}}
  })"));
  Session user(sim);
  const auto logs = [&](const std::string& q, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"--project", "demo", "-a", "web",       "app",
                                     "logs",      "-q",   q,    "--context", "30s"};
    args.insert(args.end(), more.begin(), more.end());
    return user.run(args);
  };

  const RunResult hits = logs("timeout");
  EXPECT_EQ(hits.status, 0) << hits.err;
  EXPECT_EQ(std::ranges::count(hits.out, '\n'), 3) << hits.out;
  EXPECT_EQ(hits.err, "3 rows · scanned 2/5 segments (1.0 MB)\n");

  const RunResult none = logs("zzz");
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out + none.err, "");
  const RunResult none_json = logs("zzz", {"--json"});
  EXPECT_EQ(none_json.status, 0) << none_json.err;
  const JsonValue summary =
      parse_json(none_json.err.substr(0, none_json.err.find('\n'))).value_or(JsonValue());
  EXPECT_EQ(summary["meta"], JsonValue({{"partial", false}})) << none_json.err;

  const RunResult capped = logs("timeout", {"--limit", "1", "--json"});
  EXPECT_EQ(capped.status, 0) << capped.err;
  const JsonValue capped_summary =
      parse_json(capped.err.substr(0, capped.err.find('\n'))).value_or(JsonValue());
  EXPECT_EQ(capped_summary["partial"], true) << capped.err;
  EXPECT_EQ(capped_summary["cursor"], nullptr) << capped.err;
}

// Exactly the flags it says end following end it, and `-f` brings it back where it says so.
TEST_F(Skill, TheFlagsItSaysEndFollowingEndIt) {
  const std::string text = std::regex_replace(std::string(skill_text()), std::regex("\\s+"), " ");
  std::smatch ending;
  ASSERT_TRUE(std::regex_search(
      text, ending,
      std::regex(R"(`--no-follow` ends following, and so do (.+?) unless `-f` is given too, and )"
                 R"(`-q` with `--context` even with `-f`\. No other flag ends it: without `-q`, )"
                 R"(`--context` is ignored\.)")));
  SimProcess sim(skill_world());
  Session user(sim);
  const std::string scope = "--json --project demo -a web app logs ";
  const auto ends = [&](const std::string& flags) {
    SCOPED_TRACE(flags);
    user.timeout = std::chrono::milliseconds(60'000);
    const RunResult run = user.run(shell_words(scope + flags));
    EXPECT_EQ(run.status, 0) << run.err;
  };
  // A follow never ends by itself: it is still running, without an error, when it is killed.
  const auto follows = [&](const std::string& flags) {
    SCOPED_TRACE(flags);
    user.timeout = std::chrono::milliseconds(2'000);
    const RunResult run = user.run(shell_words(scope + flags));
    EXPECT_TRUE(run.timed_out) << run.err;
    EXPECT_NE(run.out.find(R"("id":"row-1")"), std::string::npos) << run.out;
  };
  // A value each flag it names takes, on a query the one row matches.
  const std::map<std::string, std::string> values = {
      {"--since", "1h"}, {"--until", "1s"}, {"--cursor", "0"}};
  ends("--no-follow");
  const std::vector<std::string> named = code_spans(ending[1].str());
  EXPECT_FALSE(named.empty());
  for (const std::string& flag : named) {
    ASSERT_TRUE(values.contains(flag)) << flag;
    ends(flag + " " + values.at(flag));
    follows("-f " + flag + " " + values.at(flag));
  }
  ends("-f -q timeout --context 30s");
  follows("-q timeout");
  follows("--context 30s");
}

} // namespace
} // namespace kelto::test
