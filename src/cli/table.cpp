/*
 * Renders the list commands' tables as plain text. `print_table` first makes every cell visible,
 * then `render_table` sizes each header column to its widest cell by character count. It pads each
 * cell to its column's alignment and trims the end of each line. `emit_list` picks JSON or this
 * human table from the output context.
 */
#include "cli/table.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace kelto {

Cell new_cell(std::string_view text) {
  return Cell{std::string(text), false};
}

Row header_cells(std::initializer_list<std::string_view> titles) {
  Row row;
  header_cells_extend(titles, row);
  return row;
}

void header_cells_extend(std::initializer_list<std::string_view> titles, Row& row) {
  for (const auto title : titles) {
    row.push_back(new_cell(title));
  }
}

std::vector<bool> right_aligned_columns(const Table& table) {
  std::vector<bool> right;
  right.reserve(table.headers.size());
  for (std::size_t i = 0; i < table.headers.size(); ++i) {
    // Only cells that reach column i vote: a row shorter than the headers leaves that column's
    // alignment to the remaining cells.
    bool aligned = table.headers[i].right_align;
    for (const Row& row : table.rows) {
      if (i < row.size() && !row[i].right_align) {
        aligned = false;
      }
    }
    right.push_back(aligned);
  }
  return right;
}

void print_table(const OutputContext& ctx, const Table& table, std::string_view empty_message) {
  if (ctx.json) {
    return;
  }
  // Cells are made visible before alignment, so an escaped cell still lines up and none breaks
  // its row.
  const auto shown_row = [](const Row& row) {
    Row shown;
    for (const Cell& cell : row) {
      shown.push_back(Cell{visible_text(cell.text), cell.right_align});
    }
    return shown;
  };
  Table shown{.headers = shown_row(table.headers)};
  for (const Row& row : table.rows) {
    shown.rows.push_back(shown_row(row));
  }
  // The lines are this table's own and every cell in them is visible: written as they are.
  std::string text = render_table(shown, empty_message);
  // With no rows the text is `empty_message` alone, which usually has no newline; an empty message
  // still prints one blank line.
  if (!text.ends_with('\n')) {
    text.push_back('\n');
  }
  write_out(ctx, text);
}

void emit_list(const OutputContext& ctx, JsonValue items, const ListView& view) {
  if (ctx.json) {
    emit_result(ctx, std::move(items));
    return;
  }
  print_human_line(ctx, view.heading());
  Table table{.headers = view.headers};
  // A non-array value adds no rows, so the empty message is shown.
  if (items.is_array()) {
    for (const JsonValue& item : items) {
      table.rows.push_back(view.row(item));
    }
  }
  print_table(ctx, table, view.empty_message);
}

Row fit_row_cells(const Row& row, std::size_t first, std::size_t last) {
  Row fitted;
  for (std::size_t i = first; i < last; ++i) {
    // Cells at or past `last` are dropped, so extra row cells beyond the header count never print.
    fitted.push_back(i < row.size() ? row[i] : Cell{});
  }
  return fitted;
}

std::string render_row(const Row& cells, const std::vector<std::size_t>& widths,
                       const std::vector<bool>& right) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) {
      line.append(3, ' ');
    }
    const std::size_t length = char_count(cells[i].text);
    // Within `render_table`, widths already cover every cell, so the zero case only protects other
    // callers.
    const std::size_t pad = widths[i] > length ? widths[i] - length : 0;
    if (right[i]) {
      line.append(pad, ' ').append(cells[i].text);
    } else {
      line.append(cells[i].text).append(pad, ' ');
    }
  }
  return line;
}

std::string render_table(const Table& table, std::string_view empty_message) {
  if (table.rows.empty()) {
    return std::string(empty_message);
  }
  // The header count fixes the column count; row cells beyond it neither widen a column nor
  // appear.
  const std::size_t columns = table.headers.size();
  std::vector<std::size_t> widths;
  widths.reserve(columns);
  for (const Cell& header : table.headers) {
    widths.push_back(char_count(header.text));
  }
  for (const Row& row : table.rows) {
    for (std::size_t i = 0; i < std::min(columns, row.size()); ++i) {
      // With header "NAME" (4) and cells "web" (3) and "database" (8), the width is 8, so "web"
      // gets 5 spaces of padding.
      widths[i] = std::max(widths[i], char_count(row[i].text));
    }
  }
  const std::vector<bool> right = right_aligned_columns(table);
  std::string out;
  const auto append_line = [&](const Row& cells) {
    // Trimming drops the padding of a left-aligned last column, so no line ends in spaces.
    out.append(trim_end(render_row(cells, widths, right))).push_back('\n');
  };
  append_line(table.headers);
  for (const Row& row : table.rows) {
    append_line(fit_row_cells(row, 0, columns));
  }
  return out;
}

} // namespace kelto
