// The completion scripts loaded into the real shells: each must load cleanly and complete
// commands from the same tree that parses the command line.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "process.hpp"

namespace kelto::test {
namespace {

// Fixture for each test: a fresh temp home, and two helpers that both build their environment from
// base_env on that home, so the generated script and the shell that loads it see the same
// settings.
class Completions : public ::testing::Test {
protected:
  TempDir home;

  // Takes args by value so the binary path can be put in front in place. No cwd or timeout is set
  // here, unlike shell().
  RunResult kelto(std::vector<std::string> args) const {
    args.insert(args.begin(), KELTO_BIN);
    return run_process({.argv = std::move(args), .env = base_env(home.path())});
  }

  // The script for `shell`, saved in the temp home.
  std::filesystem::path script(const std::string& shell, const std::string& file_name) const {
    // The script comes from kelto itself. Failures are EXPECTs, not ASSERTs, so the path is still
    // returned and the shell step still runs, showing its own errors too.
    const RunResult run = kelto({"cli", "completions", shell});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const auto path = home.path() / file_name;
    write_file(path, run.out);
    return path;
  }

  // Runs a real shell with the temp home as cwd and optional stdin. The 30-second timeout bounds a
  // shell that would otherwise wait forever.
  RunResult shell(std::vector<std::string> argv, std::string stdin_text = "") const {
    auto env = base_env(home.path());
    // A dumb terminal, so the shells have no terminal features to use and their output can be
    // compared byte for byte.
    env["TERM"] = "dumb";
    return run_process({.argv = std::move(argv),
                        .env = env,
                        .cwd = home.path(),
                        .stdin_text = std::move(stdin_text),
                        .timeout = std::chrono::milliseconds(30'000)});
  }
};

// The helper t fills COMP_WORDS, COMP_CWORD, COMP_LINE and COMP_POINT as if the cursor sat after
// the last word. sed pulls out the function name that `complete -F` registered for kelto, and t
// calls it. COMPREPLY is printed space-joined, one line per call, so each t maps to one expected
// line below.
TEST_F(Completions, BashCompletesCommandsOptionsAndShells) {
  const auto path = script("bash", "kelto.bash");
  const RunResult run =
      shell({"/usr/bin/bash", "--norc", "-c",
             "source /usr/share/bash-completion/bash_completion && source " + path.string() + R"( &&
        t() { COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
              $(complete -p kelto | sed 's/.*-F \([^ ]*\) .*/\1/') kelto; echo "${COMPREPLY[*]}"; }
        t kelto ap; t kelto app de; t kelto --project demo app de; t kelto -a web app scale --re
        t kelto cli completions ''; t kelto app deploy --image ''; t kelto --json app deploy --im
        t kelto cre; t kelto credential-helper ''; t kelto --json credential-helper s
        t kelto app logs stats --u; t kelto app logs sql 'SELECT 1' --li; t kelto app logs stats --no-
        t kelto app logs stats --sc; t kelto app logs --sc)"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Traced by call: `kelto cre` gives the empty eighth line, yet `credential-helper ''` gives its
  // verbs. Global options such as `--project demo` or `-a web` before the verb leave `app de`
  // completing the same way. `--image ''` expects a value, so its line is empty. `logs stats --sc`
  // is empty while `logs --sc` offers --schema.
  EXPECT_EQ(run.out, "app\n"
                     "deploy destroy\n"
                     "deploy destroy\n"
                     "--replicas\n"
                     "bash elvish fish powershell zsh\n"
                     "\n"
                     "--image\n"
                     "\n"
                     "get store erase list\n"
                     "store\n"
                     // The logs flags its verbs accept, and only those.
                     "--until --utc\n"
                     "--limit\n"
                     "--no-color\n"
                     "\n"
                     "--schema\n");
}

// `complete -C` prints each candidate for the given line, with its help text after a tab when
// there is one. The hidden command's verbs here come with no text, and `kelto cre` adds no line at
// all.
TEST_F(Completions, FishCompletesWithHelpTexts) {
  const auto path = script("fish", "kelto.fish");
  const RunResult run =
      shell({"/usr/bin/fish", "--no-config", "-c",
             "source " + path.string() +
                 "; complete -C 'kelto app de'; complete -C 'kelto auth log'; "
                 "complete -C 'kelto vm create --us'; "
                 "complete -C 'kelto cre'; complete -C 'kelto credential-helper '; "
                 "complete -C 'kelto app logs sql --con'; complete -C 'kelto app logs stats --f'"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "deploy\tDeploy the app.toml spec (create-or-update), stream events → converged\n"
            "destroy\tDestroy the app (level-triggered teardown)\n"
            "login\tLog in via your identity provider (browser), through the cplane broker\n"
            "logout\tClear the cached login (best-effort server-side revoke)\n"
            "--user-data\tUSER_DATA — cloud-init user-data: a literal string, or `@path` to read "
            "a file\n"
            "erase\nget\nlist\nstore\n"
            "--context\tCONTEXT — With -q: also fetch ±this window of the same stream around "
            "each hit (`30s`)\n");
}

// compinit -u skips the insecure-directory check and -d keeps its dump file in the temp home. The
// first print shows the function registered in $_comps for kelto. CURRENT is the 1-based index in
// words of the word being completed, e.g. 4 for the empty word after `--json cli`.
TEST_F(Completions, ZshLoadsAfterCompinitAndDescribesTheLevel) {
  const auto path = script("zsh", "_kelto");
  // `_describe` only works inside a completion widget; outside one it is replaced by a stub that
  // prints what it was given, which is the generated function's whole answer.
  const RunResult run =
      shell({"/usr/bin/zsh", "-f", "-c",
             "autoload -U compinit && compinit -u -d " + (home.path() / "zcompdump").string() +
                 " && source " + path.string() + R"( && print -r -- $_comps[kelto] &&
        _describe() { print -rl -- ${(P)4} } &&
        words=(kelto --json cli ''); CURRENT=4; $_comps[kelto];
        words=(kelto cli completions ''); CURRENT=4; $_comps[kelto];
        words=(kelto credential-helper ''); CURRENT=3; $_comps[kelto];
        _describe() { print -rl -- ${(M)${(P)4}:#--(q|s|f)*} } &&
        words=(kelto app logs stats --); CURRENT=5; $_comps[kelto])"});
  // The second stub keeps only entries starting with --q, --s or --f. So the output checks that
  // stats offers --since, --source, --stream and --query but not --follow.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "__kelto_main\n"
                     "skill:Print the bundled Claude Code skill, or install it into "
                     "~/.claude/skills\n"
                     "completions:Generate a shell completion script (install: redirect into your "
                     "shell's completions dir, e.g. `kelto cli completions fish > "
                     "~/.config/fish/completions/kelto.fish`)\n"
                     "upgrade:Update this CLI to the version published on get.kelto.example\n"
                     "bash\nelvish\nfish\npowershell\nzsh\n"
                     "get\nstore\nerase\nlist\n"
                     "--since:SINCE — Lower time bound: a duration (`2h`, `30m`, `7d`), an "
                     "RFC-3339 instant, or `HH:MM` (today at that time). Implies --no-follow\n"
                     "--source:SOURCE — Record origin: container | kernel | console | app\n"
                     "--stream:STREAM — Container stream: stdout | stderr\n"
                     "--query:Q — Server-side text match over the body AND the extracted "
                     "attributes\n");
}

// The completer is called directly and its candidates' stems are written to a file, since the
// session's own output is a terminal transcript.
TEST_F(Completions, ElvishScriptEvaluatesAndCompletesInTheEditor) {
  // The completer lives in the line editor, which exists only in an interactive shell: `script`
  // gives elvish a terminal.
  if (!std::filesystem::exists("/usr/bin/script")) {
    GTEST_SKIP() << "script(1) is missing";
  }
  const auto path = script("elvish", "kelto.elv");
  // The file is built up across three calls: the first overwrites it, the next two append.
  const auto out = home.path() / "candidates";
  const RunResult run =
      shell({"/usr/bin/script", "-qec", "elvish -norc", "/dev/null"},
            "eval (slurp < " + path.string() + ")\n" +
                "$edit:completion:arg-completer[kelto] kelto --json cli '' | each {|c| echo "
                "$c[stem]} > " +
                out.string() +
                "\n$edit:completion:arg-completer[kelto] kelto credential-helper '' | each {|c| "
                "echo $c[stem]} >> " +
                out.string() +
                "\nuse str\n$edit:completion:arg-completer[kelto] kelto app logs sql 'SELECT 1' "
                "--u | each {|c| if (str:has-prefix $c[stem] --u) { echo $c[stem] } } >> " +
                out.string() + "\nexit\n");
  EXPECT_EQ(run.status, 0) << run.out;
  // Expected, in order: the cli verbs, the hidden command's verbs, and the two --u flags that sql
  // accepts.
  EXPECT_EQ(read_file(out),
            "skill\ncompletions\nupgrade\nget\nstore\nerase\nlist\n--until\n--utc\n");
}

TEST_F(Completions, PowerShellScriptShapeAndJsonEnvelope) {
  // No Debian package of PowerShell exists, so only the script's shape is checked here.
  const RunResult run = kelto({"--json", "cli", "completions", "powershell"});
  EXPECT_EQ(run.status, 0) << run.err;
  // With --json the script body is followed by a one-line envelope. The test requires it at the
  // very end and strips it to get the body.
  const std::string envelope =
      R"({"command":"cli.completions","data":{"shell":"PowerShell"},"ok":true})"
      "\n";
  ASSERT_TRUE(run.out.ends_with(envelope));
  const std::string body = run.out.substr(0, run.out.size() - envelope.size());
  EXPECT_NE(body.find("Register-ArgumentCompleter -Native -CommandName kelto"), std::string::npos);
  // Entries that must appear somewhere: subcommand tables, option lists and the shell choices.
  for (const std::string entry :
       {"'kelto cli' = @{", "@('completions', ", "'kelto db' = @{", "'kelto vm' = @{",
        "'kelto auth' = @{", "'kelto projects' = @{", "@('--offering', ",
        "Choices = @('bash', 'elvish', 'fish', "
        "'powershell', 'zsh')"}) {
    EXPECT_NE(body.find(entry), std::string::npos) << entry;
  }
  // A hidden command is followed when typed, never offered.
  EXPECT_NE(body.find("Hidden = @('credential-helper')"), std::string::npos);
  // The entry pattern for a visible command, `@('name', `, must never occur for credential-helper.
  EXPECT_EQ(body.find("@('credential-helper', "), std::string::npos);
  EXPECT_NE(body.find("Choices = @('get', 'store', 'erase', 'list')"), std::string::npos);
  // The logs flags that its verbs accept are offered there; those that precede the verb are not.
  const std::size_t stats = body.find("'kelto app logs stats' = @{");
  ASSERT_NE(stats, std::string::npos);
  // The stats entry runs up to its closing brace at two-space indent. Searching only this slice
  // keeps options listed under other commands from matching.
  const std::string stats_node = body.substr(stats, body.find("\n  }", stats) - stats);
  for (const std::string option : {"--buckets", "--since", "-q", "--limit", "--utc", "--json"}) {
    EXPECT_NE(stats_node.find("@('" + option + "', "), std::string::npos) << option;
  }
  // These options belong before the verb or at the top level, so the stats entry must not list
  // them.
  for (const std::string option : {"--follow", "-f", "--no-follow", "--schema", "--version"}) {
    EXPECT_EQ(stats_node.find("@('" + option + "', "), std::string::npos) << option;
  }
  // An unknown shell is a usage error: exit status 2, with the accepted choices named in braces on
  // stderr.
  const RunResult bad = kelto({"cli", "completions", "tcsh"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("{bash,elvish,fish,powershell,zsh}"), std::string::npos) << bad.err;
}

} // namespace
} // namespace kelto::test
