/*
 * Renders the log service's statistics and SQL answers as terminal text. render_log_stats finds
 * the peak bucket count and draws one sparkline glyph per bucket against it, followed by a
 * time-range line. It then writes the row total and the highest counts of each facet.
 * render_sql_table collects each row's cells as text, sizes each column to its widest cell up to a
 * cap, and writes a header, an underline and the padded rows. Names, values and cells taken from
 * the answer pass through visible_text before they are shown.
 */
#include "logs/stats_render.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "core/text.hpp"
#include "logs/time_spec.hpp"

namespace kelto {
namespace {

// At most six values are listed per facet. No SQL column is drawn wider than sixty characters, and
// longer cells are cut.
constexpr std::size_t k_top_values = 6;
constexpr std::size_t k_max_column_width = 60;
constexpr std::string_view k_missing = "—";

// A count: a non-negative integer; anything else counts as 0.
std::int64_t count_of(const JsonValue& value) {
  // Unsigned values above INT64_MAX, negative integers, floats and non-numbers all count as 0.
  if (value.is_number_unsigned()) {
    const auto count = value.get<std::uint64_t>();
    return count <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(count) : 0;
  }
  if (value.is_number_integer()) {
    return std::max<std::int64_t>(0, value.get<std::int64_t>());
  }
  return 0;
}

std::string bound_text(const JsonValue& answer, std::string_view pointer) {
  const auto time = i64_at(answer, pointer);
  return time ? format_rfc3339_ms(*time) : "";
}

// The first `width` characters of `text`, padded with spaces to exactly `width`.
std::string fit_cell(std::string_view text, std::size_t width) {
  std::string cell(first_chars(text, width));
  // The padding relies on first_chars keeping at most `width` characters, so the unsigned
  // subtraction cannot wrap; e.g. "abc" at width 5 gives "abc  ".
  cell.append(width - char_count(cell), ' ');
  return cell;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out += separator;
    }
    out += parts[i];
  }
  return out;
}

} // namespace

void stats_sparkline(const JsonValue& buckets, std::int64_t peak, std::string& text) {
  for (const JsonValue& bucket : buckets) {
    const std::int64_t total =
        bucket.is_object() ? count_of(bucket.value("total", JsonValue())) : 0;
    // A bucket with no rows, or one that is no object, becomes a space, so an empty bucket stays
    // distinct from the lowest bar.
    if (total == 0) {
      text.push_back(' ');
      continue;
    }
    // The count is scaled onto 0..7 and rounded. With peak 100, a total of 50 gives 3.5, rounded
    // to 4, which is glyph U+2585. A total of 1 gives 0, the lowest bar U+2581, which still shows.
    // The min caps any total above `peak` at the full bar.
    const double scaled = std::round(static_cast<double>(total) / static_cast<double>(peak) * 7.0);
    const auto step = static_cast<char32_t>(std::min(scaled, 7.0));
    const char32_t glyph = U'\u2581' + step;
    // Every glyph of U+2581..U+2588 is three UTF-8 bytes.
    text.push_back(static_cast<char>(0xE0 | (glyph >> 12)));
    text.push_back(static_cast<char>(0x80 | ((glyph >> 6) & 0x3F)));
    text.push_back(static_cast<char>(0x80 | (glyph & 0x3F)));
  }
}

std::vector<std::pair<std::string, std::int64_t>> facet_count_pairs(const JsonValue& facet) {
  std::vector<std::pair<std::string, std::int64_t>> pairs;
  for (const auto& [value, count] : facet.items()) {
    pairs.emplace_back(visible_text(value), count_of(count));
  }
  return pairs;
}

std::vector<std::string>
top_facet_values(const std::vector<std::pair<std::string, std::int64_t>>& pairs, std::size_t n) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < pairs.size() && i < n; ++i) {
    texts.push_back(fmt::format("{} {}", pairs[i].first, pairs[i].second));
  }
  return texts;
}

