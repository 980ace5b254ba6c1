/*
 * Maps the service's camel-case log rows onto the printed snake-case row in two ways:
 * normalize_log_row builds it as a JSON object, and append_ndjson_row writes its bytes straight
 * into a string, so the two key tables must stay in step. created_at reads the row time that feeds
 * both the computed `time` key and max_created_at. The two retain_unseen_rows overloads drop rows
 * whose text id was already recorded, one against an unbounded set and one against the capped
 * PrintedRowIds. log_row_schema describes the printed row from its own property table.
 */
#include "logs/rows.hpp"

#include <algorithm>
#include <utility>

#include "logs/time_spec.hpp"

namespace kelto {
namespace {

struct RowKey {
  std::string_view printed;
  std::string_view source;
};

// Any key added here must also go into k_sorted_keys at its byte-order place, or append_ndjson_row
// would no longer match a dump of normalize_log_row.
constexpr RowKey k_copied_keys[] = {
    {"id", "id"},
    {"ts", "createdAt"},
    {"ts_origin", "tsOrigin"},
    {"ts_observed", "tsObserved"},
    {"level", "level"},
    {"severity", "severityNumber"},
    {"source", "source"},
    {"stream", "stream"},
    {"process", "process"},
    {"instance", "instance"},
    {"resource", "resourceId"},
    {"component", "component"},
    {"node", "nodeId"},
    {"message", "message"},
    {"attributes", "attributes"},
    {"trace_id", "traceId"},
    {"span_id", "spanId"},
};

// The printed keys in byte order (the order a JSON object prints them) with their source keys;
// an empty source marks the computed `time`.
constexpr RowKey k_sorted_keys[] = {
    {"attributes", "attributes"},
    {"component", "component"},
    {"id", "id"},
    {"instance", "instance"},
    {"level", "level"},
    {"message", "message"},
    {"node", "nodeId"},
    {"process", "process"},
    {"resource", "resourceId"},
    {"severity", "severityNumber"},
    {"source", "source"},
    {"span_id", "spanId"},
    {"stream", "stream"},
    {"time", ""},
    {"trace_id", "traceId"},
    {"ts", "createdAt"},
    {"ts_observed", "tsObserved"},
    {"ts_origin", "tsOrigin"},
};

struct SchemaProperty {
  std::string_view name;
  std::string_view type;
  std::string_view description;
};

// Order here does not matter, because the entries land in a JSON object keyed by name.
constexpr SchemaProperty k_properties[] = {
    {"id", "string", "Opaque row id; stable, used with ts as the pagination cursor."},
    {"ts", "integer",
     "Effective event time, nanos since epoch: ts_origin when known, else ts_observed."},
    {"ts_origin", "integer",
     "Producer time, when the pipeline actually learned it. Null = unknown (not zero)."},
    {"ts_observed", "integer", "Pipeline receipt time, nanos since epoch."},
    {"time", "string", "RFC-3339 rendering of ts, for convenience."},
    {"level", "string", "error | warn | info | debug | event."},
    {"severity", "integer", "OTel SeverityNumber (error=17, warn=13, info=9, debug=5)."},
    {"source", "string", "container | kernel | console | app (OTLP) | null for platform rows."},
    {"stream", "string", "stdout | stderr for a container line."},
    {"process", "string", "The app process this line came from (app scope only)."},
    {"instance", "integer", "The replica ordinal (app scope only)."},
    {"resource", "string", "The platform resource id (pod-… / ctr-… / vm-…)."},
    {"component", "string", "The platform component (operator scope)."},
    {"node", "string", "The node the record was shipped from."},
    {"message", "string", "The raw log body, verbatim and never rewritten."},
    {"attributes", "object",
     "Fields extracted from a structured body, beside (never instead of) message."},
    {"trace_id", "string", "OTel trace id, when the record carried one."},
    {"span_id", "string", "OTel span id, when the record carried one."},
};

// Only a string `id` counts; a numeric or missing id gives nothing, so both retain_unseen_rows
// filters always keep such rows.
std::optional<std::string> id_text(const JsonValue& row) {
  if (row.is_object()) {
    if (const auto it = row.find("id"); it != row.end() && it->is_string()) {
      return it->get<std::string>();
    }
  }
  return std::nullopt;
}

} // namespace

JsonValue normalize_log_row(const JsonValue& row) {
  JsonValue printed = JsonValue::object();
  const bool is_object = row.is_object();
  for (const RowKey& key : k_copied_keys) {
    // A default JsonValue is null, so a key missing from the row, or every key when the row is no
    // object, prints as null instead of being left out.
    JsonValue value;
    if (is_object) {
      if (const auto it = row.find(key.source); it != row.end()) {
        value = *it;
      }
    }
    printed[std::string(key.printed)] = std::move(value);
  }
  const auto ts = created_at(row);
  printed["time"] = ts ? JsonValue(format_rfc3339_ms(*ts)) : JsonValue();
  return printed;
}

void append_ndjson_row(const JsonValue& row, std::string& out) {
  // The library's own serializer writes each copied value exactly as a dump of the whole row
  // would, invalid UTF-8 replaced the same way.
  nlohmann::detail::serializer<JsonValue> serializer(
      std::make_shared<nlohmann::detail::output_string_adapter<char, std::string>>(out), ' ',
      nlohmann::detail::error_handler_t::replace);
  const bool is_object = row.is_object();
  char separator = '{';
  for (const RowKey& key : k_sorted_keys) {
    out.push_back(separator);
    separator = ',';
    out.push_back('"');
    out.append(key.printed);
    out.append("\":");
    // Only `time` has an empty source. It is written as a quoted string or null, as
    // normalize_log_row computes it; e.g. {"createdAt":0,"message":"hi"} yields
    // …"message":"hi",…,"time":"1970-01-01T00:00:00.000Z",…,"ts":0,….
    if (key.source.empty()) {
      if (const auto ts = created_at(row)) {
        out.push_back('"');
        out.append(format_rfc3339_ms(*ts));
        out.push_back('"');
      } else {
        out.append("null");
      }
      continue;
    }
    const auto it = is_object ? row.find(key.source) : row.end();
    if (is_object && it != row.end()) {
      // The arguments turn off pretty printing and ASCII escaping and set indent 0, which gives
      // the compact form of the value.
      serializer.dump(*it, false, false, 0);
    } else {
      out.append("null");
    }
  }
  out.push_back('}');
}

JsonValue nullable_property(std::string_view type, std::string_view description) {
  // The type is a two-element array, e.g. ["integer","null"], so every property may be null.
  return {{"description", description}, {"type", {type, "null"}}};
}

JsonValue log_row_schema() {
  JsonValue properties = JsonValue::object();
  for (const SchemaProperty& property : k_properties) {
    properties[std::string(property.name)] = nullable_property(property.type, property.description);
  }
  return {
      {"$schema", "https://json-schema.org/draft/2020-12/schema"},
      {"title", "kelto log row"},
      {"description",
       "One NDJSON row on stdout. Additive-only: fields are added, never removed or retyped."},
      {"type", "object"},
      {"properties", std::move(properties)},
      {"required", {"id", "ts", "level", "message"}},
  };
}

std::optional<std::int64_t> created_at(const JsonValue& row) {
  if (!row.is_object()) {
    return std::nullopt;
  }
  return i64_at(row, "/createdAt");
}

void retain_unseen_rows(std::vector<JsonValue>& rows, std::unordered_set<std::string>& seen) {
  std::erase_if(rows, [&seen](const JsonValue& row) {
    const auto id = id_text(row);
    // insert reports false when the id is already held, and that erases the row; a repeated id
    // within the same batch keeps only its first row.
    return id && !seen.insert(*id).second;
  });
}

bool PrintedRowIds::insert(std::string id) {
  const auto [it, added] = ids_.insert(std::move(id));
  if (!added) {
    return false;
  }
  // The pointer stays valid while its id is held, because unordered_set elements keep their
  // address across rehashes.
  order_.push_back(&*it);
  // Evicting after the insert keeps at most cap_ ids. With cap 2, inserting a, b, c evicts a, so a
  // later a counts as new and returns true. With cap 0 each id is evicted at once.
  if (order_.size() > cap_) {
    // The find runs before pop_front, because the pointer refers to the element being erased.
    ids_.erase(ids_.find(*order_.front()));
    order_.pop_front();
  }
  return true;
}

void retain_unseen_rows(std::vector<JsonValue>& rows, PrintedRowIds& printed) {
  std::erase_if(rows, [&printed](const JsonValue& row) {
    auto id = id_text(row);
    return id && !printed.insert(std::move(*id));
  });
}

std::optional<std::int64_t> max_created_at(const std::vector<JsonValue>& rows) {
  std::optional<std::int64_t> latest;
  for (const JsonValue& row : rows) {
    // The strict > keeps the first of equal times. Rows without a usable createdAt are skipped,
    // and an empty vector gives nothing.
    if (const auto ts = created_at(row); ts && (!latest || *ts > *latest)) {
      latest = ts;
    }
  }
  return latest;
}

} // namespace kelto
