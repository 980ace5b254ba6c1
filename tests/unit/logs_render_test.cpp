// Log pages as text lines and NDJSON, their trailers and summaries, and the scan line.
#include "logs/render.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "process.hpp"

namespace kelto {
namespace {

JsonValue row(const char* text) {
  return JsonValue::parse(text);
}

TEST(LogRender, TextLines) {
  struct Case {
    const char* name;
    const char* row;
    bool colour;
    bool utc;
    const char* want;
  };
  // Each line is a time, the upper-cased level padded to six characters, the source padded to
  // fourteen, and the message, with one space after each field. Longer fields are never cut, as
  // WARNING and STRASSE show. In colour, only warn, error and event get a start code, chosen on
  // the raw lower-case level, yet every level gets the reset, so upper-case WARN gets just the
  // reset. A missing time, or one that is not a 64-bit integer, shows as midnight, and -1 ns shows
  // as 23:59:59.
  const Case cases[] = {
      {"process and instance",
       R"({"createdAt":1700000000123456789,"level":"info","process":"web","instance":2,"message":"hi"})",
       false, false, "22:13:20 INFO   web/2          hi"},
      {"utc stamp",
       R"({"createdAt":1700000000123456789,"level":"info","process":"web","instance":2,"message":"hi"})",
       false, true, "2023-11-14T22:13:20.123Z INFO   web/2          hi"},
      {"warn in colour", R"({"createdAt":0,"level":"warn","component":"vmm","message":"m"})", true,
       false, "00:00:00 \x1b[33mWARN  \x1b[0m vmm            m"},
      {"error in colour", R"({"level":"error","message":"m"})", true, false,
       "00:00:00 \x1b[31mERROR \x1b[0m -              m"},
      {"event in colour", R"({"level":"event","message":"m"})", true, false,
       "00:00:00 \x1b[36mEVENT \x1b[0m -              m"},
      {"upper-case level gets only the reset", R"({"level":"WARN","message":"m"})", true, false,
       "00:00:00 WARN  \x1b[0m -              m"},
      {"warning gets only the reset", R"({"level":"warning"})", true, false,
       "00:00:00 WARNING\x1b[0m -              "},
      {"no level, no time, no source", R"({"message":"m"})", false, false,
       "00:00:00 INFO   -              m"},
      {"text instance does not qualify", R"({"process":"web","instance":"2"})", false, false,
       "00:00:00 INFO   web            "},
      {"resource id as source", R"({"resourceId":"pod-1","level":7})", false, false,
       "00:00:00 INFO   pod-1          "},
      {"before the epoch", R"({"createdAt":-1})", false, false, "23:59:59 INFO   -              "},
      {"fractional time reads as zero", R"({"createdAt":3600000000000.5})", false, false,
       "00:00:00 INFO   -              "},
      {"time beyond 64 bits reads as zero", R"({"createdAt":18446744073709551615})", false, false,
       "00:00:00 INFO   -              "},
      {"row that is no object", "[1]", true, false, "00:00:00 INFO  \x1b[0m -              "},
      {"unicode level upper-cased and padded by characters", R"({"level":"straße"})", false, false,
       "00:00:00 STRASSE -              "},
      {"accented level", R"({"level":"été"})", false, false, "00:00:00 ÉTÉ    -              "},
      {"long source never cut", R"({"component":"a-very-long-component"})", false, false,
       "00:00:00 INFO   a-very-long-component "},
      {"control bytes from the server made visible before colour",
       R"({"level":"error\u001b[0m","process":"w\u0007","message":"a\u001b[2Jb\u009bc\td"})", true,
       false, "00:00:00 ERROR\\x1b[0M\x1b[0m w\\x07          a\\x1b[2Jb\\u009bc\td"},
      {"a stack trace keeps its lines",
       R"({"level":"error","message":"boom\n  at f a.js:1\n  at g b.js:2"})", false, false,
       "00:00:00 ERROR  -              boom\n  at f a.js:1\n  at g b.js:2"},
      {"CRLF-ended lines keep their carriage returns", R"({"message":"a\r\nb\r"})", false, false,
       "00:00:00 INFO   -              a\r\nb\r"},
      {"a lone carriage return is shown", R"({"message":"50%\r100%"})", false, false,
       "00:00:00 INFO   -              50%\\x0d100%"},
      {"line breaks in the fields before the message are shown",
       R"({"level":"in\nfo","process":"w\r\neb","message":"m"})", false, false,
       "00:00:00 IN\\x0aFO w\\x0d\\x0aeb    m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_log_line(row(c.row), c.colour, c.utc), c.want);
  }
}

TEST(LogRender, ByteSizes) {
  // Below 1024 the count is printed exactly in B. Below 1048576 it is divided by 1024 with one
  // decimal, so 1048575 rounds up to 1024.0 KB. From there on MB is the largest unit, so
  // 1099511627776 bytes print as 1048576.0 MB.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 B"},
      {1'023, "1023 B"},
      {1'024, "1.0 KB"},
      {1'536, "1.5 KB"},
      {1'048'575, "1024.0 KB"},
      {1'048'576, "1.0 MB"},
      {5'452'595, "5.2 MB"},
      {1'099'511'627'776, "1048576.0 MB"},
  };
  for (const auto& [bytes, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(byte_size_text(bytes), want);
  }
}

// Builds a page of `rows` empty objects with the given cursor and meta, for checks that read only
// counts and flags.
LogsPage page_of(std::size_t rows, std::optional<std::string> cursor,
                 std::optional<JsonValue> meta) {
  LogsPage page;
  page.rows.assign(rows, JsonValue::object());
  page.cursor = std::move(cursor);
  page.meta = std::move(meta);
  return page;
}

TEST(LogRender, Trailers) {
  const JsonValue counts = {{"segmentsFetched", 3}, {"segmentsListed", 10}, {"bytesScanned", 2048}};
  struct Case {
    const char* name;
    LogsPage page;
    std::optional<std::string> want;
  };
  // The trailer gives the rows, the fetched/listed segments and the scanned bytes. It adds the
  // truncation warning when a cursor is present or meta has partial true. Missing counts print as
  // 0 and a missing size as 0 B. With no meta, with meta that is not an object, or with the
  // odd-valued meta below, no trailer is given.
  const Case cases[] = {
      {"cursor makes it truncated", page_of(5, "c", counts),
       "5 rows · scanned 3/10 segments (2.0 KB) · ⚠ truncated — pass --cursor to continue"},
      {"partial meta makes it truncated",
       page_of(0, std::nullopt, JsonValue{{"segmentsListed", 1}, {"partial", true}}),
       "0 rows · scanned 0/1 segments (0 B) · ⚠ truncated — pass --cursor to continue"},
      {"complete page", page_of(2, std::nullopt, counts),
       "2 rows · scanned 3/10 segments (2.0 KB)"},
      {"odd counts read as zero",
       page_of(1, std::nullopt,
               JsonValue{{"segmentsFetched", -1},
                         {"segmentsListed", 2.5},
                         {"bytesScanned", "9"},
                         {"partial", "true"}}),
       std::nullopt},
      {"no meta", page_of(5, "c", std::nullopt), std::nullopt},
      {"meta that is no object", page_of(5, std::nullopt, JsonValue("x")), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(log_page_trailer(c.page), c.want);
  }
}

TEST(LogRender, Summaries) {
  const LogsQuery query{.since = 0, .until = std::nullopt};
  struct Case {
    const char* name;
    LogsScope scope;
    LogsPage page;
    const char* want;
  };
  // The summary keys come out sorted. partial is true just when a cursor is present, meta is
  // copied as it stands, and since comes from the query as ISO-8601 text. The scope object carries
  // the key its kind uses: app, id, project or none.
  const Case cases[] = {
      {"app scope with a cursor and no meta",
       {.kind = LogsScope::Kind::app, .project = "p", .id = "web"},
       page_of(2, "c1", std::nullopt),
       R"({"cursor":"c1","meta":null,"partial":true,"rows":2,"scope":{"app":"web","kind":"app"},)"
       R"("since":"1970-01-01T00:00:00.000Z","until":null})"},
      {"resource scope",
       {.kind = LogsScope::Kind::resource, .project = "p", .id = "pod-1"},
       page_of(0, std::nullopt, JsonValue("raw")),
       R"({"cursor":null,"meta":"raw","partial":false,"rows":0,)"
       R"("scope":{"id":"pod-1","kind":"resource"},"since":"1970-01-01T00:00:00.000Z","until":null})"},
      {"project scope",
       {.kind = LogsScope::Kind::project, .project = "p"},
       page_of(0, std::nullopt, std::nullopt),
       R"({"cursor":null,"meta":null,"partial":false,"rows":0,)"
       R"("scope":{"kind":"project","project":"p"},"since":"1970-01-01T00:00:00.000Z","until":null})"},
      {"platform scope",
       {.kind = LogsScope::Kind::platform},
       page_of(0, std::nullopt, std::nullopt),
       R"({"cursor":null,"meta":null,"partial":false,"rows":0,)"
       R"("scope":{"kind":"platform"},"since":"1970-01-01T00:00:00.000Z","until":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump_compact(log_page_summary(c.scope, query, c.page)), c.want);
  }
}

TEST(LogRender, ScanLines) {
  struct Case {
    const char* answer;
    std::optional<std::string> want;
  };
  // Only the answer's meta is read. A null meta still yields a line of zeros, and partial true
  // appends the budget warning. An answer that lacks meta or is not an object yields no line.
  const Case cases[] = {
      {R"({"meta":{"segmentsFetched":1,"segmentsListed":2,"bytesScanned":1536}})",
       "scanned 1/2 segments (1.5 KB)"},
      {R"({"meta":{"partial":true}})",
       "scanned 0/0 segments (0 B) · ⚠ the scan budget bit — this answer covers only part of the "
       "window"},
      {R"({"meta":null})", "scanned 0/0 segments (0 B)"},
      {R"({"total":3})", std::nullopt},
      {R"([{"meta":{}}])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(scan_meta_line(JsonValue::parse(c.answer)), c.want);
  }
}

// What print_log_rows wrote to standard output and standard error.
struct Printed {
  std::string out;
  std::string err;
};

// Runs print_log_rows for the platform scope and an empty query, with temporary files as the
// output and error streams. It expects 0 and returns what each stream received before closing
// them.
Printed print(const LogsPage& page, RowStyle style) {
  OutputContext ctx{.command = "app.logs",
                    .json = style.json,
                    .streams = {.in = stdin, .out = std::tmpfile(), .err = std::tmpfile()}};
  EXPECT_EQ(print_log_rows(ctx, page, {.kind = LogsScope::Kind::platform}, LogsQuery{}, style), 0);
  Printed printed{test::stream_text(ctx.streams.out), test::stream_text(ctx.streams.err)};
  std::fclose(ctx.streams.out);
  std::fclose(ctx.streams.err);
  return printed;
}

// Rows arrive newest first and must be printed oldest first, in text and in JSON alike.
TEST(LogRender, PagesPrintOldestFirstWithTrailerOrSummaryOnStderr) {
  LogsPage page;
  page.rows = {row(R"({"id":"b","createdAt":2000000000,"message":"second"})"),
               row(R"({"id":"a","createdAt":1000000000,"message":"first"})")};
  page.cursor = "next";
  page.meta = JsonValue{{"segmentsFetched", 1}, {"segmentsListed", 1}};

  const Printed text = print(page, {});
  EXPECT_EQ(text.out, "00:00:01 INFO   -              first\n"
                      "00:00:02 INFO   -              second\n");
  // bytesScanned is absent, so the size shows as 0 B.
  EXPECT_EQ(text.err,
            "2 rows · scanned 1/1 segments (0 B) · ⚠ truncated — pass --cursor to continue\n");

  // In JSON mode each row goes out as a normalised NDJSON line with sorted keys. The summary
  // replaces the trailer on standard error, with since null because the query sets none.
  const Printed json = print(page, {.json = true});
  EXPECT_TRUE(json.out.starts_with(R"({"attributes":null,"component":null,"id":"a",)"));
  EXPECT_NE(json.out.find("\n{\"attributes\":null,\"component\":null,\"id\":\"b\","),
            std::string::npos);
  EXPECT_EQ(json.err, R"({"cursor":"next","meta":{"segmentsFetched":1,"segmentsListed":1},)"
                      R"("partial":true,"rows":2,"scope":{"kind":"platform"},"since":null,)"
                      R"("until":null})"
                      "\n");

  // An empty page still gets a JSON summary, but in text mode no meta means no trailer and nothing
  // on standard error.
  const Printed empty = print(LogsPage{}, {.json = true});
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, R"({"cursor":null,"meta":null,"partial":false,"rows":0,)"
                       R"("scope":{"kind":"platform"},"since":null,"until":null})"
                       "\n");
  EXPECT_EQ(print(LogsPage{}, {}).err, "");
}

TEST(LogRender, RowsToAClosedReaderAreDroppedAndTheFailureGivenBack) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // The read end is already closed, so with SIGPIPE ignored every write to this stream fails with
  // EPIPE.
  std::FILE* out = ::fdopen(fds[1], "w");
  std::FILE* err = std::tmpfile();
  OutputContext ctx{
      .command = "app.logs", .json = false, .streams = {.in = stdin, .out = out, .err = err}};
  LogsPage page;
  page.rows = {row(R"({"message":"lost"})")};
  page.meta = JsonValue{{"segmentsFetched", 1}};
  // SIGPIPE is ignored by the program; a test process must do the same before writing.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  // Each page tells its follow which failure it met.
  EXPECT_EQ(print_log_rows(ctx, page, {.kind = LogsScope::Kind::platform}, LogsQuery{}, {}), EPIPE);
  // A second call on the same broken stream reports EPIPE again.
  EXPECT_EQ(print_log_rows(ctx, page, {.kind = LogsScope::Kind::platform}, LogsQuery{}, {}), EPIPE);
  std::signal(SIGPIPE, previous);
  std::fclose(out);
  // The row is lost, but each call still writes its trailer to the error stream; segmentsListed is
  // absent and shows as 0.
  EXPECT_EQ(test::stream_text(err),
            "1 rows · scanned 1/0 segments (0 B)\n1 rows · scanned 1/0 segments (0 B)\n");
  std::fclose(err);
}

} // namespace
} // namespace kelto