std::string render_log_stats(const JsonValue& answer) {
  std::string text;
  const JsonValue* buckets = array_at(answer, "/buckets");
  std::int64_t peak = 0;
  if (buckets != nullptr) {
    for (const JsonValue& bucket : *buckets) {
      if (bucket.is_object()) {
        peak = std::max(peak, count_of(bucket.value("total", JsonValue())));
      }
    }
  }
  // peak is positive only when buckets was found and held a counted bucket, so buckets is non-null
  // here and stats_sparkline never divides by 0.
  if (peak > 0) {
    stats_sparkline(*buckets, peak, text);
    text += fmt::format("\n{}  →  {}   (peak {}/bucket)\n", bound_text(answer, "/since"),
                        bound_text(answer, "/until"), peak);
  }
  // The total line is written even when the answer is no object; its count is then 0.
  text += fmt::format("{} rows\n",
                      answer.is_object() ? count_of(answer.value("total", JsonValue())) : 0);
  const JsonValue* facets = json_at(answer, "/facets");
  if (facets != nullptr && facets->is_object()) {
    for (const auto& [name, facet] : facets->items()) {
      if (!facet.is_object()) {
        continue;
      }
      auto pairs = facet_count_pairs(facet);
      // The stable sort orders by descending count and keeps tied values in the facet's key order.
      std::stable_sort(pairs.begin(), pairs.end(),
                       [](const auto& a, const auto& b) { return a.second > b.second; });
      const std::string shown = visible_text(name);
      text +=
          fmt::format("  {} {}\n", fit_cell(shown, std::max<std::size_t>(10, char_count(shown))),
                      join(top_facet_values(pairs, k_top_values), " · "));
    }
  }
  return text;
}

std::string json_field_text(const JsonValue& row, const std::string& column) {
  if (!row.is_object()) {
    return std::string(k_missing);
  }
  const auto it = row.find(column);
  if (it == row.end() || it->is_null()) {
    return std::string(k_missing);
  }
  return it->is_string() ? it->get<std::string>() : dump_compact(*it);
}

std::string render_sql_table(const JsonValue& answer) {
  std::vector<std::string> columns;
  if (const JsonValue* items = array_at(answer, "/columns")) {
    for (const JsonValue& item : *items) {
      if (item.is_string()) {
        columns.push_back(visible_text(item.get_ref<const std::string&>()));
      }
    }
  }
  // Cells are looked up by the column names as the service sent them, shown as made visible.
  std::vector<std::string> keys;
  // Both loops skip the same non-string entries, so columns[c] and keys[c] name the same column
  // and each cell line is as long as columns.
  if (const JsonValue* items = array_at(answer, "/columns")) {
    for (const JsonValue& item : *items) {
      if (item.is_string()) {
        keys.push_back(item.get<std::string>());
      }
    }
  }
  std::vector<std::vector<std::string>> cells;
  if (const JsonValue* rows = array_at(answer, "/rows")) {
    for (const JsonValue& row : *rows) {
      std::vector<std::string> line;
      for (const std::string& column : keys) {
        line.push_back(visible_text(json_field_text(row, column)));
      }
      cells.push_back(std::move(line));
    }
  }
  std::vector<std::size_t> widths;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    std::size_t width = char_count(columns[c]);
    for (const auto& line : cells) {
      width = std::max(width, char_count(line[c]));
    }
    // The width is that of the longest of the header and its cells, capped; e.g. header "level"
    // with cells "info" and "error" gives 5.
    widths.push_back(std::min(width, k_max_column_width));
  }
  const auto fitted = [&widths](const std::vector<std::string>& line) {
    std::vector<std::string> parts;
    for (std::size_t c = 0; c < line.size(); ++c) {
      parts.push_back(fit_cell(line[c], widths[c]));
    }
    return join(parts, "  ") + "\n";
  };
  std::string text = fitted(columns);
  std::vector<std::string> underlines;
  for (const std::size_t width : widths) {
    std::string rule;
    for (std::size_t i = 0; i < width; ++i) {
      rule += "─";
    }
    underlines.push_back(std::move(rule));
  }
  // The rules use the same widths and two-space gaps as the rows, so each rule sits under its
  // column.
  text += join(underlines, "  ") + "\n";
  for (const auto& line : cells) {
    text += fitted(line);
  }
  return text;
}

} // namespace kelto
