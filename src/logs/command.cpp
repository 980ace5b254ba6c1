/*
 * Turns the parsed `app logs` flags into a scope and a query, then answers by one of three paths:
 * a read of rows, a statistics answer, or an SQL answer. The read of rows may widen into context
 * windows around text hits, or hand over to the follow loop. The follow loop polls from a
 * watermark just past the newest row seen, reads a burst whole through poll_rows and drops
 * repeated ids through a bounded memory. Time bounds are nanoseconds, and their sums and
 * differences saturate rather than wrap.
 */
#include "logs/command.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <limits>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "cli/output.hpp"
#include "logs/render.hpp"
#include "logs/rows.hpp"
#include "logs/stats_render.hpp"
#include "logs/time_spec.hpp"

namespace kelto {
namespace {

using Limits = std::numeric_limits<std::int64_t>;

// `a` + `b`, held at the ends of the range instead of wrapping: a window around a row at the edge
// of time must not flip to the other end.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    // Overflow goes the way of `b`'s sign: max - 1 + 5 gives max, and min + (-5) gives min.
    return b > 0 ? Limits::max() : Limits::min();
  }
  return sum;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) {
    // Subtracting a negative overflows upwards and a positive downwards: max - (-1) stays max, and
    // min - 1 stays min.
    return b < 0 ? Limits::max() : Limits::min();
  }
  return difference;
}

std::int64_t saturating_distance(std::int64_t a, std::int64_t b) {
  const std::int64_t difference = saturating_sub(a, b);
  // The negation of min does not fit in the type, so this case, whether reached exactly or by a
  // saturated underflow, reads as max.
  if (difference == Limits::min()) {
    return Limits::max();
  }
  return difference < 0 ? -difference : difference;
}

Result<std::int64_t> time_flag(const std::optional<std::string>& text, std::int64_t now,
                               TimeResult (*parse)(std::string_view, std::int64_t)) {
  // `text` is read unchecked, because callers pass only flags they found set. A parse failure
  // becomes a usage error that carries the parser's own message.
  auto time = parse(*text, now);
  if (!time) {
    return fail(ErrorKind::usage, std::move(time.error()));
  }
  return *time;
}

Result<LogsScope> resolve_scope(RunContext& run, const LogsArgs& args) {
  // Precedence is fixed: --platform needs no project, --resource wins over --all, and an app name
  // is required only when neither is given. A missing project or app ends the command with its
  // error.
  if (args.platform) {
    return LogsScope{.kind = LogsScope::Kind::platform};
  }
  KELTO_TRY_ASSIGN(project, run.project());
  if (args.resource) {
    return LogsScope{.kind = LogsScope::Kind::resource, .project = project, .id = *args.resource};
  }
  if (args.all) {
    return LogsScope{.kind = LogsScope::Kind::project, .project = project};
  }
  KELTO_TRY_ASSIGN(app, run.app_name());
  return LogsScope{.kind = LogsScope::Kind::app, .project = project, .id = app};
}

LogsQuery query_from(const LogsArgs& args, const LevelFilter& filter, std::int64_t since,
                     std::optional<std::int64_t> until) {
  return LogsQuery{.limit = args.limit,
                   .level = filter.level,
                   .source = args.source,
                   .stream = args.stream,
                   .process = args.process,
                   .instance = args.instance,
                   .component = args.component,
                   .node = args.node,
                   .q = args.q,
                   .cursor = args.cursor,
                   .severity_min = filter.severity_min,
                   .since = since,
                   .until = until};
}

// The rows of one poll, newest first: the page after the watermark and, while a page comes back
// full, the pages after it, read at once so that a burst of more than a page between two polls
// is printed whole before the watermark moves past it.
Result<std::vector<JsonValue>> poll_rows(const ApiClient& client, const LogsScope& scope,
                                         LogsQuery poll) {
  std::vector<JsonValue> rows;
  for (;;) {
    KELTO_TRY_ASSIGN(page, logs_get(client, logs_query_path(scope, poll)));
    // A page is full only when it has rows and a cursor to the next page; an empty page ends the
    // loop even when it has a cursor.
    const bool full = page.cursor && !page.rows.empty();
    std::move(page.rows.begin(), page.rows.end(), std::back_inserter(rows));
    if (!full) {
      return rows;
    }
    // Checked only when another page is due: once 100'000 rows are gathered with a cursor still
    // pending, the follow fails instead of reading on.
    if (rows.size() >= k_max_follow_backlog) {
      return fail(ErrorKind::failure,
                  fmt::format("more than {} new log rows since the last poll — the follow cannot "
                              "keep up; narrow it with --level, --process or -q",
                              k_max_follow_backlog));
    }
    poll.cursor = std::move(page.cursor);
  }
}

