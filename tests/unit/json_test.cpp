/*
 * Checks the JSON helpers on fixed cases. format_double must give the shortest text that strtod
 * reads back to the same double. dump_compact and dump_pretty must match the library's own output
 * whenever no float is present. read_json and parse_json must accept nesting up to
 * k_max_json_depth but refuse deeper documents, a leading byte-order mark and trailing text.
 */
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace kelto {
namespace {

// Integral values below 1e15 keep a trailing .0 so they still read as floats. From 1e15 up, and
// from 1e-5 down, the text switches to an exponent with no plus sign and no leading zeros, as 1e-5
// and 1e300 show.
TEST(FormatDouble, ShortestFormThatReadsBack) {
  const struct {
    double number;
    const char* want;
  } cases[] = {
      {1.5e-7, "1.5e-7"},
      {1e300, "1e300"},
      {1e23, "1e23"},
      {-2.5e-300, "-2.5e-300"},
      {1.5, "1.5"},
      {100.0, "100.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "1e-5"},
      {123456789012345.0, "123456789012345.0"},
      {1e15, "1e15"},
      {1234567890123456.7, "1.2345678901234568e15"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string got = format_double(c.number);
    EXPECT_EQ(got, c.want);
    // Infinity becomes null, which has no number to read back, so only the other texts are
    // round-tripped. -0.0 equals 0.0 under this comparison, so only the expected text pins its
    // sign.
    if (got != "null") {
      EXPECT_EQ(std::strtod(got.c_str(), nullptr), c.number);
    }
  }
}

TEST(DumpJson, FloatsShortestEverywhereAndLayoutUnchanged) {
  const JsonValue value = {{"b", {1.5e-7, 2, "x\x1b\xff"}},
                           {"a", {{"n", nullptr}, {"t", true}, {"e", JsonValue::object()}}},
                           {"z", JsonValue::array()},
                           {"u", 18446744073709551615ULL},
                           {"i", -3}};
  EXPECT_EQ(dump_compact(value), R"({"a":{"e":{},"n":null,"t":true},"b":[1.5e-7,2,"x\u001b)"
                                 "\xEF\xBF\xBD"
                                 R"("],"i":-3,"u":18446744073709551615,"z":[]})");
  // Without floats the writer must agree with the library's own layout, pretty form included.
  JsonValue no_floats = value;
  // With its only float replaced by a string, the value can be printed by the library itself, and
  // that output serves as the reference.
  no_floats["b"][0] = "f";
  const auto library = [&](int indent) {
    return no_floats.dump(indent, ' ', false, JsonValue::error_handler_t::replace);
  };
  EXPECT_EQ(dump_compact(no_floats), library(-1));
  EXPECT_EQ(dump_pretty(no_floats), library(2));
  // A float in pretty form still gets the shortest exponent text, 1e300.
  EXPECT_EQ(dump_pretty(JsonValue{{"x", 1e300}}), "{\n  \"x\": 1e300\n}");
}

TEST(ReadJson, BoundsNestingAndRefusesAByteOrderMark) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  const std::string deepest_object = [] {
    std::string text;
    // Each {"k": opens one level, so this object reaches exactly k_max_json_depth with the value 1
    // innermost.
    for (std::size_t i = 0; i < k_max_json_depth; ++i) {
      text += "{\"k\":";
    }
    return text + "1" + std::string(k_max_json_depth, '}');
  }();
  std::string shallow_siblings = "[";
  for (int i = 0; i < 2000; ++i) {
    shallow_siblings += "[],";
  }
  shallow_siblings += "[]]";
  const struct {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"at the bound", nested(k_max_json_depth), true},
      {"objects at the bound", deepest_object, true},
      {"one past the bound", nested(k_max_json_depth + 1), false},
      {"far past the bound", nested(100000), false},
      {"many shallow siblings", shallow_siblings, true},
      {"brackets inside strings do not count", "[\"" + std::string(2000, '[') + "\\\"{\"]", true},
      {"byte-order mark", "\xEF\xBB\xBF{}", false},
      {"white space around", " \n\t{} \r\n", true},
      {"two documents", "{} {}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = read_json(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << (got ? "" : got.error());
    EXPECT_EQ(parse_json(c.text).has_value(), c.ok);
  }
  EXPECT_EQ(read_json(nested(k_max_json_depth + 1)).error(),
            "arrays and objects nest more than 512 deep");
}

} // namespace
} // namespace kelto
