// The log feed: rows newest first from the seed's "logs" member, filtered by the query the client
// sends, paged through a `link` cursor, with the scan meta header; canned statistics and SQL
// answers; and rows that only appear after some reads, so a follow has something new to find.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "core/url.hpp"
#include "world.hpp"

namespace kelto::sim {
namespace {

// The members of a seeded row that steer the simulator and never reach the client.
constexpr std::string_view k_sim_keys[] = {"project", "app", "ago", "visible_after_polls"};

// Splits a raw query on & and =, decoding both sides; a piece without = gets an empty value and a
// repeated key keeps its last value, so "a=1&b&a=2" gives a="2" and b="".
std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> params;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::size_t eq = piece.find('=');
    params[url_decode(piece.substr(0, eq))] =
        eq == std::string_view::npos ? "" : url_decode(piece.substr(eq + 1));
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return params;
}

// The parameter as a whole base-10 integer: "50" gives 50, while "5x", "" or an absent key give
// nullopt, so a malformed limit or cursor falls back to its default.
std::optional<std::int64_t> number(const std::map<std::string, std::string>& params,
                                   const std::string& key) {
  const auto it = params.find(key);
  if (it == params.end()) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] =
      std::from_chars(it->second.data(), it->second.data() + it->second.size(), value);
  if (error != std::errc() || end != it->second.data() + it->second.size()) {
    return std::nullopt;
  }
  return value;
}

std::int64_t real_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The state of this file, made from the seed on first use: the rows with their relative times
// turned into instants of the real clock, and the number of feed reads so far.
JsonValue& logs_state(World& world) {
  JsonValue& state = world.state["logs"];
  if (state.is_null()) {
    const JsonValue seed = world.seed.contains("logs") && world.seed["logs"].is_object()
                               ? world.seed["logs"]
                               : JsonValue::object();
    const std::int64_t now = real_now_ns();
    JsonValue rows = JsonValue::array();
    if (const JsonValue* seeded = array_at(seed, "/rows")) {
      for (JsonValue row : *seeded) {
        // Relative times become instants only when the state is made: "ago": 30 gives createdAt
        // now minus 30 000 000 000 ns, so later reads see the row grow older; rows without ago
        // keep any createdAt they were seeded with.
        if (row.is_object() && row.contains("ago")) {
          row["createdAt"] = now - i64_at(row, "/ago").value_or(0) * 1'000'000'000;
        }
        rows.push_back(std::move(row));
      }
    }
    state = {{"seed", seed}, {"rows", std::move(rows)}, {"reads", 0}};
  }
  return state;
}

// The row's severityNumber when it has one, else its level on the six-step scale, so "warn" gives
// 13; an absent or unknown level counts as info, 9.
std::int64_t severity_of(const JsonValue& row) {
  if (const auto number = i64_at(row, "/severityNumber")) {
    return *number;
  }
  static const std::map<std::string, std::int64_t> k_levels = {
      {"trace", 1}, {"debug", 5}, {"info", 9}, {"warn", 13}, {"error", 17}, {"fatal", 21}};
  const auto it = k_levels.find(str_at(row, "/level").value_or("info"));
  return it == k_levels.end() ? 9 : it->second;
}

// Whether the seeded `row` answers the feed query `params`; rows that are not objects always do.
bool matches(const JsonValue& row, const std::map<std::string, std::string>& params,
             std::int64_t reads) {
  if (!row.is_object()) {
    return true;
  }
  // reads is the number of earlier feed reads: a row with visible_after_polls 2 is hidden on the
  // first two reads and shown from the third on.
  if (i64_at(row, "/visible_after_polls").value_or(0) > reads) {
    return false;
  }
  const auto param = [&params](const std::string& key) -> std::optional<std::string> {
    const auto it = params.find(key);
    return it == params.end() ? std::nullopt : std::optional(it->second);
  };
  const std::string scope = param("scope").value_or("");
  // Scope platform keeps only rows with no project; any other scope, or none, needs the row's
  // project to equal scopeId, and both being absent counts as equal.
  if (scope == "platform") {
    if (row.contains("project")) {
      return false;
    }
  } else if (str_at(row, "/project") != param("scopeId")) {
    return false;
  }
  if (scope == "app" && str_at(row, "/app") != param("app")) {
    return false;
  }
  if (const auto resource = param("resource"); resource && str_at(row, "/resourceId") != resource) {
    return false;
  }
  static const std::pair<const char*, const char*> k_exact[] = {
      {"level", "/level"},     {"source", "/source"},       {"stream", "/stream"},
      {"process", "/process"}, {"component", "/component"}, {"nodeId", "/nodeId"}};
  for (const auto& [key, pointer] : k_exact) {
    if (const auto wanted = param(key); wanted && str_at(row, pointer) != wanted) {
      return false;
    }
  }
  if (const auto q = param("q");
      q && str_at(row, "/message").value_or("").find(*q) == std::string::npos) {
    return false;
  }
  if (const auto minimum = number(params, "severityMin"); minimum && severity_of(row) < *minimum) {
    return false;
  }
  // Rows without createdAt pass both bounds; a row exactly at since or until is kept.
  const auto at = i64_at(row, "/createdAt");
  if (const auto since = number(params, "since"); since && at && *at < *since) {
    return false;
  }
  if (const auto until = number(params, "until"); until && at && *at > *until) {
    return false;
  }
  return true;
}

