#include "entry/handlers.hpp"
#include "meta/sizes.hpp"
#include "streams.hpp"

#include <gtest/gtest.h>

namespace kelto {
namespace {

TEST(AppSizes, TableRightAlignsTheFigures) {
  EXPECT_EQ(render_table(size_catalog_table(size_catalog()), "No sizes published."),
            "SIZE        VCPU   MEMORY\n"
            "nano-1      100m    128Mi\n"
            "small-1     250m    256Mi\n"
            "small-2     500m    512Mi\n"
            "medium-1   1000m   1024Mi\n"
            "medium-2   2000m   2048Mi\n"
            "large-1    4000m   4096Mi\n");
}

TEST(AppSizes, JsonRowsKeepCatalogOrder) {
  std::vector<JsonValue> rows;
  size_catalog_json_rows(size_catalog(), rows);
  EXPECT_EQ(dump_compact(JsonValue(rows)),
            R"([{"cpuMillis":100,"memoryMb":128,"name":"nano-1"},)"
            R"({"cpuMillis":250,"memoryMb":256,"name":"small-1"},)"
            R"({"cpuMillis":500,"memoryMb":512,"name":"small-2"},)"
            R"({"cpuMillis":1000,"memoryMb":1024,"name":"medium-1"},)"
            R"({"cpuMillis":2000,"memoryMb":2048,"name":"medium-2"},)"
            R"({"cpuMillis":4000,"memoryMb":4096,"name":"large-1"}])");
}

TEST(AppSizes, WritesHeadingTableAndEnvelope) {
  struct Case {
    bool json;
    std::string want;
  };
  const Case cases[] = {
      {false, "App sizes\n"
              "SIZE        VCPU   MEMORY\n"
              "nano-1      100m    128Mi\n"
              "small-1     250m    256Mi\n"
              "small-2     500m    512Mi\n"
              "medium-1   1000m   1024Mi\n"
              "medium-2   2000m   2048Mi\n"
              "large-1    4000m   4096Mi\n"
              "\n"},
      {true, R"({"command":"app.sizes","data":[{"cpuMillis":100,"memoryMb":128,"name":"nano-1"},)"
             R"({"cpuMillis":250,"memoryMb":256,"name":"small-1"},)"
             R"({"cpuMillis":500,"memoryMb":512,"name":"small-2"},)"
             R"({"cpuMillis":1000,"memoryMb":1024,"name":"medium-1"},)"
             R"({"cpuMillis":2000,"memoryMb":2048,"name":"medium-2"},)"
             R"({"cpuMillis":4000,"memoryMb":4096,"name":"large-1"}],"ok":true})"
             "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json ? "json" : "human");
    test::Streams streams;
    RunContext run({}, streams.context("app.sizes", c.json));
    const Status status = handle(run, AppSizes{});
    EXPECT_EQ(streams.out(), c.want);
    EXPECT_TRUE(status.has_value());
  }
}

} // namespace
} // namespace kelto
