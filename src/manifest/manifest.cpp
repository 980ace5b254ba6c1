#include "manifest/manifest.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/files.hpp"
#include "core/text.hpp"

namespace kelto {
namespace {

using namespace std::literals;

constexpr std::string_view k_file_name = "app.toml";

// toml++ builds one nested table per dotted-key component and both parses and destroys that tree
// recursively, so a key of some tens of thousands of components overflows the stack. No real
// manifest comes near this many separators in one key path (a table header plus the keys of the
// inline tables and arrays around a value); such documents are refused before parsing.
constexpr std::size_t k_max_key_dots = 1024;

// Where a mapping or syntax failure sits in the document, and what went wrong there.
struct ReadFailure {
  toml::source_region where;
  std::string message;
};

using Mapped = std::expected<void, ReadFailure>;

// The line number `line` (1-based) of `text` without its line break, or empty past the end.
std::string_view source_line(std::string_view text, std::size_t line) {
  std::size_t start = 0;
  for (std::size_t current = 1; current < line; ++current) {
    const std::size_t newline = text.find('\n', start);
    if (newline == std::string_view::npos) {
      return {};
    }
    start = newline + 1;
  }
  std::string_view rest = text.substr(start);
  rest = rest.substr(0, rest.find('\n'));
  if (rest.ends_with('\r')) {
    rest.remove_suffix(1);
  }
  return rest;
}

// The reader's report: position, the offending line with a marker under the offending part (toml++
// counts columns in characters), then `failure`'s message.
std::string describe(std::string_view text, const ReadFailure& failure) {
  const std::size_t line = std::max<std::size_t>(failure.where.begin.line, 1);
  const std::size_t column = std::max<std::size_t>(failure.where.begin.column, 1);
  std::size_t width = 1;
  if (failure.where.end.line == failure.where.begin.line &&
      failure.where.end.column > failure.where.begin.column) {
    width = failure.where.end.column - failure.where.begin.column;
  }
  const std::string_view shown = source_line(text, line);
  // The marker copies the tabs before the column so that it lines up under the offending part.
  std::string indent;
  for (std::size_t i = 0; i < shown.size() && indent.size() + 1 < column; ++i) {
    if (!is_utf8_continuation(shown[i])) {
      indent += shown[i] == '\t' ? '\t' : ' ';
    }
  }
  indent.resize(column - 1, ' ');
  const std::string number = std::to_string(line);
  const std::string gutter(number.size(), ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}{}\n{}", line,
                     column, gutter, number, shown, gutter, indent, std::string(width, '^'),
                     failure.message);
}

// A float as the message shows it: shortest round-trip digits, with ".0" on whole numbers.
std::string float_for_message(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value < 0 ? "-inf" : "inf";
  }
  std::array<char, 64> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  std::string out(buffer.data(), ec == std::errc{} ? end : buffer.data());
  if (out.find_first_not_of("-0123456789") == std::string::npos) {
    out += ".0";
  }
  return out;
}

bool is_date_or_time(const toml::node& node) {
  return node.is_date() || node.is_time() || node.is_date_time();
}

// What was found, as the first placeholder of "invalid type: {}, expected {}" names it.
std::string found_description(const toml::node& node) {
  if (const auto* text = node.as_string()) {
    return "string " + quoted_text(text->get());
  }
  if (const auto* integer = node.as_integer()) {
    return fmt::format("integer `{}`", integer->get());
  }
  if (const auto* floating = node.as_floating_point()) {
    return fmt::format("floating point `{}`", float_for_message(floating->get()));
  }
  if (const auto* boolean = node.as_boolean()) {
    return fmt::format("boolean `{}`", boolean->get());
  }
  if (node.is_array()) {
    return "sequence";
  }
  return "map"; // tables, inline tables and every date or time
}

std::unexpected<ReadFailure> invalid_type(const toml::node& node, std::string_view expected) {
  return std::unexpected(
      ReadFailure{node.source(),
                  fmt::format("invalid type: {}, expected {}", found_description(node), expected)});
}

Mapped read_text(const toml::node& node, std::string& out) {
  const auto* text = node.as_string();
  if (text == nullptr) {
    return invalid_type(node, "a string");
  }
  out = text->get();
  return {};
}

