/*
 * Checks the size catalog's three outputs against fixed text: the rendered table, the JSON rows,
 * and the full handler output in human and JSON modes. The two expected strings are shared, so the
 * handler test proves it writes exactly the table and rows the helpers produce, wrapped in a
 * heading or an envelope.
 */
#include "entry/handlers.hpp"
#include "meta/sizes.hpp"
#include "streams.hpp"

#include <gtest/gtest.h>

namespace kelto {
namespace {

// The catalog as people see it, written out so that a change in rendering shows here.
constexpr const char* k_table = "SIZE        VCPU   MEMORY\n"
                                "nano-1      100m    128Mi\n"
                                "small-1     250m    256Mi\n"
                                "small-2     500m    512Mi\n"
                                "medium-1   1000m   1024Mi\n"
                                "medium-2   2000m   2048Mi\n"
                                "large-1    4000m   4096Mi\n";
// The catalog as JSON rows, in catalog order.
constexpr const char* k_json_rows = R"([{"cpuMillis":100,"memoryMb":128,"name":"nano-1"},)"
                                    R"({"cpuMillis":250,"memoryMb":256,"name":"small-1"},)"
                                    R"({"cpuMillis":500,"memoryMb":512,"name":"small-2"},)"
                                    R"({"cpuMillis":1000,"memoryMb":1024,"name":"medium-1"},)"
                                    R"({"cpuMillis":2000,"memoryMb":2048,"name":"medium-2"},)"
                                    R"({"cpuMillis":4000,"memoryMb":4096,"name":"large-1"}])";

TEST(AppSizes, TableRightAlignsTheFigures) {
  // The catalog has rows, so the empty message is never used here. Only the VCPU and MEMORY
  // columns come out right-aligned.
  EXPECT_EQ(render_table(size_catalog_table(size_catalog()), "No sizes published."), k_table);
}

TEST(AppSizes, JsonRowsKeepCatalogOrder) {
  std::vector<JsonValue> rows;
  size_catalog_json_rows(size_catalog(), rows);
  // Within each row the expected keys run cpuMillis, memoryMb, name, which is alphabetical rather
  // than the order of the catalog fields, so the compact dump must write them that way.
  EXPECT_EQ(dump_compact(JsonValue(rows)), k_json_rows);
}

TEST(AppSizes, WritesHeadingTableAndEnvelope) {
  struct Case {
    bool json;
    std::string want;
  };
  const Case cases[] = {
      {false, std::string("App sizes\n") + k_table + "\n"},
      {true,
       std::string(R"({"command":"app.sizes","data":)") + k_json_rows + R"(,"ok":true})" + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json ? "json" : "human");
    test::Streams streams;
    // The command name given to the stream context reappears as the envelope's "command" value in
    // JSON mode.
    RunContext run({}, streams.context("app.sizes", c.json));
    const Status status = handle(run, AppSizes{});
    // Human output is the heading, then the table, then one blank line. JSON output is the whole
    // envelope on a single line.
    EXPECT_EQ(streams.out(), c.want);
    EXPECT_TRUE(status.has_value());
  }
}

} // namespace
} // namespace kelto
