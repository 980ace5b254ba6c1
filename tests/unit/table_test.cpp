/*
 * Tests render_table, which lays a header row and data rows out as padded columns, or returns the
 * empty message when there are no rows.
 */
#include "cli/table.hpp"

#include <gtest/gtest.h>

namespace kelto {
namespace {

// Makes a cell whose second field is true, the flag that right-aligns it in the cases below.
Cell right(std::string_view text) {
  return Cell{std::string(text), true};
}

TEST(Table, EmptyTableIsTheEmptyMessageAlone) {
  Table table{header_cells({"SIZE"}), {}};
  // With no rows the result is the message alone, with no header and no trailing newline.
  EXPECT_EQ(render_table(table, "No sizes published."), "No sizes published.");
}

TEST(Table, AlignsCountsCharactersAndTrims) {
  struct Case {
    const char* name;
    Table table;
    std::string want;
  };
  // Each column is padded to its widest cell plus three spaces, so "SIZE" is padded to 11 when
  // "medium-1" is the widest, and widths count code points, not bytes. The last cell on a line
  // loses its trailing spaces, and a column is right-aligned only when every cell in it is.
  const Case cases[] = {
      {"size catalog example",
       {{new_cell("SIZE"), right("VCPU"), right("MEMORY")},
        {{new_cell("nano-1"), right("100m"), right("128Mi")},
         {new_cell("medium-1"), right("1000m"), right("1024Mi")}}},
       "SIZE        VCPU   MEMORY\n"
       "nano-1      100m    128Mi\n"
       "medium-1   1000m   1024Mi\n"},
      {"short row is padded with empty cells and trimmed",
       {header_cells({"A", "B", "C"}), {{new_cell("xx")}, {new_cell("1"), new_cell("2")}}},
       "A    B   C\n"
       "xx\n"
       "1    2\n"},
      {"cells past the header are neither shown nor measured",
       {header_cells({"A"}), {{new_cell("x"), new_cell("very long extra")}}},
       "A\n"
       "x\n"},
      {"one left cell makes the whole column left-aligned",
       {{new_cell("N"), right("COUNT")},
        {{new_cell("a"), right("1")}, {new_cell("b"), new_cell("22")}}},
       "N   COUNT\n"
       "a   1\n"
       "b   22\n"},
      {"trailing spaces survive in a middle column only",
       {header_cells({"A", "B"}), {{new_cell("x  "), new_cell("y  ")}}},
       "A     B\n"
       "x     y\n"},
      {"multi-byte characters count once",
       {header_cells({"ID", "X"}),
        {{new_cell("ab…cd"), new_cell("é")}, {new_cell("abcdef"), new_cell("z")}}},
       "ID       X\n"
       "ab…cd    é\n"
       "abcdef   z\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_table(c.table, "none"), c.want);
  }
}

} // namespace
} // namespace kelto
