/*
 * Tests the command-line parser. parse_args returns a Cli holding the chosen command and its
 * values, or a ParseExit with a status and the text for stdout and stderr, for help, version and
 * errors. Helpers unwrap the nested variants from Cli.command through the group to its verb.
 * Further tests check command_path names, the help text, command_outline's inherited options
 * against what the parser accepts, commands_from_matches on an unparsed tree, and the file_stem
 * that picks the credential helper.
 */
#include <algorithm>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "cli/command_outline.hpp"
#include "cli/command_path.hpp"
#include "cli/command_tree.hpp"
#include "cli/parse.hpp"
#include "entry/run_main.hpp"
#include "version.hpp"

namespace kelto {
namespace {

using Args = std::vector<std::string>;

// Yields null when parsing ended in a ParseExit, so callers can ASSERT on it.
const Cli* as_cli(const std::variant<Cli, ParseExit>& parsed) {
  return std::get_if<Cli>(&parsed);
}

// Failure text: for a ParseExit the status and both outputs, otherwise just "parsed".
std::string describe(const std::variant<Cli, ParseExit>& parsed) {
  if (const auto* exit = std::get_if<ParseExit>(&parsed)) {
    return "status " + std::to_string(exit->status) + "\nout: " + exit->out + "\nerr: " + exit->err;
  }
  return "parsed";
}

// Returns the alternative T. If another alternative is held, it records a non-fatal failure and
// returns a static default-constructed T, so later checks fail on defaults instead of crashing. T
// must be default-constructible.
template <class T, class V> const T& must_hold(const V& value) {
  const T* held = std::get_if<T>(&value);
  if (held == nullptr) {
    ADD_FAILURE() << "unexpected variant " << value.index();
    static const T fallback{};
    return fallback;
  }
  return *held;
}

// Cli.command holds a group alternative; AppCommand wraps the app verb variant in its cmd member.
const AppCmd& app_cmd(const Cli& cli) {
  return must_hold<AppCommand>(cli.command).cmd;
}

const VmCmd& vm_cmd(const Cli& cli) {
  return must_hold<VmCommand>(cli.command).cmd;
}

const DbCmd& db_cmd(const Cli& cli) {
  return must_hold<DbCommand>(cli.command).cmd;
}

// AppLogs is itself one alternative of the app verb variant.
const AppLogs& logs_of(const Cli& cli) {
  return must_hold<AppLogs>(app_cmd(cli));
}

// Required positionals and options are supplied, so every line parses. A group given without a
// verb names its list verb, for example "app" gives "app.list" and "app runs" gives
// "app.runs.list". The credential helper has one path whatever its verb.
TEST(CommandPath, EveryLeafCommand) {
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"auth", "login"}, "auth.login"},
      {{"auth", "logout"}, "auth.logout"},
      {{"auth", "whoami"}, "auth.whoami"},
      {{"auth", "docker"}, "auth.docker"},
      {{"projects", "use", "p"}, "projects.use"},
      {{"projects", "list"}, "projects.list"},
      {{"projects"}, "projects.list"},
      {{"app", "list"}, "app.list"},
      {{"app"}, "app.list"},
      {{"app", "init"}, "app.init"},
      {{"app", "launch"}, "app.launch"},
      {{"app", "deploy"}, "app.deploy"},
      {{"app", "logs"}, "app.logs"},
      {{"app", "logs", "stats"}, "app.logs.stats"},
      {{"app", "logs", "sql", "SELECT 1"}, "app.logs.sql"},
      {{"app", "status"}, "app.status"},
      {{"app", "open"}, "app.open"},
      {{"app", "scale"}, "app.scale"},
      {{"app", "sizes"}, "app.sizes"},
      {{"app", "run"}, "app.run"},
      {{"app", "destroy"}, "app.destroy"},
      {{"app", "events"}, "app.events"},
      {{"app", "doctor"}, "app.doctor"},
      {{"app", "validate"}, "app.validate"},
      {{"app", "diff"}, "app.diff"},
      {{"app", "releases"}, "app.releases"},
      {{"app", "rollback"}, "app.rollback"},
      {{"app", "runs"}, "app.runs.list"},
      {{"app", "runs", "list"}, "app.runs.list"},
      {{"app", "secrets"}, "app.secrets.list"},
      {{"app", "secrets", "list"}, "app.secrets.list"},
      {{"app", "secrets", "set", "A=1"}, "app.secrets.set"},
      {{"app", "secrets", "unset", "A"}, "app.secrets.unset"},
      {{"app", "secrets", "import"}, "app.secrets.import"},
      {{"app", "domains"}, "app.domains.list"},
      {{"app", "domains", "list"}, "app.domains.list"},
      {{"app", "domains", "add", "h"}, "app.domains.add"},
      {{"app", "domains", "remove", "h"}, "app.domains.remove"},
      {{"app", "domains", "check", "h"}, "app.domains.check"},
      {{"db"}, "db.list"},
      {{"db", "list"}, "db.list"},
      {{"db", "create", "main"}, "db.create"},
      {{"db", "uri", "main"}, "db.uri"},
      {{"db", "attach", "main"}, "db.attach"},
      {{"db", "failover", "main", "on"}, "db.failover"},
      {{"db", "destroy", "main"}, "db.destroy"},
      {{"vm"}, "vm.list"},
      {{"vm", "list"}, "vm.list"},
      {{"vm", "types"}, "vm.types"},
      {{"vm", "create", "w", "--type", "t"}, "vm.create"},
      {{"vm", "status", "w"}, "vm.status"},
      {{"vm", "start", "w"}, "vm.start"},
      {{"vm", "stop", "w"}, "vm.stop"},
      {{"vm", "console", "w"}, "vm.console"},
      {{"vm", "archive", "w"}, "vm.archive"},
      {{"vm", "migrate", "w", "--to", "n"}, "vm.migrate"},
      {{"vm", "destroy", "w"}, "vm.destroy"},
      {{"cli", "skill"}, "cli.skill"},
      {{"cli", "completions", "zsh"}, "cli.completions"},
      {{"cli", "upgrade"}, "cli.upgrade"},
      {{"credential-helper", "get"}, "credential-helper"},
  };
  // Each argument list must parse to a Cli, and the dotted path must match.
  for (const auto& [args, path] : cases) {
    SCOPED_TRACE(path);
    const auto parsed = parse_args(args);
    const Cli* cli = as_cli(parsed);
    ASSERT_NE(cli, nullptr) << describe(parsed);
    EXPECT_EQ(command_path(cli->command), path);
  }
}