Mapped read_text(const toml::node& node, std::optional<std::string>& out) {
  std::string value;
  if (auto read = read_text(node, value); !read) {
    return read;
  }
  out = std::move(value);
  return {};
}

Mapped read_i64(const toml::node& node, std::optional<std::int64_t>& out) {
  const auto* integer = node.as_integer();
  if (integer == nullptr) {
    return invalid_type(node, "i64");
  }
  out = integer->get();
  return {};
}

Mapped read_bool(const toml::node& node, bool& out) {
  const auto* boolean = node.as_boolean();
  if (boolean == nullptr) {
    return invalid_type(node, "a boolean");
  }
  out = boolean->get();
  return {};
}

Mapped read_list(const toml::node& node, std::optional<std::vector<std::string>>& out) {
  const auto* array = node.as_array();
  if (array == nullptr) {
    return invalid_type(node, "a sequence");
  }
  std::vector<std::string> items;
  items.reserve(array->size());
  for (const toml::node& element : *array) {
    if (auto read = read_text(element, items.emplace_back()); !read) {
      return read;
    }
  }
  out = std::move(items);
  return {};
}

// The entries of `table` in the order they appear in the document, so the first failure reported
// is the first one a reader of the file meets.
std::vector<std::pair<const toml::key*, const toml::node*>>
entries_in_document_order(const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  entries.reserve(table.size());
  for (const auto& [key, value] : table) {
    entries.emplace_back(&key, &value);
  }
  std::ranges::stable_sort(entries, [](const auto& a, const auto& b) {
    const toml::source_position& left = a.first->source().begin;
    const toml::source_position& right = b.first->source().begin;
    return std::pair(left.line, left.column) < std::pair(right.line, right.column);
  });
  return entries;
}

Mapped read_env(const toml::node& node, std::map<std::string, std::string>& out) {
  const auto* table = node.as_table();
  if (table == nullptr) {
    return invalid_type(node, "a map");
  }
  for (const auto& [key, value] : entries_in_document_order(*table)) {
    if (auto read = read_text(*value, out[std::string(key->str())]); !read) {
      return read;
    }
  }
  return {};
}

// One field of a record: its key and how a node is read into it.
template <class Record> struct Field {
  std::string_view name;
  Mapped (*read)(Record&, const toml::node&);
};

// Reads `node` into `record`: a table by key (other keys skipped), an array by position (extra
// elements skipped), a date or time as a table with none of the fields; any other value fails with
// `expected`. Fields that receive nothing keep the record's defaults.
template <class Record, std::size_t N>
Mapped read_record(const toml::node& node, const std::array<Field<Record>, N>& fields,
                   std::string_view expected, Record& record) {
  if (const auto* table = node.as_table()) {
    for (const auto& [key, value] : entries_in_document_order(*table)) {
      const auto field = std::ranges::find(fields, key->str(), &Field<Record>::name);
      if (field == fields.end()) {
        continue;
      }
      if (auto read = field->read(record, *value); !read) {
        return read;
      }
    }
    return {};
  }
  if (const auto* array = node.as_array()) {
    const std::size_t used = std::min(array->size(), N);
    for (std::size_t index = 0; index < used; ++index) {
      if (auto read = fields[index].read(record, *array->get(index)); !read) {
        return read;
      }
    }
    return {};
  }
  if (is_date_or_time(node)) {
    return {};
  }
  return invalid_type(node, expected);
}

const std::array<Field<DeployTable>, 1> k_deploy_fields{{
    {"image", [](DeployTable& r, const toml::node& n) { return read_text(n, r.image); }},
}};

const std::array<Field<HttpChecks>, 3> k_checks_fields{{
    {"path", [](HttpChecks& r, const toml::node& n) { return read_text(n, r.path); }},
    {"interval", [](HttpChecks& r, const toml::node& n) { return read_text(n, r.interval); }},
    {"timeout", [](HttpChecks& r, const toml::node& n) { return read_text(n, r.timeout); }},
}};

const std::array<Field<HttpTable>, 2> k_http_fields{{
    {"port", [](HttpTable& r, const toml::node& n) { return read_i64(n, r.port); }},
    {"checks",
     [](HttpTable& r, const toml::node& n) {
       return read_record(n, k_checks_fields, "struct HttpChecks", r.checks);
     }},
}};