// Prints every new row of the tail until a poll fails or nobody reads the rows any more.
Status follow_tail(RunContext& run, const ApiClient& client, const LogsScope& scope,
                   const LogsQuery& query, std::vector<JsonValue> first, std::int64_t now,
                   RowStyle style) {
  std::int64_t watermark = max_created_at(first).value_or(now);
  PrintedRowIds printed(k_follow_memory_cap);
  // The caller already printed the first page; it goes through the same filter and the same
  // `printed` as the polls, so its ids are known before the first poll.
  retain_unseen_rows(first, printed);
  LogsQuery poll = query;
  // Polls read forward without end, so the --until and --cursor that bounded the first read must
  // not bound them.
  poll.until.reset();
  poll.cursor.reset();
  for (;;) {
    run.clock.sleep(k_follow_poll);
    end_follow_if_output_gone(run.out);
    // The poll starts one nanosecond past the newest row seen: a watermark of 1'000 asks for rows
    // from 1'001. At the top of the range it stays at max instead of wrapping.
    poll.since = saturating_add(watermark, 1);
    KELTO_TRY_ASSIGN(rows, poll_rows(client, scope, poll));
    retain_unseen_rows(rows, printed);
    if (rows.empty()) {
      continue;
    }
    // The watermark never moves back, even when a poll returns only older rows.
    watermark = std::max(watermark, max_created_at(rows).value_or(watermark));
    end_follow_if_output_gone(
        run.out, print_log_rows(run.out, LogsPage{.rows = std::move(rows)}, scope, poll, style));
  }
}

// A read that could not write its rows has failed, though each row was passed over for the next:
// it ends as a failed write does, not with the success of a read nobody got.
void end_if_rows_lost(int failed_write) {
  if (failed_write != 0) {
    die_on_write_failure("stdout", failed_write);
  }
}

Status read_rows(RunContext& run, const ApiClient& client, const LogsArgs& args,
                 const LogsScope& scope, const LogsQuery& query, std::int64_t now, RowStyle style) {
  KELTO_TRY_ASSIGN(page, logs_get(client, logs_query_path(scope, query)));
  // Context windows need both a text query and --context; --context alone takes the plain read
  // below. This path never follows.
  if (args.q && args.context) {
    KELTO_TRY_ASSIGN(edge, time_flag(args.context, now, parse_time_spec));
    KELTO_TRY_ASSIGN(merged,
                     logs_context(client, scope, page, saturating_distance(now, edge), args.limit));
    end_if_rows_lost(print_log_rows(run.out, merged, scope, query, style));
    emit_result(run.out, {{"context", *args.context}, {"rows", merged.rows.size()}});
    return {};
  }
  const int failed_write = print_log_rows(run.out, page, scope, query, style);
  if (!follows(args)) {
    end_if_rows_lost(failed_write);
    emit_result(run.out, {{"cursor", page.cursor ? JsonValue(*page.cursor) : JsonValue()},
                          {"partial", is_truncated(page)},
                          {"rows", page.rows.size()}});
    return {};
  }
  end_follow_if_output_gone(run.out, failed_write);
  return follow_tail(run, client, scope, query, std::move(page.rows), now, style);
}

// The service's `answer` on standard output (one compact line in JSON mode, `rendered` text
// otherwise), and its scan line on standard error in both modes.
void print_answer(const RunContext& run, const JsonValue& answer,
                  std::string (*render)(const JsonValue&)) {
  write_out(run.out, run.out.json ? dump_compact(answer) + "\n" : render(answer));
  if (const auto line = scan_meta_line(answer)) {
    write_err(run.out, *line + "\n");
  }
}

JsonValue sql_body(const LogsScope& scope, const LogsQuery& query, const std::string& statement) {
  JsonValue body = {{"sql", statement}};
  // Resource and app scopes send the project as scopeId plus their id, the project scope sends
  // scopeId alone, and the platform scope sends only `scope`.
  switch (scope.kind) {
  case LogsScope::Kind::resource:
    body["scopeId"] = scope.project;
    body["resource"] = scope.id;
    break;
  case LogsScope::Kind::app:
    body["scopeId"] = scope.project;
    body["app"] = scope.id;
    break;
  case LogsScope::Kind::project:
    body["scopeId"] = scope.project;
    break;
  case LogsScope::Kind::platform:
    body["scope"] = "platform";
    break;
  }
  // logs_command always sets `since` (an hour back by default), so the body always carries it;
  // `until` is sent only with --until.
  if (query.since) {
    body["since"] = *query.since;
  }
  if (query.until) {
    body["until"] = *query.until;
  }
  return body;
}

} // namespace

bool follows(const LogsArgs& args) {
  // --follow always follows, even with --since. Without it, a read follows by default unless
  // --since, --until, --cursor or --no-follow is given.
  return args.follow || (!args.since && !args.until && !args.cursor && !args.no_follow);
}