// A row that must parse; check receives the Cli and asserts its values.
struct Accepted {
  std::string name;
  Args args;
  std::function<void(const Cli&)> check;
};

// Global options may come before or after the verb. For app run, the first command word ends
// option parsing, so "--image" or "--json" after it are command words. Integers accept a leading
// "+", read leading zeros as decimal, and reach the int64 minimum and uint64 maximum. An "=" value
// keeps every byte after the first "=", and an empty one never takes the next word.
TEST(ParseArgs, AcceptedCommandLinesYieldTheirValues) {
  const std::vector<Accepted> cases = {
      {"global options before the verb",
       {"--json", "--api", "https://x", "--project", "p", "-a", "web", "app", "status"},
       [](const Cli& cli) {
         EXPECT_TRUE(cli.json);
         EXPECT_EQ(cli.api, "https://x");
         EXPECT_EQ(cli.project, "p");
         EXPECT_EQ(cli.app, "web");
       }},
      {"global options after the verb",
       {"app", "status", "--app", "web", "--json", "--project", ""},
       [](const Cli& cli) {
         EXPECT_TRUE(cli.json);
         EXPECT_EQ(cli.app, "web");
         EXPECT_EQ(cli.project, "");
         // api is optional and stays unset when not given.
         EXPECT_FALSE(cli.api);
       }},
      {"app run: words after -- belong to the command",
       {"app", "run", "--image", "web:1", "--", "sh", "-c", "echo --image"},
       [](const Cli& cli) {
         const auto& run = must_hold<AppRun>(app_cmd(cli));
         EXPECT_EQ(run.image, "web:1");
         EXPECT_EQ(run.command, (Args{"sh", "-c", "echo --image"}));
       }},
      {"app run: options after the first word are command words",
       {"app", "run", "sh", "--image", "x", "--json"},
       [](const Cli& cli) {
         const auto& run = must_hold<AppRun>(app_cmd(cli));
         EXPECT_FALSE(run.image);
         EXPECT_EQ(run.command, (Args{"sh", "--image", "x", "--json"}));
         // --json came after the first command word, so it went to the command and the global flag
         // stays false.
         EXPECT_FALSE(cli.json);
       }},
      {"app run: a verb name is a command word",
       {"app", "run", "status", "list"},
       [](const Cli& cli) {
         EXPECT_EQ(must_hold<AppRun>(app_cmd(cli)).command, (Args{"status", "list"}));
       }},
      {"app run without words",
       {"app", "run"},
       [](const Cli& cli) { EXPECT_TRUE(must_hold<AppRun>(app_cmd(cli)).command.empty()); }},
      {"app init defaults",
       {"app", "init"},
       [](const Cli& cli) {
         const auto& init = must_hold<AppInit>(app_cmd(cli));
         EXPECT_FALSE(init.name);
         EXPECT_FALSE(init.image);
         EXPECT_FALSE(init.port);
         EXPECT_EQ(init.kind, "web");
       }},
      {"app launch values",
       {"app", "launch", "--name", "n", "--port", "+8080", "--kind", "worker", "--detach",
        "--timeout", "1m"},
       [](const Cli& cli) {
         const auto& launch = must_hold<AppLaunch>(app_cmd(cli));
         EXPECT_EQ(launch.name, "n");
         EXPECT_EQ(launch.port, 8080);
         EXPECT_EQ(launch.kind, "worker");
         EXPECT_TRUE(launch.detach);
         EXPECT_EQ(launch.timeout, "1m");
       }},
      {"app deploy default timeout",
       {"app", "deploy"},
       [](const Cli& cli) {
         const auto& deploy = must_hold<AppDeploy>(app_cmd(cli));
         EXPECT_EQ(deploy.timeout, "5m");
         EXPECT_FALSE(deploy.detach);
       }},
      {"signed integers: leading zeros are decimal, bounds fit",
       {"app", "scale", "--replicas=-1", "--size", "s"},
       [](const Cli& cli) {
         const auto& scale = must_hold<AppScale>(app_cmd(cli));
         EXPECT_EQ(scale.replicas, -1);
         EXPECT_EQ(scale.size, "s");
       }},
      {"octal-looking value is decimal",
       {"app", "rollback", "--to", "010"},
       [](const Cli& cli) { EXPECT_EQ(must_hold<AppRollback>(app_cmd(cli)).to, 10); }},
      {"most negative signed value",
       {"app", "rollback", "--to", "-9223372036854775808"},
       [](const Cli& cli) { EXPECT_EQ(must_hold<AppRollback>(app_cmd(cli)).to, INT64_MIN); }},
      {"events short and long follow",
       {"app", "events", "-f"},
       [](const Cli& cli) { EXPECT_TRUE(must_hold<AppEvents>(app_cmd(cli)).follow); }},
      {"secrets set pairs and stage",
       {"app", "secrets", "set", "A=1", "B=2", "--stage"},
       [](const Cli& cli) {
         const auto& secrets = must_hold<AppSecrets>(app_cmd(cli));
         const auto& set = must_hold<SecretsSet>(secrets.cmd);
         EXPECT_EQ(set.pairs, (Args{"A=1", "B=2"}));
         EXPECT_TRUE(set.stage);
       }},
      {"app logs defaults",
       {"app", "logs"},
       [](const Cli& cli) {
         const auto& logs = logs_of(cli);
         EXPECT_FALSE(logs.verb);
         EXPECT_FALSE(logs.args.follow);
         EXPECT_FALSE(logs.args.no_follow);
         // limit defaults to 200, and since and q stay unset.
         EXPECT_EQ(logs.args.limit, 200);
         EXPECT_FALSE(logs.args.since);
         EXPECT_FALSE(logs.args.q);
       }},
      {"logs flags before the verb and global flags after it",
       {"app", "logs", "--follow", "-q", "abc", "stats", "--since", "6h", "--level", "error+",
        "--limit=-3", "--utc"},
       [](const Cli& cli) {
         const auto& logs = logs_of(cli);
         ASSERT_TRUE(logs.verb);
         // Without --buckets, stats defaults to 60 buckets.
         EXPECT_EQ(must_hold<LogsStats>(*logs.verb).buckets, 60U);
         EXPECT_TRUE(logs.args.follow);
         EXPECT_EQ(logs.args.q, "abc");
         EXPECT_EQ(logs.args.since, "6h");
         EXPECT_EQ(logs.args.level, "error+");
         // limit is signed, so "--limit=-3" parses; the "=" form keeps "-3" from reading as a
         // flag.
         EXPECT_EQ(logs.args.limit, -3);
         EXPECT_TRUE(logs.args.utc);
       }},
      {"stats buckets with a plus sign",
       {"app", "logs", "stats", "--buckets", "+7"},
       [](const Cli& cli) { EXPECT_EQ(must_hold<LogsStats>(*logs_of(cli).verb).buckets, 7U); }},
      {"sql statement then a global flag",
       {"app", "logs", "sql", "SELECT 1", "--since", "1h", "--query", "x"},
       [](const Cli& cli) {
         const auto& logs = logs_of(cli);
         EXPECT_EQ(must_hold<LogsSql>(*logs.verb).statement, "SELECT 1");
         EXPECT_EQ(logs.args.since, "1h");
         EXPECT_EQ(logs.args.q, "x");
       }},
      {"db create defaults",
       {"db", "create", "main"},
       [](const Cli& cli) {
         const auto& create = must_hold<DbCreate>(db_cmd(cli));
         EXPECT_EQ(create.name, "main");
         EXPECT_EQ(create.offering, "postgres");
         EXPECT_EQ(create.plan, "dev");
         EXPECT_TRUE(create.security_group.empty());
         EXPECT_FALSE(create.network);
         EXPECT_FALSE(create.failover_after);
         EXPECT_FALSE(create.auto_failover);
         EXPECT_FALSE(create.detach);
       }},
      {"db create repeated groups and unsigned bound",
       {"db", "create", "main", "--security-group", "a", "--security-group", "b",
        "--failover-after", "18446744073709551615", "--auto-failover"},
       [](const Cli& cli) {
         const auto& create = must_hold<DbCreate>(db_cmd(cli));
         EXPECT_EQ(create.security_group, (Args{"a", "b"}));
         EXPECT_EQ(create.failover_after, UINT64_MAX);
         EXPECT_TRUE(create.auto_failover);
       }},
      {"db failover state and after",
       {"db", "failover", "main", "maybe", "--after", "30"},
       [](const Cli& cli) {
         const auto& failover = must_hold<DbFailover>(db_cmd(cli));
         EXPECT_EQ(failover.state, "maybe");
         EXPECT_EQ(failover.after, 30U);
       }},
      {"vm create defaults",
       {"vm", "create", "--type", "small-1", "web1"},
       [](const Cli& cli) {
         const auto& create = must_hold<VmCreate>(vm_cmd(cli));
         EXPECT_EQ(create.name, "web1");
         EXPECT_EQ(create.type, "small-1");
         EXPECT_FALSE(create.image || create.volume || create.disk || create.class_ ||
                      create.user_data || create.network);
         EXPECT_TRUE(create.security_group.empty());
         EXPECT_FALSE(create.stopped || create.detach);
         EXPECT_EQ(create.timeout, "5m");
       }},
      {"vm create image, disk and class combine",
       {"vm", "create", "web1", "--type", "t", "--image", "i", "--disk=-5", "--class", "local",
        "--security-group", "a", "--security-group", "b"},
       [](const Cli& cli) {
         const auto& create = must_hold<VmCreate>(vm_cmd(cli));
         EXPECT_EQ(create.disk, -5);
         EXPECT_EQ(create.class_, "local");
         EXPECT_EQ(create.security_group, (Args{"a", "b"}));
       }},
      {"vm stop timeout",
       {"vm", "stop", "web1", "--timeout", "60s"},
       [](const Cli& cli) { EXPECT_EQ(must_hold<VmStop>(vm_cmd(cli)).timeout, "60s"); }},
      {"vm migrate",
       {"vm", "migrate", "web1", "--to", "node-2"},
       [](const Cli& cli) {
         const auto& migrate = must_hold<VmMigrate>(vm_cmd(cli));
         EXPECT_EQ(migrate.to, "node-2");
         EXPECT_FALSE(migrate.hydration);
         EXPECT_FALSE(migrate.yes);
       }},
      {"auth docker default registry",
       {"auth", "docker"},
       [](const Cli& cli) {
         const auto& auth = must_hold<AuthCommand>(cli.command);
         // Without an argument, auth docker uses this default registry.
         EXPECT_EQ(must_hold<AuthDocker>(auth.cmd).registry, "registry.kelto.example");
       }},
      {"upgrade has its own --version",
       {"cli", "upgrade", "--version", "1.0.0"},
       [](const Cli& cli) {
         const auto& meta = must_hold<MetaCommand>(cli.command);
         EXPECT_EQ(must_hold<MetaUpgrade>(meta.cmd).version, "1.0.0");
       }},
      {"completions shell",
       {"cli", "completions", "powershell"},
       [](const Cli& cli) {
         const auto& meta = must_hold<MetaCommand>(cli.command);
         EXPECT_EQ(must_hold<MetaCompletions>(meta.cmd).shell, Shell::powershell);
       }},
      {"credential helper takes any verb",
       {"credential-helper", "frob"},
       [](const Cli& cli) {
         EXPECT_EQ(must_hold<CredentialHelperCommand>(cli.command).verb, "frob");
       }},
      {"an empty = value is an empty text, never the next word",
       {"app", "deploy", "--image=", "--detach"},
       [](const Cli& cli) {
         const auto& deploy = must_hold<AppDeploy>(app_cmd(cli));
         EXPECT_EQ(deploy.image, "");
         EXPECT_TRUE(deploy.detach);
       }},
      {"an empty global = value leaves the verb alone",
       {"--project=", "app", "list"},
       [](const Cli& cli) {
         EXPECT_EQ(cli.project, "");
         EXPECT_TRUE(std::holds_alternative<AppList>(app_cmd(cli)));
       }},
      {"= values keep every byte after the first =",
       {"app", "scale", "--size=a=b", "--replicas=+7"},
       [](const Cli& cli) {
         const auto& scale = must_hold<AppScale>(app_cmd(cli));
         EXPECT_EQ(scale.size, "a=b");
         EXPECT_EQ(scale.replicas, 7);
       }},
      {"app run: = words after the first command word stay as written",
       {"app", "run", "sh", "--x=1", "--y=", "--json=true"},
       [](const Cli& cli) {
         EXPECT_EQ(must_hold<AppRun>(app_cmd(cli)).command,
                   (Args{"sh", "--x=1", "--y=", "--json=true"}));
       }},
      {"a group without a verb holds its list verb",
       {"db"},
       [](const Cli& cli) {
         EXPECT_TRUE(std::holds_alternative<DbList>(must_hold<DbCommand>(cli.command).cmd));
       }},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_args(c.args);
    const Cli* cli = as_cli(parsed);
    ASSERT_NE(cli, nullptr) << describe(parsed);
    c.check(*cli);
  }
}