const std::array<Field<ScaleTable>, 2> k_scale_fields{{
    {"replicas", [](ScaleTable& r, const toml::node& n) { return read_i64(n, r.replicas); }},
    {"size", [](ScaleTable& r, const toml::node& n) { return read_text(n, r.size); }},
}};

const std::array<Field<NetworkTable>, 2> k_network_fields{{
    {"network", [](NetworkTable& r, const toml::node& n) { return read_text(n, r.network); }},
    {"security_groups",
     [](NetworkTable& r, const toml::node& n) { return read_list(n, r.security_groups); }},
}};

const std::array<Field<CronTable>, 2> k_cron_fields{{
    {"schedule", [](CronTable& r, const toml::node& n) { return read_text(n, r.schedule); }},
    {"command", [](CronTable& r, const toml::node& n) { return read_list(n, r.command); }},
}};

const std::array<Field<StaticTable>, 4> k_static_fields{{
    {"dir", [](StaticTable& r, const toml::node& n) { return read_text(n, r.dir); }},
    {"spa", [](StaticTable& r, const toml::node& n) { return read_bool(n, r.spa); }},
    {"not_found", [](StaticTable& r, const toml::node& n) { return read_text(n, r.not_found); }},
    {"immutable", [](StaticTable& r, const toml::node& n) { return read_list(n, r.immutable); }},
}};

const std::array<Field<AppToml>, 10> k_app_fields{{
    {"app", [](AppToml& r, const toml::node& n) { return read_text(n, r.app); }},
    {"project", [](AppToml& r, const toml::node& n) { return read_text(n, r.project); }},
    {"kind", [](AppToml& r, const toml::node& n) { return read_text(n, r.kind); }},
    {"deploy",
     [](AppToml& r, const toml::node& n) {
       return read_record(n, k_deploy_fields, "struct DeployTable", r.deploy);
     }},
    {"http",
     [](AppToml& r, const toml::node& n) {
       return read_record(n, k_http_fields, "struct HttpTable", r.http);
     }},
    {"env", [](AppToml& r, const toml::node& n) { return read_env(n, r.env); }},
    {"scale",
     [](AppToml& r, const toml::node& n) {
       return read_record(n, k_scale_fields, "struct ScaleTable", r.scale);
     }},
    {"network",
     [](AppToml& r, const toml::node& n) {
       return read_record(n, k_network_fields, "struct NetworkTable", r.network);
     }},
    {"cron",
     [](AppToml& r, const toml::node& n) {
       return read_record(n, k_cron_fields, "struct CronTable", r.cron);
     }},
    {"static",
     [](AppToml& r, const toml::node& n) {
       return read_record(n, k_static_fields, "struct StaticTable", r.static_);
     }},
}};

// The line and column (in characters) of byte `offset` of `text`.
toml::source_position position_at(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, offset);
  const std::size_t line_start = before.rfind('\n') + 1; // npos + 1 is 0
  const auto line = static_cast<toml::source_index>(std::ranges::count(before, '\n') + 1);
  const auto column = static_cast<toml::source_index>(char_count(before.substr(line_start)) + 1);
  return {line, column};
}

