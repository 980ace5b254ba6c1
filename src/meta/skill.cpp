/*
 * Holds the agent guide as one compiled-in Markdown string and serves it two ways. skill_text
 * hands out the stored string as it is. The MetaSkill handler either prints the guide or, with
 * install set, writes it unchanged as SKILL.md into a directory it picks and creates first. Both
 * paths end with one JSON result naming the action, so a caller can tell a print from an install.
 */
#include "meta/skill.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "cli/output.hpp"
#include "core/files.hpp"
#include "core/system.hpp"
#include "core/text.hpp"
#include "meta/handlers.hpp"

namespace kelto {
namespace {

// The SKILL delimiter lets the guide hold quotes, backslashes, backticks and parentheses without
// escapes. The text starts right after the opening quote with the front-matter fence and ends with
// one newline before the closing delimiter, and both the printed form and the reported byte count
// depend on that. The printed text and the installed file are both copied from this literal, so
// they can differ only in trailing white space.
constexpr std::string_view k_skill_text = R"SKILL(---
name: kelto
description: >-
  Deploy and operate applications on the kelto platform with the `kelto` CLI.
  Use when shipping a container image to a live HTTPS URL, creating or editing an app.toml, deploying,
  redeploying, rolling back, scaling or destroying an app, tailing app logs, setting app secrets,
  attaching a custom domain, or inspecting deploy history. Triggers: kelto, "deploy this app", ship it to
  kelto, app.toml, kelto app deploy, kelto app status, kelto app scale, kelto app rollback, kelto app secrets, kelto app domains, kelto app logs.
---

# kelto — the platform's PaaS CLI

`kelto` is the developer CLI of the kelto platform. The unit of thought is the **App**: a container
image plus configuration (environment and secrets), plus a URL, logs and an immutable deploy
history. You never touch pods, load balancers, virtual network interfaces or security groups
directly: the platform compiles them from the App.

First confirm the CLI is installed:

```sh
command -v kelto
```

It is installed with a one-line download-and-run command from the CLI download endpoint:

```sh
curl -fsSL https://get.kelto.example | sh
```

If `kelto` is missing, tell the user to run that one-liner; do not improvise another install.

## Authoritative, version-matched reference — check this before composing commands

The installed executable is its own reference, and it wins over this file when they disagree:

- `kelto cli skill` prints exactly this file, for the version that is installed.
- `kelto <command> --help` gives the exact flags of one command.
- `kelto app sizes --json` gives the valid `scale.size` catalog. It differs per deployment: never
  assume a size name.

## Agent contract (how to drive it non-interactively)

- **Authentication.** `kelto auth login` opens a browser and is for humans. Agents and CI export a
  service-account key instead and need no browser:
  `export KELTO_API_TOKEN=ksa_…`. Check the state with `kelto auth whoami`.
- **Always pass `--json`.** Success is exactly one envelope on standard output:
  `{"command":"app.status","data":{…},"ok":true}`. Except: `app logs stats` and `app logs sql`
  print the service's answer as it is, one JSON line and no envelope; `app logs`, `app events`,
  `app logs --schema` and `cli completions` print their rows, schema or script first, and the
  envelope is then the last line. Streaming commands write NDJSON, one object per line, on
  standard output. A failure writes `{"command":…,"error":{"code":"…","message":"…"},"ok":false}`
  to standard error. Except: a command line the parser refuses (an unknown flag such as
  `--imgae`, a flag given twice) writes plain text to standard error and exits 2, with no
  envelope. Capture and parse both streams; never parse the human prose.
- **Branch on the exit code, not on text:** 0 ok, 1 failure, 2 usage, 3 auth, 4 not_found,
  5 conflict, 6 deploy_failed, 7 timeout, 8 network. The error message states the fix: show it to
  the user.
- **Commands are idempotent.** `deploy` is create-or-update, so re-running is safe.
- **Destructive commands need `--yes`** (`kelto app destroy --yes`). In `--json` mode they refuse
  without it instead of prompting.

## Context resolution (project & app)

- Project: `--project`, then `app.toml`'s `project`, then the saved context set by
  `kelto projects use <p>`.
- App: `-a`/`--app`, then `app.toml`'s `app`.

So inside a directory with an `app.toml`, plain `kelto app deploy` and `kelto app status` work.

## The golden path

```sh
kelto app init --name web --image registry.example.com/team/web:1.0 --port 8080  # writes app.toml
kelto app deploy --json        # create-or-update, streams events until converged
kelto app status --json        # phase and URL
kelto app open                 # open the URL in a browser
kelto app logs -f --json       # tail logs as NDJSON
```

`kelto app launch --name web --image registry.example.com/team/web:1.0 --port 8080` is `init` plus
`deploy` in one step.

## app.toml (the deploy spec)

```toml
app = "web"                 # required
project = "demo"            # optional (else --project or the saved context)
kind = "web"                # web | worker | cron (default: web)

[deploy]
image = "registry.example.com/team/web:1.0"  # required today: the platform does not build from source.
                                             # Any registry works, or the project's registry
                                             # (push after `kelto auth docker`).

[http]
port = 8080

[http.checks]
path = "/healthz"
interval = "10s"
timeout = "2s"

[env]                       # plain, non-secret variables; secrets go through `kelto app secrets`
LOG_LEVEL = "info"

[scale]
replicas = 2
size = "small-1"            # a catalog name: see `kelto app sizes`

[network]                   # optional
network = "default"
security_groups = ["web"]

[cron]                      # kind = "cron" only; see Gotchas
schedule = "0 * * * *"
command = ["./bin/report"]
```

Validate with `kelto app validate --json` (required fields per kind) and compare with the server
with `kelto app diff --json`.

## Virtual machines (`kelto vm`)

VMs are compute without the app abstraction: you choose the instance type, the boot image and the
network; there is no URL and no deploy history.

```sh
kelto vm types --json
kelto vm create build-1 --type standard-2 --image debian-12
kelto vm status build-1
kelto vm stop build-1
kelto vm start build-1
kelto vm destroy build-1 --yes
```

- `vm create` mints the boot disk from the template named by `--image` (project catalog first,
  then the platform catalog; the template must be `Ready`). `--disk` grows it in GiB,
  `--class local|replicated` picks the disk class, `--volume` boots an existing volume instead.
- One primary NIC on `--network`, with repeatable `--security-group`.
- `--user-data` takes cloud-init text, or `@file` to read a file.
- `create`, `start` and `stop` wait for the target phase (`--timeout`, default 5m) and stream phase
  changes as NDJSON; `--detach` returns once the server accepted the intent. Exit 6 means the VM
  went `Failed`; exit 7 means the wait timed out while the VM keeps converging.
- `vm console` attaches a serial console (Ctrl-] detaches); in `--json` mode it returns a
  short-lived ticket and websocket URL instead. That `url` is the API's path as the API answers
  it: join it to the API base, with `ws://` for `http://` and `wss://` for `https://`.
- `vm migrate build-1 --to <node>` moves a stopped instance and shows the transfer estimate first;
  `--hydration eager|background`.
- `vm archive` moves a stopped instance to the repository only, given a restore point.
- Names resolve per project; id-taking flags accept ids.

## Common tasks → command

| Task | Command |
|---|---|
| Deploy a given image | `kelto app deploy --image registry.example.com/team/web:1.1 --json` |
| Redeploy | `kelto app deploy --json` |
| Status and URL | `kelto app status --json` |
| Tail logs, errors and worse | `kelto app logs -f --level error+ --json` |
| Log counts | `kelto app logs stats --since 1h --json` |
| Aggregate logs | `kelto app logs sql "SELECT level, count(*) FROM logs GROUP BY level" --json` |
| Deploy history | `kelto app releases --json` |
| Roll back to a version | `kelto app rollback --to 3 --json` |
| Scale | `kelto app scale --replicas 3 --size small-1 --json` |
| One-off job (migration) | `kelto app run --json -- ./manage migrate` |
| List runs | `kelto app runs --json` |
| Managed databases | `kelto db create main --json`, `kelto db list`, `kelto db uri main`, `kelto db attach main`, `kelto db failover main on`, `kelto db destroy main --yes`; `--offering valkey` for in-memory |
| VM instances | `kelto vm list --json` |
| Secrets | `kelto app secrets set KEY=VALUE`, `kelto app secrets list`, `kelto app secrets unset KEY`, `kelto app secrets import < .env` |
| Custom domains | `kelto app domains add www.example.com`, `kelto app domains list`, `kelto app domains check www.example.com`, `kelto app domains remove www.example.com` |
| Project context | `kelto projects list`, `kelto projects use demo` |
| Diagnose | `kelto app doctor --json` |
| Destroy the app | `kelto app destroy --yes --json` |

## Reading logs

One query surface with three shapes — rows, `stats` and `sql` — sharing the same scope and window
flags.

Scope is resource within app within project. By default it is the app of the local `app.toml`;
narrow with `--process web`, `--instance <id>` or `--resource <id>`, or widen with `--all` (the whole
project). App scope resolves on the server to every resource the app ever logged through,
including pods of earlier deploys.

The window is bounded by default: the last hour without `--since`, and the resolved bounds are
echoed. `--since` and `--until` take durations (`15m`), RFC 3339 instants or raw nanoseconds.
`--no-follow` ends following, and so do `--since`, `--until` and `--cursor` unless `-f` is given
too, and `-q` with `--context` even with `-f`. No other flag ends it: without `-q`, `--context` is
ignored. Except: with none of these, `app logs` (with `--json` too) prints that hour and then
follows the tail until interrupted, so it never returns on its own;
give `--since` for a read that ends.

Filters: `--level warn` (exact) or `--level warn+` (a minimum), `--source`, `--stream`, `-q` over
body and attributes. With `-q`, `--context 30s` also shows the rows within 30 seconds of each hit
(`--context` takes a duration, not a number of lines): `kelto app logs -q timeout --context 30s`.

### `--json` is the agent switch

Rows go to standard output as NDJSON; everything about the query (bounds, cost, `partial`, the
cursor, RFC 7807 errors) goes to standard error as JSON. Except for `app logs stats` and
`app logs sql`: their scan line on standard error is plain text, such as
`scanned 3/12 segments (12.4 MB)`.

```sh
kelto app logs --since 30m --json | jq -r 'select(.level=="error") | .message'
kelto app logs --schema      # the JSON Schema of one row
```

Row fields (additive only): `id`, `ts`, `ts_origin`, `ts_observed`, `time`, `level`, `severity`,
`source`, `stream`, `process`, `instance`, `resource`, `component`, `node`, `message`, `attributes`,
`trace_id`, `span_id`. `message` is always the raw line; structured bodies are also parsed into
`attributes`. `ts_origin` is null when the producer gave no time, and `ts` then falls back to
`ts_observed`.

### Counts instead of lines

`kelto app logs stats` prints a bucket histogram and facet counts. Use it before reading rows.

### SQL, when a filter is not enough

```sh
kelto app logs sql "SELECT attr(attributes,'route') AS route, count(*) FROM logs WHERE level='error' GROUP BY route ORDER BY 2 DESC" --json
```

The only table is `logs`, holding only the project's records of the window.
`attr(attributes,'key')` returns text or NULL. Read-only statements only (SELECT, WITH, EXPLAIN,
DESCRIBE); anything else is refused before planning. Columns: `id`, `created_at`, `ts_origin`,
`ts_observed`, `severity_number`, `level`, `source`, `stream`, `node_id`, `trace_id`, `span_id`,
`resource_id`, `message`, `attributes`.

### Cost, caps and looping safely

Every query reports its cost: with `--json` as `meta` in the summary on standard error, otherwise
as a footer such as `120 rows · scanned 3/12 segments (12.4 MB)`. A cap is never silent:
`partial` is true and a cursor is given for `--cursor`. Except with `-q` and `--context`: the scan
counts are those of the first hit's window alone, a query without a hit reports none (no footer,
and `meta` holds only `partial`), and a cap gives no cursor. Narrowing is cheap;
`segmentsFetched` is the number to watch. Exit codes: 0, 2, 3, 4, and 9 when a quota or the scan
budget is exhausted — narrow the query and back off, because a retry fails the same way. Only row
reads give 9: `app logs stats` and `app logs sql` exit by the HTTP status as other commands do, so
a 429 there exits 1.

