#pragma once
// `kelto app sizes`: the compiled-in size catalog as a table or a JSON list. It needs no manifest,
// no credentials and no network, so it is answered before any of them is looked at.

#include <span>
#include <vector>

#include "cli/output.hpp"
#include "cli/table.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/size_catalog.hpp"

namespace kelto {

// Appends one {"cpuMillis","memoryMb","name"} object per row of `rows` to `out`, in catalog order.
void size_catalog_json_rows(std::span<const SizePreset> rows, std::vector<JsonValue>& out);

// The SIZE, VCPU and MEMORY table of `rows`, the figures right-aligned.
Table size_catalog_table(std::span<const SizePreset> rows);

} // namespace kelto