// Counts the dots outside strings and comments that can separate the parts of one key path,
// failing once there are more than the limit. The count of a path is that of the current table
// header plus those of the keys enclosing a value: a sibling after a comma or a closing bracket
// starts again from the count at its opening bracket, and a new top-level line from the header's.
// A lone dot inside a run such as `1.5` or `a.b` is not counted (numbers and times have one); a
// key can hold such runs only with a counted dot between any two of them, so the count still
// bounds how deeply a key path nests.
Mapped check_key_depth(std::string_view text) {
  enum class State { plain, comment, basic, literal, multi_basic, multi_literal };
  State state = State::plain;
  std::size_t dots = 0;
  std::size_t header_dots = 0;
  std::vector<std::size_t> open_counts; // the count at each open bracket or brace
  bool at_statement_start = true;
  bool in_header = false;
  constexpr std::string_view k_word_chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-+.";
  const auto is_word_char = [&](char c) { return k_word_chars.find(c) != std::string_view::npos; };
  // The number of `quote` characters that close a multi-line string at the start of `rest`: the
  // closing three plus up to two that still belong to the content.
  const auto closing_length = [](std::string_view rest, char quote) {
    return std::min<std::size_t>(std::min(rest.find_first_not_of(quote), rest.size()), 5);
  };
  const auto end_of_line = [&] {
    if (open_counts.empty()) {
      dots = header_dots;
      at_statement_start = true;
    }
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const std::string_view rest = text.substr(i);
    switch (state) {
    case State::plain:
      if (c == '\n') {
        end_of_line();
      } else if (c == '[' || c == '{') {
        if (open_counts.empty() && at_statement_start && c == '[') {
          in_header = true;
          dots = 0;
        }
        open_counts.push_back(dots);
      } else if ((c == ']' || c == '}') && !open_counts.empty()) {
        // A header's brackets only delimit it: its dots become the base of the lines below.
        if (!in_header) {
          dots = open_counts.back();
        }
        open_counts.pop_back();
        if (open_counts.empty() && in_header) {
          in_header = false;
          header_dots = dots;
        }
      } else if (c == ',' && !open_counts.empty()) {
        dots = open_counts.back();
      }
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
        at_statement_start = false;
      }
      if (c == '#') {
        state = State::comment;
      } else if (rest.starts_with(R"(""")")) {
        state = State::multi_basic;
        i += 2;
      } else if (rest.starts_with("'''")) {
        state = State::multi_literal;
        i += 2;
      } else if (c == '"') {
        state = State::basic;
      } else if (c == '\'') {
        state = State::literal;
      } else if (is_word_char(c)) {
        // A run of bare-key characters and dots: a number or a time holds at most one dot, inside
        // the run; any other dot in a run separates key parts.
        const std::size_t length = std::min(rest.find_first_not_of(k_word_chars), rest.size());
        const std::string_view run = rest.substr(0, length);
        const auto run_dots = static_cast<std::size_t>(std::ranges::count(run, '.'));
        if (!(run_dots == 1 && !run.starts_with('.') && !run.ends_with('.'))) {
          dots += run_dots;
        }
        if (dots > k_max_key_dots) {
          return std::unexpected(ReadFailure{
              {position_at(text, i), position_at(text, i), nullptr},
              fmt::format("keys nest too deeply (more than {} dotted parts)", k_max_key_dots)});
        }
        i += length - 1;
      }
      break;
    case State::comment:
      if (c == '\n') {
        state = State::plain;
        end_of_line();
      }
      break;
    case State::basic:
      if (c == '\\') {
        ++i;
      } else if (c == '"' || c == '\n') {
        state = State::plain;
      }
      break;
    case State::literal:
      if (c == '\'' || c == '\n') {
        state = State::plain;
      }
      break;
    case State::multi_basic:
      if (c == '\\') {
        ++i;
      } else if (rest.starts_with(R"(""")")) {
        i += closing_length(rest, '"') - 1;
        state = State::plain;
      }
      break;
    case State::multi_literal:
      if (rest.starts_with("'''")) {
        i += closing_length(rest, '\'') - 1;
        state = State::plain;
      }
      break;
    }
  }
  return {};
}

std::unexpected<CliError> invalid_manifest(std::string_view text, const ReadFailure& failure) {
  return fail(ErrorKind::usage, "invalid app.toml: " + describe(text, failure));
}

} // namespace

std::string default_app_kind() {
  return "web";
}

Result<AppToml> load_app_toml_text(std::string_view text) {
  if (auto depth = check_key_depth(text); !depth) {
    return invalid_manifest(text, depth.error());
  }
  toml::table root;
  try {
    root = toml::parse(text, "app.toml"sv);
  } catch (const toml::parse_error& error) {
    return invalid_manifest(text, {error.source(), std::string(error.description())});
  }
  AppToml manifest;
  manifest.kind = default_app_kind();
  if (auto read = read_record(root, k_app_fields, "struct AppToml", manifest); !read) {
    return invalid_manifest(text, read.error());
  }
  if (!root.contains("app")) {
    return invalid_manifest(text, {root.source(), "missing field `app`"});
  }
  return manifest;
}

Result<AppToml> load_app_toml() {
  const auto unreadable = [] {
    return fail(ErrorKind::not_found,
                fmt::format("no {} in the current directory (run `kelto app init`)", k_file_name));
  };
  // Only a regular file counts: a FIFO or a device of that name must not stall the command.
  const auto text = read_file(k_file_name, k_state_file_limit, FileKind::regular);
  if (!text || !is_valid_utf8(*text)) {
    return unreadable();
  }
  return load_app_toml_text(*text);
}