## Deployments, migrations & upgrade safety

1. Run migrations as a one-off job before deploying the new image:
   `kelto app run --json -- <migrate-cmd>`.
2. Keep migrations expand/contract: the old and the new code must both work with the schema.
3. A breaking migration needs a downtime window.
4. Deploys restart pods in place: there is no zero-downtime promise.
5. `kelto app rollback` rolls back code only, never the database.

## Gotchas

- Cron apps do not run yet: use `kelto app run` from a scheduler instead.
- There is no source-to-image builder: build and push an image first.
- Rollback creates a new deployment from an old snapshot; it does not rewrite history.
- `kelto app open` needs a web app with an `[http].port`.
)SKILL";

} // namespace

// Returns a view of the static literal, so it stays valid for the whole run and needs no copy;
// callers get the stored text with its trailing newline, not the trimmed form that is printed.
std::string_view skill_text() {
  return k_skill_text;
}

// cmd.install picks the path: without it the guide goes through the output context, and with it
// the guide goes to a file. Each success path ends in emit_result, and each failure returns before
// anything is emitted, so a run reports either one result or one error.
Status handle(RunContext& run, const MetaSkill& cmd) {
  const OutputContext& ctx = run.out;
  // The print path touches no file system, so it works even where no home directory can be found.
  if (!cmd.install) {
    // In JSON mode the text itself is left out, so the output holds only the result; to get the
    // guide as plain text, run without --json.
    if (!ctx.json) {
      // Trimming the end and adding back one newline makes the printed text end in exactly one
      // newline; since the stored text already ends in one, the printed bytes equal the stored
      // ones.
      std::string printed(trim_end(k_skill_text));
      printed += '\n';
      write_out(ctx, printed);
    }
    // bytes is the size of the stored literal, not of what was printed, and it is reported in JSON
    // mode too, where nothing was printed. The name is fixed to match the front matter's name
    // line.
    emit_result(ctx, {{"action", "print"}, {"bytes", k_skill_text.size()}, {"name", "kelto"}});
    return {};
  }
  // The directory is chosen in this order: --dir as given, then a fixed skills path below the home
  // directory, then failure. Nothing is created until one of these is found.
  std::filesystem::path dir;
  if (cmd.dir) {
    // A relative --dir stays relative, so the file-system calls below resolve it against the
    // working directory.
    dir = *cmd.dir;
  } else if (const auto home = home_dir()) {
    // Each install without --dir goes to the same per-user folder, named after the skill, so its
    // last segment matches the front matter's name.
    dir = *home / ".claude" / "skills" / "kelto";
  } else {
    // With no home directory and no --dir there is nowhere to install, so the command fails with
    // the failure kind rather than guessing a directory; the message names --dir as the way out.
    return fail(ErrorKind::failure, "cannot locate home dir — set HOME (or USERPROFILE on "
                                    "Windows) or pass --dir");
  }
  // The error_code overload reports trouble in error instead of throwing, so a permission problem
  // becomes a command error. An existing directory is not an error, which lets a second install
  // overwrite the first.
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) {
    return fail(ErrorKind::failure,
                fmt::format("cannot create {}: {}", path_text(dir), error.message()));
  }
  // The file name is fixed, so repeated installs into the same directory replace one file rather
  // than adding new ones.
  const std::filesystem::path file = dir / "SKILL.md";
  // A SKILL.md that is a link (skills kept in a dotfiles repository) stays one.
  if (auto written = write_file_atomic(file, k_skill_text, k_user_file); !written) {
    return fail(ErrorKind::failure, std::move(written).error());
  }
  // The confirmation line is for human mode only; in JSON mode the path appears only in the result
  // below.
  if (!ctx.json) {
    write_out(ctx, fmt::format("kelto: installed Claude Code skill -> {}\n", path_text(file)));
  }
  // The path goes through path_text, the same form the human line uses, so both modes name the
  // file the same way.
  emit_result(ctx, {{"action", "install"}, {"name", "kelto"}, {"path", path_text(file)}});
  return {};
}

} // namespace kelto
