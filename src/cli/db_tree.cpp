/*
 * Describes the `db` group to the command tree. Each `verb<T>` call adds a subcommand for the verb
 * struct T and returns its node, and `positional`, `option` and `flag` bind a command-line word to
 * a member pointer of T. `group` files an option under a heading in help. The closing
 * `verbs(&DbCommand::cmd)` names the variant member that holds the chosen verb, after every verb
 * has been declared.
 */
#include "cli/command_tree.hpp"
#include "cli/tree_decl.hpp"

namespace kelto {

// Fills in the `db` node it is given, in place; it returns nothing.
void build_db_command(Node<DbCommand>& db) {
  // `DbList` takes no arguments, so only its description is declared.
  db.verb<DbList>("List managed databases in this project");

  // Kept as a reference so the calls below attach to this same verb node.
  auto& create = db.verb<DbCreate>("Order a managed database and wire a private endpoint into your "
                                   "network (waits until ready)");
  create.positional("name", "NAME", &DbCreate::name, "The database name (a DNS label)");
  // Binds to fields that already hold their defaults, so leaving `--offering` or `--plan` out
  // keeps postgres and dev.
  create
      .option("--offering", "OFFERING", &DbCreate::offering,
              "The catalog offering to order — the engine (default: postgres; `valkey` for "
              "the in-memory one)")

      ->group("Catalog");
  create
      .option("--plan", "PLAN", &DbCreate::plan, "The plan (default: dev)")

      ->group("Catalog");
  create
      .option("--network", "NETWORK", &DbCreate::network,
              "The network to expose the endpoint in (default: the project's app network)")
      ->group("Networking");
  // Binds to a vector member, so the option may be written several times, each value collected.
  create
      .option(
          "--security-group", "SG", &DbCreate::security_group,
          "Tenant security group gating the endpoint VIP (repeatable). Only the group's INBOUND "
          "rules apply — e.g. \"allow tcp/5432 from <app-server-SG>\". Omit ⇒ no VIP-level "
          "filtering (the DB's own provider-side groups still govern its egress + non-endpoint "
          "traffic)")
      ->group("Networking");
  // These three bind to optionals, so an option left out stays empty. The choices named in the
  // help are not checked here.
  create
      .option("--topology", "SHAPE", &DbCreate::topology,
              "How many nodes, and who decides a failover (engines that offer a choice): "
              "`single` (one node) or `replica` (a second node you promote yourself). Fixed "
              "for the life of the instance")
      ->group("Shape");
  create
      .option("--persistence", "MODE", &DbCreate::persistence,
              "What survives a restart: `none` (pure cache — comes back empty), `snapshot`, "
              "`aof`, or `aof+snapshot`. Fixed for the life of the instance")
      ->group("Shape");
  create
      .option("--fsync", "WHEN", &DbCreate::fsync,
              "How often the append-only log is flushed: `everysec` (default), `always`, or "
              "`no`")
      ->group("Shape");
  // A flag takes no value; writing it sets `auto_failover` to true, and it stays false otherwise.
  create
      .flag("--auto-failover", &DbCreate::auto_failover,
            "Let the platform promote the replica by itself when the primary stops answering "
            "(`--topology replica` only). The unreplicated tail is discarded without being "
            "asked. Unlike the flags above this one can be changed later: `kelto db failover "
            "<name>`")
      ->group("Failover");
  // Binds to an optional unsigned integer: an absent option stays empty, and the default of 20
  // named in the help is not set here.
  create
      .option("--failover-after", "SECONDS", &DbCreate::failover_after,
              "How long the primary must be unreachable before an automatic failover "
              "promotes, in seconds (default 20; 0 = as soon as the replica confirms it)")
      ->group("Failover");
  create.flag("--detach", &DbCreate::detach,
              "Don't wait for Ready — return once the order is placed");

  // `uri` and `attach` each take only the name, chained straight off the node that `verb` returns.
  db.verb<DbUri>("Show a database's connection URI (reveals the credential secret)")
      .positional("name", "NAME", &DbUri::name);
  db.verb<DbAttach>("Print the credential secret name + key to reference from an app "
                    "(`DATABASE_URL` via secretKeyRef)")
      .positional("name", "NAME", &DbAttach::name);

  auto& failover = db.verb<DbFailover>("Turn automatic failover on or off for a running database");
  failover.positional("name", "NAME", &DbFailover::name);
  // `state` is a plain string; the help names `on` and `off`, but nothing here restricts the
  // value.
  failover.positional("state", "STATE", &DbFailover::state, "`on` or `off`");
  failover.option("--after", "SECONDS", &DbFailover::after,
                  "How long the primary must be unreachable before promoting, in seconds (with "
                  "`on`)");

  auto& destroy =
      db.verb<DbDestroy>("Delete a managed database (drops the endpoint + credential secret)");
  destroy.positional("name", "NAME", &DbDestroy::name);
  // Declared without a description; `yes` starts false, so it is true only when `--yes` is
  // written.
  destroy.flag("--yes", &DbDestroy::yes);
  db.verbs(&DbCommand::cmd);
}

} // namespace kelto
