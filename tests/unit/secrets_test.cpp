/*
 * Checks dotenv_pairs on .env texts, each with the exact ordered list of key and value pairs it
 * must give.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "apps/secrets.hpp"

namespace kelto {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(DotenvPairs, ReadsTheLinesAUserWrites) {
  struct Case {
    std::string name;
    std::string text;
    Pairs want;
  };
  // Only double quotes are removed, every one of them at both ends: ""x"" gives x and a lone "
  // gives an empty value, while 'w' keeps its single quotes. Keys may be empty and may repeat.
  const std::vector<Case> cases = {
      {"comments, blank lines and lines without = are skipped",
       "# a comment\n\n   \nNOEQUALS\nKEY = \"v\"\nOTHER='w'\n",
       {{"KEY", "v"}, {"OTHER", "'w'"}}},
      {"white space inside quotes stays", "A=\" spaced out \"\n", {{"A", " spaced out "}}},
      {"every surrounding double quote goes", "A=\"\"x\"\"\nB=\"\n", {{"A", "x"}, {"B", ""}}},
      {"only the first = splits", "URL=a=b=c", {{"URL", "a=b=c"}}},
      {"an indented comment is a comment", "  # KEY=v\n", {}},
      {"a key may be empty", "=v\n", {{"", "v"}}},
      {"CRLF line ends are trimmed", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"a later line repeats an earlier key", "A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
      {"Unicode white space is trimmed", "\u00a0K\u2003=\u3000v\u00a0\n", {{"K", "v"}}},
      {"nothing at all", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Vectors compare in order, so both the order and the repeats are checked.
    EXPECT_EQ(dotenv_pairs(c.text), c.want);
  }
}

} // namespace
} // namespace kelto
