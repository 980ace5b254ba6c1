// The NDJSON log row, its schema, and the id and time bookkeeping over row lists.
#include "logs/rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/text.hpp"

namespace kelto {
namespace {

constexpr const char* k_all_null =
    R"({"attributes":null,"component":null,"id":null,"instance":null,"level":null,)"
    R"("message":null,"node":null,"process":null,"resource":null,"severity":null,)"
    R"("source":null,"span_id":null,"stream":null,"time":null,"trace_id":null,"ts":null,)"
    R"("ts_observed":null,"ts_origin":null})";

TEST(LogRows, Normalisation) {
  struct Case {
    const char* name;
    const char* row;
    const char* want;
  };
  const Case cases[] = {
      {"extra keys dropped, time computed",
       R"({"id":"r1","createdAt":1700000000123456789,"message":"hi","extra":1})",
       R"({"attributes":null,"component":null,"id":"r1","instance":null,"level":null,)"
       R"("message":"hi","node":null,"process":null,"resource":null,"severity":null,)"
       R"("source":null,"span_id":null,"stream":null,"time":"2023-11-14T22:13:20.123Z",)"
       R"("trace_id":null,"ts":1700000000123456789,"ts_observed":null,"ts_origin":null})"},
      {"every source key copied whatever its type",
       R"({"id":7,"createdAt":-1,"tsOrigin":1,"tsObserved":2,"level":"warn","severityNumber":13,)"
       R"("source":"app","stream":"stderr","process":"web","instance":"2","resourceId":"pod-1",)"
       R"("component":"vmm","nodeId":"n1","message":"m","attributes":{"a":[1,{"b":null}]},)"
       R"("traceId":"t","spanId":"s"})",
       R"({"attributes":{"a":[1,{"b":null}]},"component":"vmm","id":7,"instance":"2",)"
       R"("level":"warn","message":"m","node":"n1","process":"web","resource":"pod-1",)"
       R"("severity":13,"source":"app","span_id":"s","stream":"stderr",)"
       R"("time":"1969-12-31T23:59:59.999Z","trace_id":"t","ts":-1,"ts_observed":2,"ts_origin":1})"},
      {"fractional createdAt", R"({"createdAt":1.5})",
       R"({"attributes":null,"component":null,"id":null,"instance":null,"level":null,)"
       R"("message":null,"node":null,"process":null,"resource":null,"severity":null,)"
       R"("source":null,"span_id":null,"stream":null,"time":null,"trace_id":null,"ts":1.5,)"
       R"("ts_observed":null,"ts_origin":null})"},
      {"createdAt beyond 64 bits", R"({"createdAt":18446744073709551615})",
       R"({"attributes":null,"component":null,"id":null,"instance":null,"level":null,)"
       R"("message":null,"node":null,"process":null,"resource":null,"severity":null,)"
       R"("source":null,"span_id":null,"stream":null,"time":null,"trace_id":null,)"
       R"("ts":18446744073709551615,"ts_observed":null,"ts_origin":null})"},
      {"text createdAt", R"({"createdAt":"1700000000123456789"})",
       R"({"attributes":null,"component":null,"id":null,"instance":null,"level":null,)"
       R"("message":null,"node":null,"process":null,"resource":null,"severity":null,)"
       R"("source":null,"span_id":null,"stream":null,"time":null,"trace_id":null,)"
       R"("ts":"1700000000123456789","ts_observed":null,"ts_origin":null})"},
      {"array row", "[1,2]", k_all_null},
      {"null row", "null", k_all_null},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JsonValue row = JsonValue::parse(c.row);
    EXPECT_EQ(dump_compact(normalize_log_row(row)), c.want);
    // The streaming writer that prints rows must give the same bytes.
    std::string line = "kept|";
    append_ndjson_row(row, line);
    EXPECT_EQ(line, std::string("kept|") + c.want);
  }
  // Invalid UTF-8 in a value is replaced the same way on both paths.
  const JsonValue broken = {{"message", "a\xff\xfe b"}, {"attributes", {{"k\xc3", "\x80"}}}};
  std::string line;
  append_ndjson_row(broken, line);
  EXPECT_EQ(line, dump_compact(normalize_log_row(broken)));
  EXPECT_TRUE(is_valid_utf8(line)) << line;
}

TEST(LogRows, SchemaDescribesEveryPrintedKeyAsNullable) {
  const JsonValue schema = log_row_schema();
  EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(schema["title"], "kelto log row");
  EXPECT_EQ(dump_compact(schema["required"]), R"(["id","ts","level","message"])");
  const JsonValue row = normalize_log_row(JsonValue::object());
  ASSERT_EQ(schema["properties"].size(), row.size());
  for (const auto& [key, value] : row.items()) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(schema["properties"].contains(key));
    EXPECT_EQ(schema["properties"][key]["type"][1], "null");
  }
  EXPECT_EQ(dump_compact(schema["properties"]["instance"]),
            R"({"description":"The replica ordinal (app scope only).","type":["integer","null"]})");
  // Printed pretty, the object keys come out sorted while `required` keeps its order.
  const std::string pretty = dump_pretty(schema);
  EXPECT_TRUE(pretty.starts_with("{\n  \"$schema\": "));
  EXPECT_NE(pretty.find("\"required\": [\n    \"id\",\n    \"ts\",\n    \"level\",\n"),
            std::string::npos);
}

TEST(LogRows, SeenSetKeepsOnlyNewRows) {
  std::vector<JsonValue> first = {{{"id", "a"}}, {{"id", "b"}}, {{"id", 3}}};
  std::unordered_set<std::string> seen;
  retain_unseen_rows(first, seen);
  EXPECT_EQ(seen, (std::unordered_set<std::string>{"a", "b"}));
  std::vector<JsonValue> next = {
      {{"id", "b"}}, {{"id", "c"}}, {{"id", "c"}}, JsonValue(5), {{"id", 3}}};
  retain_unseen_rows(next, seen);
  EXPECT_EQ(dump_compact(JsonValue(next)), R"([{"id":"c"},5,{"id":3}])");
  EXPECT_TRUE(seen.contains("c"));
}

// The ids of `rows` that `retain_unseen_rows` keeps with `watermark` and `horizon`.
std::vector<std::string> unseen(std::vector<JsonValue> rows, RecentRowIds& seen,
                                std::int64_t watermark, std::int64_t horizon = 0) {
  retain_unseen_rows(rows, seen, watermark, horizon);
  std::vector<std::string> ids;
  for (const JsonValue& row : rows) {
    ids.push_back(row.is_object() && row.contains("id") ? dump_compact(row["id"]) : "-");
  }
  return ids;
}

TEST(LogRows, RecentIdsAreKeptNearTheWatermarkAndUntimedOnesUpToTheCap) {
  RecentRowIds seen;
  const std::vector<JsonValue> first = JsonValue::parse(
      R"([{"id":"a","createdAt":100},{"id":"b","createdAt":200},{"id":"c"},{"id":"b"},7])");
  EXPECT_EQ(unseen(first, seen, 150),
            (std::vector<std::string>{R"("a")", R"("b")", R"("c")", "-"}));
  // Placed at the later of their time and the watermark; an untimed row at the watermark.
  EXPECT_EQ(seen.places,
            (std::unordered_map<std::string, std::int64_t>{{"a", 150}, {"b", 200}, {"c", 150}}));

  // Met again, a timed id moves up to the watermark and is not shown twice.
  EXPECT_EQ(unseen(JsonValue::parse(R"([{"id":"a","createdAt":100},{"id":"d","createdAt":300}])"),
                   seen, 250),
            std::vector<std::string>{R"("d")"});
  EXPECT_EQ(seen.places.at("a"), 250);

  // Behind the window only the untimed id stays: nothing else could tell a repeat of it.
  forget_rows_before(seen, 250, 10);
  EXPECT_EQ(seen.places,
            (std::unordered_map<std::string, std::int64_t>{{"a", 250}, {"c", 150}, {"d", 300}}));
  // A forgotten id older than the window is taken as printed; the untimed id is still known and,
  // met again, keeps its first place.
  EXPECT_EQ(unseen(JsonValue::parse(R"([{"id":"b","createdAt":200},{"id":"c"},
                                        {"id":"e","createdAt":260}])"),
                   seen, 300, 250),
            std::vector<std::string>{R"("e")"});
  EXPECT_EQ(seen.places.at("c"), 150);

