// The NDJSON log row, its schema, and the id and time bookkeeping over row lists.
#include "logs/rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/text.hpp"

namespace kelto {
namespace {

// The normalised form of a row that is not an object: all eighteen printed keys, sorted, each
// null.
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
  // Source keys are renamed and copied whatever their type: createdAt to ts, severityNumber to
  // severity, resourceId to resource, nodeId to node, and the camel-case ids and times to snake
  // case. time is added only when createdAt fits a signed 64-bit integer. 1700000000123456789 ns
  // gives 2023-11-14T22:13:20.123Z, and -1 ns floors to 1969-12-31T23:59:59.999Z.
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
  // The bad bytes sit in a value and in a key. Both paths must agree byte for byte and yield valid
  // UTF-8.
  EXPECT_EQ(line, dump_compact(normalize_log_row(broken)));
  EXPECT_TRUE(is_valid_utf8(line)) << line;
}

TEST(LogRows, SchemaDescribesEveryPrintedKeyAsNullable) {
  const JsonValue schema = log_row_schema();
  EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(schema["title"], "kelto log row");
  EXPECT_EQ(dump_compact(schema["required"]), R"(["id","ts","level","message"])");
  // An empty object normalises to every printed key, so its size and keys are what the schema's
  // properties must cover, each type listing null second.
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
  // $ sorts before any letter, so the sorted pretty output opens with $schema.
  EXPECT_TRUE(pretty.starts_with("{\n  \"$schema\": "));
  EXPECT_NE(pretty.find("\"required\": [\n    \"id\",\n    \"ts\",\n    \"level\",\n"),
            std::string::npos);
}

TEST(LogRows, SeenSetKeepsOnlyNewRows) {
  std::vector<JsonValue> first = {{{"id", "a"}}, {{"id", "b"}}, {{"id", 3}}};
  std::unordered_set<std::string> seen;
  // Only string ids enter the set, so the number id 3 is never recorded.
  retain_unseen_rows(first, seen);
  EXPECT_EQ(seen, (std::unordered_set<std::string>{"a", "b"}));
  std::vector<JsonValue> next = {
      {{"id", "b"}}, {{"id", "c"}}, {{"id", "c"}}, JsonValue(5), {{"id", 3}}};
  retain_unseen_rows(next, seen);
  // b was seen in the first call, and the second c repeats the first within this call, so both go.
  // 5 has no id and {"id":3} has a number id, so both stay.
  EXPECT_EQ(dump_compact(JsonValue(next)), R"([{"id":"c"},5,{"id":3}])");
  EXPECT_TRUE(seen.contains("c"));
}

// The ids of `rows` that `retain_unseen_rows` keeps with `printed` ("-" for a row without one).
std::vector<std::string> unseen(std::vector<JsonValue> rows, PrintedRowIds& printed) {
  retain_unseen_rows(rows, printed);
  std::vector<std::string> ids;
  for (const JsonValue& row : rows) {
    ids.push_back(row.is_object() && row.contains("id") ? dump_compact(row["id"]) : "-");
  }
  return ids;
}

TEST(LogRows, PrintedIdsAreHeldWhateverTheirAgeUntilTheCapDropsTheFirstPrinted) {
  // With a cap of 3, a and b are held, the repeated a is dropped, and 7, a row with no id, is kept
  // and shown as -.
  PrintedRowIds printed(3);
  EXPECT_EQ(
      unseen(JsonValue::parse(R"([{"id":"a","createdAt":900},{"id":"b"},{"id":"a"},7])"), printed),
      (std::vector<std::string>{R"("a")", R"("b")", "-"}));
  // A late row is new however old it is; a repeat is not, with or without a time.
  EXPECT_EQ(unseen(JsonValue::parse(R"([{"id":"late","createdAt":1},{"id":"a","createdAt":900},
                                        {"id":"b"},{"id":"late","createdAt":1}])"),
                   printed),
            std::vector<std::string>{R"("late")"});
  // late took the third slot, so the set is now at its cap.
  EXPECT_EQ(printed.size(), 3U);

  // Full, the set lets the id printed first go for each new one, whatever the rows' times.
  EXPECT_EQ(unseen(JsonValue::parse(R"([{"id":"d","createdAt":1000}])"), printed),
            std::vector<std::string>{R"("d")"});
  EXPECT_FALSE(printed.contains("a"));
  EXPECT_EQ(unseen(JsonValue::parse(R"([{"id":"a","createdAt":900},{"id":"late"}])"), printed),
            std::vector<std::string>{R"("a")"});
  EXPECT_EQ(printed.size(), 3U);
  for (const char* held : {"late", "d", "a"}) {
    EXPECT_TRUE(printed.contains(held)) << held;
  }
}

// A long follow whose every poll repeats the rows of the one before, as a lax feed may: each row
// is shown once, and the ids held never pass the cap.
TEST(LogRows, PrintedIdsStayWithinTheCapOverALongFollow) {
  constexpr std::size_t cap = 30;
  constexpr int polls = 2'000;
  PrintedRowIds printed(cap);
  std::size_t shown = 0;
  std::size_t most = 0;
  std::vector<JsonValue> previous;
  // Each poll sees the ten rows of the previous poll again plus ten new ones. A cap of 30 holds
  // the last two polls, so every repeat is caught. After poll three, each poll adds ten ids and
  // evicts ten, keeping the size at 30.
  for (int poll = 1; poll <= polls; ++poll) {
    std::vector<JsonValue> rows = std::move(previous);
    previous.clear();
    for (int i = 0; i < 10; ++i) {
      const int at = poll * 10 + i;
      previous.push_back({{"id", std::to_string(at)}, {"createdAt", at}});
    }
    rows.insert(rows.end(), previous.begin(), previous.end());
    retain_unseen_rows(rows, printed);
    shown += rows.size();
    most = std::max(most, printed.size());
  }
  // Exactly the ten new rows per poll are shown, 20000 over 2000 polls.
  EXPECT_EQ(shown, 10U * polls);
  EXPECT_EQ(most, cap);
}

TEST(LogRows, LatestCreatedAtIgnoresUnusableTimes) {
  const std::vector<JsonValue> rows = JsonValue::parse(
      R"([{"createdAt":5},{"createdAt":9.5},{"createdAt":"99"},{"createdAt":18446744073709551615},
          {"createdAt":-3},7])");
  // Only createdAt values that fit a signed 64-bit integer count, negatives included. 9.5, the
  // text 99 and 2^64-1 are skipped, as is the bare 7, so 5 is the largest. A list with no usable
  // time gives nullopt.
  EXPECT_EQ(max_created_at(rows), 5);
  EXPECT_EQ(max_created_at({JsonValue::parse(R"({"createdAt":"1"})")}), std::nullopt);
}

} // namespace
} // namespace kelto
