#include "cli/command_tree.hpp"
#include "cli/tree_decl.hpp"

namespace kelto {

void build_db_command(CLI::App& db) {
  db.add_subcommand("list", "List managed databases in this project");

  CLI::App* create = db.add_subcommand("create", "Order a managed database and wire a private "
                                                 "endpoint into your network (waits until ready)");
  add_positional(*create, "name", "NAME", "The database name (a DNS label)");
  add_text_option(*create, "--offering", "OFFERING",
                  "The catalog offering to order — the engine (default: postgres; `valkey` for "
                  "the in-memory one)")
      ->default_str("postgres")
      ->group("Catalog");
  add_text_option(*create, "--plan", "PLAN", "The plan (default: dev)")
      ->default_str("dev")
      ->group("Catalog");
  add_text_option(*create, "--network", "NETWORK",
                  "The network to expose the endpoint in (default: the project's app network)")
      ->group("Networking");
  add_repeated_option(
      *create, "--security-group", "SG",
      "Tenant security group gating the endpoint VIP (repeatable). Only the group's INBOUND "
      "rules apply — e.g. \"allow tcp/5432 from <app-server-SG>\". Omit ⇒ no VIP-level "
      "filtering (the DB's own provider-side groups still govern its egress + non-endpoint "
      "traffic)")
      ->group("Networking");
  add_text_option(*create, "--topology", "SHAPE",
                  "How many nodes, and who decides a failover (engines that offer a choice): "
                  "`single` (one node) or `replica` (a second node you promote yourself). Fixed "
                  "for the life of the instance")
      ->group("Shape");
  add_text_option(*create, "--persistence", "MODE",
                  "What survives a restart: `none` (pure cache — comes back empty), `snapshot`, "
                  "`aof`, or `aof+snapshot`. Fixed for the life of the instance")
      ->group("Shape");
  add_text_option(*create, "--fsync", "WHEN",
                  "How often the append-only log is flushed: `everysec` (default), `always`, or "
                  "`no`")
      ->group("Shape");
  add_flag_once(*create, "--auto-failover",
                "Let the platform promote the replica by itself when the primary stops answering "
                "(`--topology replica` only). The unreplicated tail is discarded without being "
                "asked. Unlike the flags above this one can be changed later: `kelto db failover "
                "<name>`")
      ->group("Failover");
  add_u64_option(*create, "--failover-after", "SECONDS",
                 "How long the primary must be unreachable before an automatic failover "
                 "promotes, in seconds (default 20; 0 = as soon as the replica confirms it)")
      ->group("Failover");
  add_flag_once(*create, "--detach", "Don't wait for Ready — return once the order is placed");

  add_positional(*db.add_subcommand("uri", "Show a database's connection URI (reveals the "
                                           "credential secret)"),
                 "name", "NAME");
  add_positional(*db.add_subcommand("attach", "Print the credential secret name + key to "
                                              "reference from an app (`DATABASE_URL` via "
                                              "secretKeyRef)"),
                 "name", "NAME");

  CLI::App* failover =
      db.add_subcommand("failover", "Turn automatic failover on or off for a running database");
  add_positional(*failover, "name", "NAME");
  add_positional(*failover, "state", "STATE", "`on` or `off`");
  add_u64_option(*failover, "--after", "SECONDS",
                 "How long the primary must be unreachable before promoting, in seconds (with "
                 "`on`)");

  CLI::App* destroy = db.add_subcommand(
      "destroy", "Delete a managed database (drops the endpoint + credential secret)");
  add_positional(*destroy, "name", "NAME");
  add_flag_once(*destroy, "--yes");
}

} // namespace kelto