Result<LogsPage> logs_context(const ApiClient& client, const LogsScope& scope, const LogsPage& hits,
                              std::int64_t window, std::int64_t limit) {
  // Starts from the hits page's own truncation, by the same test as is_truncated.
  bool partial = hits.cursor.has_value() ||
                 (hits.meta && hits.meta->is_object() && bool_at(*hits.meta, "/partial") == true);
  std::optional<JsonValue> kept_meta;
  std::vector<JsonValue> merged;
  std::unordered_set<std::string> taken;
  for (std::size_t position = 0; position < hits.rows.size(); ++position) {
    const JsonValue& hit = hits.rows[position];
    const auto resource = str_at(hit, "/resourceId");
    const auto at = created_at(hit);
    // A row anchors a window only when it is an object with a resourceId and a createdAt; any
    // other row is skipped.
    if (!hit.is_object() || !resource || !at) {
      continue;
    }
    // The cap counts positions in `hits`, skipped rows included. A usable hit at position 20 or
    // later marks the result partial and ends the loop; an unusable row there is skipped as
    // before.
    if (position >= k_max_context_anchors) {
      partial = true;
      break;
    }
    LogsScope window_scope{
        .kind = LogsScope::Kind::resource, .project = scope.project, .id = *resource};
    // Only the time bounds and the limit are kept, so a window shows every row near the hit, not
    // just rows matching the text or level. A hit at 10'000 with a window of 3'000 reads 7'000 to
    // 13'000.
    LogsQuery window_query{
        .limit = limit, .since = saturating_sub(*at, window), .until = saturating_add(*at, window)};
    // Platform rows have no project, so the window stays on the platform, narrowed to the hit's
    // nodeId when it has one.
    if (scope.kind == LogsScope::Kind::platform) {
      window_scope = LogsScope{.kind = LogsScope::Kind::platform};
      window_query.node = str_at(hit, "/nodeId");
    }
    KELTO_TRY_ASSIGN(page, logs_get(client, logs_query_path(window_scope, window_query)));
    if (!kept_meta && page.meta) {
      kept_meta = std::move(page.meta);
    }
    // `taken` spans every window, so a row shared by overlapping windows enters `merged` once.
    retain_unseen_rows(page.rows, taken);
    std::move(page.rows.begin(), page.rows.end(), std::back_inserter(merged));
  }
  // The sort is stable and newest first: rows without a createdAt sort as time 0, and rows with
  // equal times keep the order they were read.
  std::stable_sort(merged.begin(), merged.end(), [](const JsonValue& a, const JsonValue& b) {
    return created_at(a).value_or(0) > created_at(b).value_or(0);
  });
  JsonValue meta = kept_meta ? std::move(*kept_meta) : JsonValue::object();
  if (meta.is_object()) {
    meta["partial"] = partial;
  }
  return LogsPage{.rows = std::move(merged), .cursor = std::nullopt, .meta = std::move(meta)};
}

Status logs_command(RunContext& run, const AppLogs& cmd, std::int64_t now) {
  const LogsArgs& args = cmd.args;
  if (args.schema) {
    write_out(run.out, dump_pretty(log_row_schema()) + "\n");
    emit_result(run.out, {{"schema", "printed"}});
    return {};
  }
  KELTO_TRY_ASSIGN(client, run.client());
  KELTO_TRY_ASSIGN(scope, resolve_scope(run, args));
  const LevelFilter filter = args.level ? parse_level_filter(*args.level) : LevelFilter{};
  // Without --since, a read covers the last hour: 3'600 s expressed in nanoseconds.
  std::int64_t since = saturating_sub(now, 3'600 * k_nanos_per_second);
  if (args.since) {
    KELTO_TRY_ASSIGN(parsed, time_flag(args.since, now, parse_log_time));
    since = parsed;
  }
  std::optional<std::int64_t> until;
  if (args.until) {
    KELTO_TRY_ASSIGN(parsed, time_flag(args.until, now, parse_log_time));
    until = parsed;
  }
  const LogsQuery query = query_from(args, filter, since, until);
  const RowStyle style{
      .json = run.out.json, .colour = !args.no_color && run.out_is_terminal(), .utc = args.utc};
  if (!cmd.verb) {
    return read_rows(run, *client, args, scope, query, now, style);
  }
  if (const auto* stats = std::get_if<LogsStats>(&*cmd.verb)) {
    // The bucket count fills the limit parameter, so --limit is not sent.
    KELTO_TRY_ASSIGN(answer, api_get(*client, logs_stats_path(scope, query, stats->buckets)));
    print_answer(run, answer, render_log_stats);
    return {};
  }
  // Any other verb is read as SQL; its scope and time bounds travel in the POST body.
  const auto& sql = std::get<LogsSql>(*cmd.verb);
  KELTO_TRY_ASSIGN(answer,
                   api_post(*client, "/v1/logs/query", sql_body(scope, query, sql.statement)));
  print_answer(run, answer, render_sql_table);
  return {};
}

} // namespace kelto
