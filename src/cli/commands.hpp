#pragma once
// The parsed command line as plain values. Handlers receive these, never the parser's own result;
// field names are the argument ids of the command tree.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kelto {

// ---- auth ----
struct AuthLogin {
  std::optional<std::string> email;
  bool no_browser = false;
};
struct AuthLogout {};
struct AuthWhoami {};
struct AuthDocker {
  std::string registry;
};
using AuthCmd = std::variant<AuthLogin, AuthLogout, AuthWhoami, AuthDocker>;

// ---- projects ----
struct ProjectsUse {
  std::string project;
};
struct ProjectsList {};
using ProjectsCmd = std::variant<ProjectsUse, ProjectsList>;

// ---- app logs ----
struct LogsArgs {
  bool follow = false;
  bool no_follow = false;
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::optional<std::string> context;
  std::optional<std::string> level;
  std::optional<std::string> source;
  std::optional<std::string> stream;
  std::optional<std::string> q;
  std::optional<std::string> process;
  std::optional<std::string> instance;
  bool all = false;
  std::optional<std::string> resource;
  bool platform = false;
  std::optional<std::string> node;
  std::optional<std::string> component;
  std::int64_t limit = 200;
  std::optional<std::string> cursor;
  bool schema = false;
  bool no_color = false;
  bool utc = false;
};
struct LogsStats {
  std::uint64_t buckets = 60;
};
struct LogsSql {
  std::string statement;
};
using LogsVerb = std::variant<LogsStats, LogsSql>;

// ---- app runs / secrets / domains ----
struct RunsList {};
using RunsCmd = std::variant<RunsList>;

struct SecretsList {};
struct SecretsSet {
  std::vector<std::string> pairs;
  bool stage = false;
};
struct SecretsUnset {
  std::string key;
  bool stage = false;
};
struct SecretsImport {
  bool stage = false;
};
using SecretsCmd = std::variant<SecretsList, SecretsSet, SecretsUnset, SecretsImport>;

struct DomainsList {};
struct DomainsAdd {
  std::string host;
};
struct DomainsRemove {
  std::string host;
};
struct DomainsCheck {
  std::string host;
};
using DomainsCmd = std::variant<DomainsList, DomainsAdd, DomainsRemove, DomainsCheck>;

// ---- app ----
struct AppList {};
struct AppInit {
  std::optional<std::string> name;
  std::optional<std::string> image;
  std::optional<std::int64_t> port;
  std::string kind = "web";
};
struct AppLaunch {
  std::optional<std::string> name;
  std::optional<std::string> image;
  std::optional<std::int64_t> port;
  std::string kind = "web";
  bool detach = false;
  std::string timeout = "5m";
};
struct AppDeploy {
  std::optional<std::string> image;
  bool detach = false;
  std::string timeout = "5m";
};
struct AppLogs {
  std::optional<LogsVerb> verb;
  LogsArgs args;
};
struct AppStatus {};
struct AppOpen {};
struct AppScale {
  std::optional<std::int64_t> replicas;
  std::optional<std::string> size;
};
struct AppSizes {};
struct AppRun {
  std::optional<std::string> image;
  std::vector<std::string> command;
};
struct AppDestroy {
  bool yes = false;
};
struct AppEvents {
  bool follow = false;
};
struct AppDoctor {};
struct AppValidate {};
struct AppDiff {};
struct AppReleases {};
struct AppRollback {
  std::optional<std::int64_t> to;
};
struct AppRuns {
  std::optional<RunsCmd> cmd;
};
struct AppSecrets {
  std::optional<SecretsCmd> cmd;
};
struct AppDomains {
  std::optional<DomainsCmd> cmd;
};
using AppCmd =
    std::variant<AppList, AppInit, AppLaunch, AppDeploy, AppLogs, AppStatus, AppOpen, AppScale,
                 AppSizes, AppRun, AppDestroy, AppEvents, AppDoctor, AppValidate, AppDiff,
                 AppReleases, AppRollback, AppRuns, AppSecrets, AppDomains>;

// ---- db ----
struct DbList {};
struct DbCreate {
  std::string name;
  std::string offering = "postgres";
  std::string plan = "dev";
  std::optional<std::string> network;
  std::vector<std::string> security_group;
  std::optional<std::string> topology;
  std::optional<std::string> persistence;
  std::optional<std::string> fsync;
  bool auto_failover = false;
  std::optional<std::uint64_t> failover_after;
  bool detach = false;
};
struct DbUri {
  std::string name;
};
struct DbAttach {
  std::string name;
};
struct DbFailover {
  std::string name;
  std::string state;
  std::optional<std::uint64_t> after;
};
struct DbDestroy {
  std::string name;
  bool yes = false;
};
using DbCmd = std::variant<DbList, DbCreate, DbUri, DbAttach, DbFailover, DbDestroy>;

// ---- vm ----
struct VmList {};
struct VmTypes {};
struct VmCreate {
  std::string name;
  std::string type;
  std::optional<std::string> image;
  std::optional<std::string> volume;
  std::optional<std::int64_t> disk;
  std::optional<std::string> class_; // `class` on the command line
  std::optional<std::string> user_data;
  std::optional<std::string> network;
  std::vector<std::string> security_group;
  bool stopped = false;
  bool detach = false;
  std::string timeout = "5m";
};
struct VmStatus {
  std::string name;
};
struct VmStart {
  std::string name;
  bool detach = false;
  std::string timeout = "5m";
};
struct VmStop {
  std::string name;
  bool detach = false;
  std::string timeout = "5m";
};
struct VmConsole {
  std::string name;
};
struct VmArchive {
  std::string name;
};
struct VmMigrate {
  std::string name;
  std::string to;
  std::optional<std::string> hydration;
  bool yes = false;
};
struct VmDestroy {
  std::string name;
  bool yes = false;
};
using VmCmd = std::variant<VmList, VmTypes, VmCreate, VmStatus, VmStart, VmStop, VmConsole,
                           VmArchive, VmMigrate, VmDestroy>;

// ---- cli ----
enum class Shell { bash, elvish, fish, powershell, zsh };
struct MetaSkill {
  bool install = false;
  std::optional<std::string> dir;
};
struct MetaCompletions {
  Shell shell = Shell::bash;
};
struct MetaUpgrade {
  bool check = false;
  std::optional<std::string> version;
  bool force = false;
};
using MetaCmd = std::variant<MetaSkill, MetaCompletions, MetaUpgrade>;

// ---- top level ----
struct AuthCommand {
  AuthCmd cmd;
};
struct ProjectsCommand {
  std::optional<ProjectsCmd> cmd;
};
struct AppCommand {
  std::optional<AppCmd> cmd;
};
struct DbCommand {
  std::optional<DbCmd> cmd;
};
struct VmCommand {
  std::optional<VmCmd> cmd;
};
struct MetaCommand {
  MetaCmd cmd;
};
struct CredentialHelperCommand {
  std::string verb;
};
using Commands = std::variant<AuthCommand, ProjectsCommand, AppCommand, DbCommand, VmCommand,
                              MetaCommand, CredentialHelperCommand>;

// The whole parsed command line: the global options and the chosen command.
struct Cli {
  bool json = false;
  std::optional<std::string> api;
  std::optional<std::string> project;
  std::optional<std::string> app;
  Commands command;
};

} // namespace kelto
