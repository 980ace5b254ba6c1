/*
 * Turns the compiled-in size catalog into a table and a list of JSON objects, and answers `app
 * sizes` with both, each built from the same catalog in the same order.
 */
#include "meta/sizes.hpp"

#include <fmt/format.h>

#include "meta/handlers.hpp"

namespace kelto {

void size_catalog_json_rows(std::span<const SizePreset> rows, std::vector<JsonValue>& out) {
  for (const SizePreset& row : rows) {
    out.push_back({{"cpuMillis", row.cpu_millis},
                   {"memoryMb", row.memory_mb},
                   {"name", std::string(row.name)}});
  }
}

Table size_catalog_table(std::span<const SizePreset> rows) {
  Table table{{new_cell("SIZE"), Cell{"VCPU", true}, Cell{"MEMORY", true}}, {}};
  for (const SizePreset& row : rows) {
    // Units stay in the cell text: a preset of 500 CPU millis and 1024 MB shows as 500m and
    // 1024Mi, while the JSON rows carry the bare numbers.
    table.rows.push_back({new_cell(row.name), Cell{fmt::format("{}m", row.cpu_millis), true},
                          Cell{fmt::format("{}Mi", row.memory_mb), true}});
  }
  return table;
}

Status handle(RunContext& run, const AppSizes&) {
  const OutputContext& ctx = run.out;
  print_human_line(ctx, "App sizes");
  print_table(ctx, size_catalog_table(size_catalog()), "No sizes published.");
  print_human_line(ctx, "");
  std::vector<JsonValue> rows;
  size_catalog_json_rows(size_catalog(), rows);
  emit_result(ctx, JsonValue(std::move(rows)));
  return {};
}

} // namespace kelto