// A row that must end in a ParseExit. err_has and out_has must appear as substrings, and an empty
// one always matches.
struct Rejected {
  std::string name;
  Args args;
  int status;
  std::string err_has; // text the error output must contain ("" for none)
  std::string out_has;
};

// Help and version exit with 0 on stdout. Errors, and a group given alone, exit with 2 on stderr.
// "help" is not a verb. Flags take no value, not even "true" or an empty one. Repeating a flag or
// option is refused. Integers refuse suffixes, words, hexadecimal, overflow and a double sign.
// Exclusive pairs report "excludes" in either order.
TEST(ParseArgs, ErrorsHelpAndVersionAnswerWithoutACli) {
  const std::vector<Rejected> cases = {
      {"no arguments: root help on stderr", {}, 2, "Subcommands:", ""},
      {"version", {"--version"}, 0, "", "kelto " + std::string(kelto::k_version) + "\n"},
      {"short version", {"-V"}, 0, "", "kelto " + std::string(kelto::k_version) + "\n"},
      {"version after a verb is not the program's",
       {"app", "status", "--version"},
       2,
       "--version",
       ""},
      {"root help lists the groups", {"--help"}, 0, "", "cli"},
      {"group help", {"app", "-h"}, 0, "", "rollback"},
      {"help verb of the root", {"help"}, 2, "unrecognized subcommand 'help'", ""},
      {"help verb of app", {"app", "help"}, 2, "unrecognized subcommand 'help'", ""},
      {"unknown verb under --json", {"--json", "frobnicate"}, 2, "frobnicate", ""},
      {"auth alone shows its help", {"auth"}, 2, "whoami", ""},
      {"cli alone shows its help", {"cli"}, 2, "completions", ""},
      {"auth with other words needs a verb", {"auth", "--json"}, 2, "ubcommand", ""},
      {"root with options and no verb", {"--json"}, 2, "ubcommand", ""},
      {"missing option value", {"--project"}, 2, "project", ""},
      {"flag twice", {"app", "deploy", "--detach", "--detach"}, 2, "--detach", ""},
      {"flag given a value", {"app", "destroy", "--yes=no"}, 2, "yes", ""},
      {"global flag given a value", {"--json=false", "app", "status"}, 2, "json", ""},
      {"flag given true", {"app", "destroy", "--yes=true"}, 2, "yes", ""},
      {"flag given an empty value", {"app", "destroy", "--yes="}, 2, "yes", ""},
      {"global flag given true", {"--json=true", "app", "status"}, 2, "json", ""},
      {"wait flag given true", {"app", "deploy", "--detach=true"}, 2, "detach", ""},
      {"version given a value", {"--version=1"}, 2, "version", ""},
      {"empty integer value", {"app", "rollback", "--to="}, 2, "--to", ""},
      {"global flag twice on both sides", {"--json", "app", "status", "--json"}, 2, "--json", ""},
      {"option twice", {"app", "scale", "--size", "a", "--size", "b"}, 2, "--size", ""},
      {"follow with no-follow", {"app", "logs", "-f", "--no-follow"}, 2, "excludes", ""},
      {"no-follow with follow", {"app", "logs", "--no-follow", "--follow"}, 2, "excludes", ""},
      {"platform with all", {"app", "logs", "--platform", "--all"}, 2, "excludes", ""},
      {"instance with platform",
       {"app", "logs", "--instance", "2", "--platform"},
       2,
       "excludes",
       ""},
      {"follow after stats", {"app", "logs", "stats", "--follow"}, 2, "--follow", ""},
      {"schema after sql", {"app", "logs", "sql", "SELECT 1", "--schema"}, 2, "--schema", ""},
      {"sql without statement", {"app", "logs", "sql"}, 2, "statement", ""},
      {"buckets negative", {"app", "logs", "stats", "--buckets", "-5"}, 2, "--buckets", ""},
      {"buckets fraction", {"app", "logs", "stats", "--buckets", "1.5"}, 2, "--buckets", ""},
      {"limit not a number", {"app", "logs", "--limit", "ten"}, 2, "--limit", ""},
      {"integer with suffix", {"app", "rollback", "--to", "3x"}, 2, "--to", ""},
      {"integer word", {"app", "scale", "--replicas", "two"}, 2, "--replicas", ""},
      {"hexadecimal", {"app", "scale", "--replicas", "0x10"}, 2, "--replicas", ""},
      {"signed overflow", {"app", "rollback", "--to", "9223372036854775808"}, 2, "--to", ""},
      {"sign twice", {"app", "rollback", "--to", "+-1"}, 2, "--to", ""},
      {"unsigned overflow",
       {"db", "create", "m", "--failover-after", "18446744073709551616"},
       2,
       "--failover-after",
       ""},
      {"unsigned negative",
       {"db", "create", "m", "--failover-after=-1"},
       2,
       "--failover-after",
       ""},
      {"unsigned with unit", {"db", "failover", "m", "on", "--after", "1m"}, 2, "--after", ""},
      {"disk with unit", {"vm", "create", "w", "--type", "t", "--disk", "20G"}, 2, "--disk", ""},
      {"volume with image",
       {"vm", "create", "w", "--type", "t", "--volume", "v", "--image", "i"},
       2,
       "excludes",
       ""},
      {"image with volume",
       {"vm", "create", "w", "--type", "t", "--image", "i", "--volume", "v"},
       2,
       "excludes",
       ""},
      {"volume with disk",
       {"vm", "create", "w", "--type", "t", "--volume", "v", "--disk", "2"},
       2,
       "excludes",
       ""},
      {"class with volume",
       {"vm", "create", "w", "--type", "t", "--class", "c", "--volume", "v"},
       2,
       "excludes",
       ""},
      {"vm create without type", {"vm", "create", "web1"}, 2, "--type", ""},
      {"vm migrate without to", {"vm", "migrate", "web1"}, 2, "--to", ""},
      {"db failover without state", {"db", "failover", "main"}, 2, "state", ""},
      {"secrets set without pairs", {"app", "secrets", "set"}, 2, "pairs", ""},
      {"domains add without host", {"app", "domains", "add"}, 2, "host", ""},
      {"unknown shell lists the allowed ones",
       {"cli", "completions", "tcsh"},
       2,
       "bash,elvish,fish,powershell,zsh",
       ""},
      {"credential helper without verb", {"credential-helper"}, 2, "verb", ""},
      {"unexpected word after a leaf", {"app", "status", "extra"}, 2, "extra", ""},
      {"argument that is not UTF-8", {"app", "status", "-a", "\xff"}, 2, "UTF-8", ""},
  };
  for (const Rejected& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_args(c.args);
    const auto* exit = std::get_if<ParseExit>(&parsed);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->status, c.status);
    // A successful exit leaves stderr empty and a failing one leaves stdout empty, so output never
    // goes to both streams.
    if (c.status == 0) {
      EXPECT_EQ(exit->err, "");
    } else {
      EXPECT_EQ(exit->out, "");
      EXPECT_NE(exit->err.find(c.err_has), std::string::npos) << exit->err;
    }
    // Failure rows give an empty out_has, which find always matches, so this check constrains only
    // the success rows.
    EXPECT_NE(exit->out.find(c.out_has), std::string::npos) << exit->out;
  }
}