  // Beyond the cap the ids placed latest stay, timed or not.
  forget_rows_before(seen, 0, 2);
  EXPECT_EQ(seen.places, (std::unordered_map<std::string, std::int64_t>{{"d", 300}, {"e", 300}}));
  EXPECT_EQ(seen.by_place.size() + seen.untimed.size(), seen.places.size());
}

// Hours of a follow, ten rows a poll, every poll repeating the rows of the one before as a lax
// feed may: each row is shown once, and the ids held stay flat at what the window or the cap
// allows.
TEST(LogRows, RecentIdsStayFlatOverALongFollow) {
  constexpr std::int64_t tenth = 100'000'000;
  constexpr int polls = 20'000;
  struct Case {
    const char* name;
    std::int64_t window;
    std::size_t cap;
    std::size_t want_most;
  };
  const Case cases[] = {
      // Eleven polls' rows: met again, a poll's rows all move up to the watermark of its last row.
      {"the window bites: ten seconds of rows", 100 * tenth, 100'000, 110},
      {"the cap bites", 36'000 * tenth, 30, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecentRowIds seen;
    std::int64_t watermark = 0;
    std::size_t shown = 0;
    std::size_t most = 0;
    std::vector<JsonValue> previous;
    for (int poll = 1; poll <= polls; ++poll) {
      std::vector<JsonValue> rows = std::move(previous);
      previous.clear();
      for (int i = 0; i < 10; ++i) {
        const std::int64_t at = (poll * 10 + i) * tenth;
        previous.push_back({{"id", std::to_string(at)}, {"createdAt", at}});
      }
      rows.insert(rows.end(), previous.begin(), previous.end());
      retain_unseen_rows(rows, seen, watermark, watermark - c.window);
      shown += rows.size();
      watermark = std::max(watermark, max_created_at(rows).value_or(watermark));
      forget_rows_before(seen, watermark - c.window, c.cap);
      most = std::max(most, seen.places.size());
    }
    EXPECT_EQ(shown, 10U * polls);
    EXPECT_EQ(most, c.want_most);
    EXPECT_EQ(seen.by_place.size(), seen.places.size());
  }
}

TEST(LogRows, LatestCreatedAtIgnoresUnusableTimes) {
  const std::vector<JsonValue> rows = JsonValue::parse(
      R"([{"createdAt":5},{"createdAt":9.5},{"createdAt":"99"},{"createdAt":18446744073709551615},
          {"createdAt":-3},7])");
  EXPECT_EQ(max_created_at(rows), 5);
  EXPECT_EQ(max_created_at({JsonValue::parse(R"({"createdAt":"1"})")}), std::nullopt);
}

} // namespace
} // namespace kelto
