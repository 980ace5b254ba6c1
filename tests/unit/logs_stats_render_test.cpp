// Statistics answers as a sparkline with facet lines, and SQL answers as aligned tables.
#include "logs/stats_render.hpp"

#include <gtest/gtest.h>

namespace kelto {
namespace {

TEST(LogStatsRender, Statistics) {
  struct Case {
    const char* name;
    const char* answer;
    const char* want;
  };
  // The sparkline has one glyph per bucket, scaled to the largest total, here 5 of 10 giving ▅.
  // Zero, negative, fractional, text and non-object buckets are blank, and any positive total
  // shows at least ▁. Missing since and until leave the sides of the bounds line empty. A negative
  // or fractional total counts as 0 rows. Facets are listed by name, padded to ten characters but
  // never cut, with their six largest counts, ties in key order.
  const Case cases[] = {
      {"sparkline scaled to the peak, bounds and facets",
       R"({"buckets":[{"total":0},{"total":5},{"total":10},{}],"total":15,
           "since":0,"until":1700000000123456789,
           "facets":{"process":{"web":3,"api":3,"db":9},"level":{"info":1}}})",
       "\u00a0▅█\u00a0\n"
       "1970-01-01T00:00:00.000Z  →  2023-11-14T22:13:20.123Z   (peak 10/bucket)\n"
       "15 rows\n"
       "  level      info 1\n"
       "  process    db 9 · api 3 · web 3\n"},
      {"any non-zero bucket shows at least the lowest glyph; odd totals are blanks",
       R"({"buckets":[{"total":1},{"total":1000},{"total":-4},{"total":2.5},{"total":"9"},3],
           "total":-1})",
       "▁█\u00a0\u00a0\u00a0\u00a0\n  →     (peak 1000/bucket)\n0 rows\n"},
      {"no peak, no sparkline", R"({"buckets":[{"total":0}],"total":2.5})", "0 rows\n"},
      {"buckets that are no array", R"({"buckets":{"total":3},"total":4})", "4 rows\n"},
      {"six largest values, ties in key order; odd facets",
       R"({"total":1,"facets":{"a-long-facet-name":{"a":1,"b":2,"c":3,"d":3,"e":1,"f":5,"g":0,"h":2},
           "empty":{},"skipped":[1],"odd":{"x":-2,"y":1.5}}})",
       "1 rows\n"
       "  a-long-facet-name f 5 · c 3 · d 3 · b 2 · h 2 · a 1\n"
       "  empty      \n"
       "  odd        x 0 · y 0\n"},
      {"answer that is no object", "[1]", "0 rows\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Blank buckets are written as plain spaces; the table uses U+00A0 only to keep them visible.
    const std::string_view shown = c.want;
    std::string want;
    for (std::size_t i = 0; i < shown.size();) {
      // U+00A0 takes two bytes in UTF-8, so a match advances by two.
      if (shown.substr(i, 2) == "\u00a0") {
        want += ' ';
        i += 2;
      } else {
        want += shown[i++];
      }
    }
    EXPECT_EQ(render_log_stats(JsonValue::parse(c.answer)), want);
  }
}

TEST(LogStatsRender, SqlTables) {
  struct Case {
    const char* name;
    const char* answer;
    std::string want;
  };
  // Each column is as wide as its longest header or cell, counted in characters. Columns are two
  // spaces apart, and the last is padded too. Null, a missing key or a row that is not an object
  // shows —, and other non-text values are dumped compactly. A column name that is not text is
  // skipped.
  const Case cases[] = {
      {"nulls and missing keys", R"({"columns":["n","msg"],"rows":[{"n":1,"msg":null},{"n":22}]})",
       "n   msg\n"
       "──  ───\n"
       "1   —  \n"
       "22  —  \n"},
      {"values of every type, non-text columns skipped",
       R"({"columns":["v",7,"route"],"rows":[{"v":true,"route":"/a"},{"v":[1,{"b":"c"}],"route":"é"},
           "not a row"]})",
       "v              route\n"
       "─────────────  ─────\n"
       "true           /a   \n"
       "[1,{\"b\":\"c\"}]  é    \n"
       "—              —    \n"},
      {"no columns", R"({"rows":[{"a":1},{"b":2}]})", "\n\n\n\n"},
      {"no rows", R"({"columns":["a"],"rows":"x"})", "a\n─\n"},
      {"control bytes made visible", R"({"columns":["m"],"rows":[{"m":"a\u001b[2J"}]})",
       "m       \n────────\na\\x1b[2J\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_sql_table(JsonValue::parse(c.answer)), c.want);
  }
  // A long cell is cut to sixty characters.
  const std::string long_text(70, 'x');
  const JsonValue answer = {{"columns", {"t"}}, {"rows", {{{"t", long_text}}}}};
  std::string rule;
  for (int i = 0; i < 60; ++i) {
    rule += "─";
  }
  // The header is padded to the cut width of 60, and the rule is 60 box-drawing characters long.
  EXPECT_EQ(render_sql_table(answer),
            "t" + std::string(59, ' ') + "\n" + rule + "\n" + std::string(60, 'x') + "\n");
}

TEST(LogStatsRender, MultiByteCellsAreCutByCharacters) {
  std::string text;
  for (int i = 0; i < 61; ++i) {
    text += "é";
  }
  const JsonValue answer = {{"columns", {"t"}}, {"rows", {{{"t", text}}}}};
  const std::string rendered = render_sql_table(answer);
  // The search starts before the final newline, so it finds the newline that ends the rule and
  // keeps only the data row.
  const std::string last_line = rendered.substr(rendered.rfind('\n', rendered.size() - 2) + 1);
  // Sixty é characters take 120 bytes, so the cut falls on a character boundary, not at byte 60.
  EXPECT_EQ(last_line, text.substr(0, 120) + "\n");
}

} // namespace
} // namespace kelto