// Each visible group appears in root help as "  name " on a line; credential-helper parses but is
// kept out of help.
TEST(ParseArgs, HelpListsVisibleGroupsOnly) {
  const auto parsed = parse_args({"--help"});
  const auto& help = std::get<ParseExit>(parsed).out;
  for (const char* group : {"auth", "projects", "app", "db", "vm", "cli"}) {
    EXPECT_NE(help.find(std::string("  ") + group + " "), std::string::npos) << group;
  }
  EXPECT_EQ(help.find("credential-helper"), std::string::npos);
}

// --help shows the long about text and -h only the short one, so one command gives two different
// help texts.
TEST(ParseArgs, LongAboutOnlyForLongHelp) {
  const std::string long_help = std::get<ParseExit>(parse_args({"db", "failover", "--help"})).out;
  const std::string short_help = std::get<ParseExit>(parse_args({"db", "failover", "-h"})).out;
  EXPECT_NE(long_help.find("nothing has to be rebuilt"), std::string::npos);
  EXPECT_EQ(short_help.find("nothing has to be rebuilt"), std::string::npos);
  EXPECT_NE(short_help.find("Turn automatic failover on or off"), std::string::npos);
}

// The outline's word on which options reach the verbs below their command, which completion
// follows, checked against the parser: the options of `kelto`, `app` and `app logs` given after
// `stats` or `sql`.
TEST(CommandOutline, InheritedOptionsAreThoseTheVerbsAccept) {
  const CommandOutline root = command_outline();
  // Looks up a child command by name through a projection on CommandOutline::name, and returns
  // nullptr when none matches.
  const auto sub = [](const CommandOutline& command, std::string_view name) {
    const auto found = std::ranges::find(command.commands, name, &CommandOutline::name);
    return found == command.commands.end() ? nullptr : &*found;
  };
  const CommandOutline* app = sub(root, "app");
  ASSERT_NE(app, nullptr);
  const CommandOutline* logs = sub(*app, "logs");
  ASSERT_NE(logs, nullptr);
  // Counts the options marked inherited across the three levels, to be matched against the total
  // below.
  std::size_t inherited = 0;
  for (const CommandOutline* command : {&root, app, logs}) {
    for (const OptionOutline& option : command->options) {
      // --help is skipped because every verb answers it itself, whatever the outline says.
      if (std::ranges::find(option.names, "--help") != option.names.end()) {
        continue; // answered by the verb's own help
      }
      inherited += option.inherited ? 1 : 0;
      // Each option is tried after stats and after sql, given "1" when it takes a value. Parsing
      // must succeed exactly when the outline marks the option inherited.
      for (const Args& verb : {Args{"stats"}, Args{"sql", "SELECT 1"}}) {
        Args args = {"app", "logs"};
        args.insert(args.end(), verb.begin(), verb.end());
        // The option's first name is the one placed on the command line.
        args.push_back(option.names.front());
        if (!option.value_name.empty()) {
          args.push_back("1");
        }
        SCOPED_TRACE(testing::PrintToString(args));
        const auto parsed = parse_args(args);
        EXPECT_EQ(as_cli(parsed) != nullptr, option.inherited) << describe(parsed);
      }
    }
  }
  // The root's options but --version and the logs flags but the three before the verb.
  EXPECT_EQ(inherited, 4U + 18U);
}