Reply logs_rows(World& world, const Call& call) {
  JsonValue& state = logs_state(world);
  const JsonValue& seed = state["seed"];
  // The counter advances before the failure check, so failed reads still count toward
  // visible_after_polls and toward fail_after.
  const std::int64_t reads = state["reads"].get<std::int64_t>() + 1;
  state["reads"] = reads;
  // With fail_after {"reads": 3} the fourth and every later read answer its status (500 when
  // absent) and body; without a reads member every read fails.
  if (const JsonValue* failure = json_at(seed, "/fail_after");
      failure != nullptr && failure->is_object() &&
      reads > i64_at(*failure, "/reads").value_or(0)) {
    return json_reply(static_cast<int>(i64_at(*failure, "/status").value_or(500)),
                      failure->value("body", JsonValue::object()));
  }
  const auto params = parse_query(call.query);
  std::vector<JsonValue> rows;
  for (const JsonValue& row : state["rows"]) {
    if (matches(row, params, reads - 1)) {
      JsonValue shown = row;
      if (shown.is_object()) {
        for (const std::string_view key : k_sim_keys) {
          shown.erase(std::string(key));
        }
      }
      rows.push_back(std::move(shown));
    }
  }
  // Newest first; a row without createdAt sorts as 0, after every timed row, and stable_sort keeps
  // seed order among equal times.
  std::stable_sort(rows.begin(), rows.end(), [](const JsonValue& a, const JsonValue& b) {
    return i64_at(a, "/createdAt").value_or(0) > i64_at(b, "/createdAt").value_or(0);
  });
  // The cursor is an offset into the sorted, filtered rows. With 450 matches and limit 200, cursor
  // 0 answers rows 0 to 199 and links cursor=200, while cursor 400 answers 50 rows and no link. A
  // limit of 0 or less answers every row from the offset, with no link.
  const auto offset =
      static_cast<std::size_t>(std::max<std::int64_t>(0, number(params, "cursor").value_or(0)));
  const std::int64_t limit = number(params, "limit").value_or(200);
  const std::size_t size = limit > 0 ? static_cast<std::size_t>(limit) : rows.size();
  Reply reply{200, JsonValue::array()};
  for (std::size_t i = offset; i < rows.size() && i < offset + size; ++i) {
    reply.body.push_back(rows[i]);
  }
  if (offset + size < rows.size()) {
    reply.headers["link"] =
        fmt::format("</v1/logs?cursor={}&limit={}>; rel=\"next\"", offset + size, size);
  }
  // A string meta goes into the header as given; any other JSON goes in compact.
  if (seed.contains("meta")) {
    const JsonValue& meta = seed["meta"];
    reply.headers["x-kelto-log-meta"] =
        meta.is_string() ? meta.get<std::string>() : dump_compact(meta);
  }
  return reply;
}

// The seeded counts, with the bounds of the window they stand for as the platform answers them:
// the query's `since`, and its `until` or else now. Bounds the seed gives are answered as given.
Reply logs_stats(World& world, const Call& call) {
  const JsonValue& seed = logs_state(world)["seed"];
  if (!seed.contains("stats")) {
    return detail_reply(404, "no statistics seeded");
  }
  JsonValue answer = seed["stats"];
  if (answer.is_object()) {
    const auto params = parse_query(call.query);
    // since is added only when the query gives one and the seed has none; until always ends up
    // set, from the seed, the query or the real clock in nanoseconds.
    if (const auto since = number(params, "since"); since && !answer.contains("since")) {
      answer["since"] = *since;
    }
    if (!answer.contains("until")) {
      answer["until"] = number(params, "until").value_or(real_now_ns());
    }
  }
  return json_reply(200, std::move(answer));
}

Reply logs_sql(World& world, const Call& call) {
  const JsonValue& seed = logs_state(world)["seed"];
  const auto statement = str_at(call.body, "/sql");
  if (!statement) {
    return detail_reply(422, "sql must be a string");
  }
  // The statement must equal a key of the seed's sql object exactly, spacing included; nothing is
  // parsed.
  if (const JsonValue* answers = json_at(seed, "/sql");
      answers != nullptr && answers->is_object() && answers->contains(*statement)) {
    return json_reply(200, (*answers)[*statement]);
  }
  return detail_reply(400, "statement not supported by the simulator");
}

const RouteTable k_routes{{
    {"GET", "/v1/logs", logs_rows},
    {"GET", "/v1/logs/stats", logs_stats},
    {"POST", "/v1/logs/query", logs_sql},
}};

} // namespace
} // namespace kelto::sim