namespace {

// Appends `text` as a TOML basic string; every control character is escaped so that the string
// reads back byte for byte.
Status append_string(std::string& out, std::string_view text) {
  if (!is_valid_utf8(text)) {
    return fail(ErrorKind::failure, "cannot write a text that is not valid UTF-8 to app.toml");
  }
  out += '"';
  for (const char c : text) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\r':
      out += "\\r";
      break;
    default:
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
      } else {
        out += c;
      }
    }
  }
  out += '"';
  return {};
}

bool is_bare_key(std::string_view key) {
  return !key.empty() && std::ranges::all_of(key, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

Status append_key(std::string& out, std::string_view key) {
  if (is_bare_key(key)) {
    out += key;
  } else {
    KELTO_TRY(append_string(out, key));
  }
  out += " = ";
  return {};
}

Status append_text_line(std::string& out, std::string_view key, std::string_view value) {
  KELTO_TRY(append_key(out, key));
  KELTO_TRY(append_string(out, value));
  out += '\n';
  return {};
}

Status append_optional_text_line(std::string& out, std::string_view key,
                                 const std::optional<std::string>& value) {
  return value ? append_text_line(out, key, *value) : Status{};
}

void append_int_line(std::string& out, std::string_view key,
                     const std::optional<std::int64_t>& value) {
  if (value) {
    out += fmt::format("{} = {}\n", key, *value);
  }
}

Status append_list_line(std::string& out, std::string_view key,
                        const std::optional<std::vector<std::string>>& value) {
  if (!value) {
    return {};
  }
  KELTO_TRY(append_key(out, key));
  if (value->size() < 2) {
    out += '[';
    for (const std::string& item : *value) {
      KELTO_TRY(append_string(out, item));
    }
    out += "]\n";
    return {};
  }
  out += "[\n";
  for (const std::string& item : *value) {
    out += "    ";
    KELTO_TRY(append_string(out, item));
    out += ",\n";
  }
  out += "]\n";
  return {};
}

void append_header(std::string& out, std::string_view path) {
  out += fmt::format("\n[{}]\n", path);
}

} // namespace

Result<std::string> write_app_toml(const AppToml& manifest) {
  std::string out;
  KELTO_TRY(append_text_line(out, "app", manifest.app));
  KELTO_TRY(append_optional_text_line(out, "project", manifest.project));
  KELTO_TRY(append_text_line(out, "kind", manifest.kind));

  append_header(out, "deploy");
  KELTO_TRY(append_optional_text_line(out, "image", manifest.deploy.image));

  // `[http]` would be a header with no line under it; `[http.checks]` alone reads back the same.
  if (manifest.http.port) {
    append_header(out, "http");
    append_int_line(out, "port", manifest.http.port);
  }
  append_header(out, "http.checks");
  KELTO_TRY(append_optional_text_line(out, "path", manifest.http.checks.path));
  KELTO_TRY(append_optional_text_line(out, "interval", manifest.http.checks.interval));
  KELTO_TRY(append_optional_text_line(out, "timeout", manifest.http.checks.timeout));

  append_header(out, "env");
  for (const auto& [key, value] : manifest.env) {
    KELTO_TRY(append_text_line(out, key, value));
  }

  append_header(out, "scale");
  append_int_line(out, "replicas", manifest.scale.replicas);
  KELTO_TRY(append_optional_text_line(out, "size", manifest.scale.size));

  append_header(out, "network");
  KELTO_TRY(append_optional_text_line(out, "network", manifest.network.network));
  KELTO_TRY(append_list_line(out, "security_groups", manifest.network.security_groups));

  append_header(out, "cron");
  KELTO_TRY(append_optional_text_line(out, "schedule", manifest.cron.schedule));
  KELTO_TRY(append_list_line(out, "command", manifest.cron.command));

  append_header(out, "static");
  KELTO_TRY(append_optional_text_line(out, "dir", manifest.static_.dir));
  out += fmt::format("spa = {}\n", manifest.static_.spa);
  KELTO_TRY(append_optional_text_line(out, "not_found", manifest.static_.not_found));
  KELTO_TRY(append_list_line(out, "immutable", manifest.static_.immutable));
  return out;
}

} // namespace kelto
