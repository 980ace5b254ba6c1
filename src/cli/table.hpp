#pragma once
// Plain-text tables for the list commands. Widths count characters (Unicode scalar values), not
// bytes or display columns; a long cell widens its column and nothing is ever truncated.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "cli/output.hpp"
#include "core/json.hpp"

namespace kelto {

struct Cell {
  std::string text;
  bool right_align = false;
};

using Row = std::vector<Cell>;

struct Table {
  Row headers;
  std::vector<Row> rows;
};

// A left-aligned cell holding `text`.
Cell new_cell(std::string_view text);

// One left-aligned cell per title, in order.
Row header_cells(std::initializer_list<std::string_view> titles);

// Appends one left-aligned cell per title to `row`.
void header_cells_extend(std::initializer_list<std::string_view> titles, Row& row);

// The aligned text of `table`, one newline-terminated line per row after the header; exactly
// `empty_message` when the table has no rows.
std::string render_table(const Table& table, std::string_view empty_message);

// Human mode: the lines of `render_table` on standard output, every cell made visible as one line's
// text, with no empty line after them.
void print_table(const OutputContext& ctx, const Table& table, std::string_view empty_message);

// What a list verb shows of its items in human mode: a heading line, then a table with one row
// per item, or `empty_message` when there are none.
struct ListView {
  // Called only in human mode: a heading may need a request of its own.
  std::function<std::string()> heading;
  Row headers;
  std::function<Row(const JsonValue&)> row;
  std::string_view empty_message;
};

// Human mode: `view` of `items` (an array; anything else has no rows). JSON mode: the success
// envelope of `items`.
void emit_list(const OutputContext& ctx, JsonValue items, const ListView& view);

// One line of `cells` padded to `widths`, right-aligned where `right` says, three spaces apart.
std::string render_row(const Row& cells, const std::vector<std::size_t>& widths,
                       const std::vector<bool>& right);

// Per header column: right-aligned only when the header cell and every row cell in it are.
std::vector<bool> right_aligned_columns(const Table& table);

// Copies of the cells of `row` in [`first`, `last`); positions past its end become empty cells.
Row fit_row_cells(const Row& row, std::size_t first, std::size_t last);

} // namespace kelto