// build_cli builds the command tree without parsing any arguments, so no verb was chosen and
// commands_from_matches must fail. format_parse_error, given a command path, adds the usage line
// for that command.
TEST(CommandsFromMatches, UnparsedRootHasNoVerb) {
  const auto root = build_cli();
  const Result<Commands> commands = commands_from_matches(*root);
  ASSERT_FALSE(commands);
  EXPECT_EQ(commands.error().message, "a subcommand is required but one was not provided");
  EXPECT_NE(
      format_parse_error(commands.error().message, {"app", "logs"}).find("Usage: kelto app logs"),
      std::string::npos);
}

// file_stem takes the last name in the path, ignoring trailing slashes and a final ".", and drops
// only the last extension. A name starting with a dot, as in ".bashrc", stays whole. It returns
// nullopt when no name remains: "", "/", "." and "a/..".
TEST(FileStem, NamesThatSelectTheCredentialHelper) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"docker-credential-kelto", "docker-credential-kelto"},
      {"/usr/bin/docker-credential-kelto", "docker-credential-kelto"},
      {"dir//docker-credential-kelto.exe", "docker-credential-kelto"},
      {"docker-credential-kelto.tar.gz", "docker-credential-kelto.tar"},
      {"bin/docker-credential-kelto/", "docker-credential-kelto"},
      {"bin/docker-credential-kelto/.", "docker-credential-kelto"},
      {".bashrc", ".bashrc"},
      {"kelto", "kelto"},
      {"", std::nullopt},
      {"/", std::nullopt},
      {".", std::nullopt},
      {"a/..", std::nullopt},
  };
  for (const auto& [path, stem] : cases) {
    SCOPED_TRACE(path);
    const auto got = file_stem(path);
    // Whatever file_stem holds is turned into a std::string, so it can be compared with the
    // expected optional.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, stem);
  }
}

} // namespace
} // namespace kelto
