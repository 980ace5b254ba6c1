/*
 * Turns log rows and scan metadata into what the user sees: one text line per row (time,
 * upper-cased level, source, message) or one NDJSON line per row, plus a summary or trailer on
 * standard error. print_log_rows writes a page oldest first under the stream's lock, keeps the
 * first write error and flushes, then adds the JSON summary or the scan trailer. The metadata
 * readers treat missing or negative counts as zero.
 */
#include "logs/render.hpp"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cwctype>
#include <locale.h>

#include <fmt/format.h>

#include "core/text.hpp"
#include "logs/rows.hpp"
#include "logs/time_spec.hpp"

namespace kelto {
namespace {

constexpr std::string_view k_reset = "\x1b[0m";

// Only the exact lower-case levels error, warn and event get ANSI colour (red, yellow, cyan); any
// other level, "ERROR" included, prints uncoloured.
std::string_view colour_start(const JsonValue& level) {
  if (!level.is_string()) {
    return "";
  }
  const auto& text = level.get_ref<const std::string&>();
  if (text == "error") {
    return "\x1b[31m";
  }
  if (text == "warn") {
    return "\x1b[33m";
  }
  if (text == "event") {
    return "\x1b[36m";
  }
  return "";
}

void append_utf8(std::string& out, char32_t code) {
  // Standard UTF-8 encoding chosen by range: U+00E9 becomes 0xC3 0xA9.
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// `text` (valid UTF-8, as every parsed JSON string is) in upper case: the C.UTF-8 tables give the
// one-to-one mappings; the sharp s, the one common letter that grows, is spelled out.
std::string upper_case(std::string_view text) {
  // The locale is opened once per process; if it cannot be opened, non-ASCII characters pass
  // through in their own case.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The sequence length comes from the lead byte alone. A sequence cut short by the end of
    // `text` is decoded from the bytes that remain and ends the loop.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t code = length == 1   ? lead
                    : length == 2 ? lead & 0x1F
                    : length == 3 ? lead & 0x0F
                                  : lead & 0x07;
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += length;
    // ß becomes "SS", and ASCII letters are mapped without the locale.
    if (code == U'ß') {
      out += "SS";
    } else if (code >= 'a' && code <= 'z') {
      out.push_back(static_cast<char>(code - 'a' + 'A'));
    } else if (code < 0x80 || utf8 == static_cast<locale_t>(nullptr)) {
      append_utf8(out, code);
    } else {
      append_utf8(out, static_cast<char32_t>(towupper_l(static_cast<wint_t>(code), utf8)));
    }
  }
  return out;
}

// `text` padded with spaces on the right to `width` characters; never cut.
std::string pad_right(std::string text, std::size_t width) {
  // Width is measured with char_count, not the byte size; a text already at or past `width` is
  // returned whole.
  const std::size_t count = char_count(text);
  if (count < width) {
    text.append(width - count, ' ');
  }
  return text;
}

std::string row_source(const JsonValue& row) {
  // The row is named by the first of these it has: process (with "/instance" when present, as
  // "web/2"), component, resourceId; otherwise "-".
  const auto process = str_at(row, "/process");
  if (process) {
    if (const auto instance = i64_at(row, "/instance")) {
      return fmt::format("{}/{}", *process, *instance);
    }
    return *process;
  }
  if (auto component = str_at(row, "/component")) {
    return *component;
  }
  if (auto resource = str_at(row, "/resourceId")) {
    return *resource;
  }
  return "-";
}

std::int64_t count_at(const JsonValue& object, std::string_view pointer) {
  // Missing or negative counts read as 0.
  return std::max<std::int64_t>(0, i64_at(object, pointer).value_or(0));
}

JsonValue scope_object(const LogsScope& scope) {
  switch (scope.kind) {
  case LogsScope::Kind::resource:
    return {{"id", scope.id}, {"kind", "resource"}};
  case LogsScope::Kind::app:
    return {{"app", scope.id}, {"kind", "app"}};
  case LogsScope::Kind::project:
    return {{"kind", "project"}, {"project", scope.project}};
  case LogsScope::Kind::platform:
    break;
  }
  return {{"kind", "platform"}};
}

JsonValue optional_time(const std::optional<std::int64_t>& time) {
  return time ? JsonValue(format_rfc3339_ms(*time)) : JsonValue();
}

} // namespace

std::string render_log_line(const JsonValue& row, bool colour, bool utc) {
  const std::int64_t time = created_at(row).value_or(0);
  std::string stamp;
  if (utc) {
    stamp = format_rfc3339_ms(time);
  } else {
    // Floor division keeps times before the epoch on the right second: −1 ns gives −1 s, and the
    // modulo below turns that into 86'399, printed 23:59:59. This is the UTC time of day; no time
    // zone is applied.
    std::int64_t seconds = time / k_nanos_per_second - (time % k_nanos_per_second < 0 ? 1 : 0);
    seconds = ((seconds % 86'400) + 86'400) % 86'400;
    stamp = fmt::format("{:02}:{:02}:{:02}", seconds / 3'600, seconds / 60 % 60, seconds % 60);
  }
  // A row without a string level is shown as INFO and gets no colour.
  const JsonValue level = row.is_object() && row.contains("level") ? row["level"] : JsonValue();
  const std::string level_text =
      pad_right(visible_text(upper_case(level.is_string() ? level.get_ref<const std::string&>()
                                                          : std::string("info"))),
                6);
  // The message is the app's own text, written as its lines (a stack trace, CRLF-ended lines); the
  // fields before it stay on the row's first line.
  const std::string message = visible_lines(str_at(row, "/message").value_or(""));
  // The source is padded to 14 characters and the level to 6, so messages after short fields line
  // up; longer fields push the message right.
  return fmt::format("{} {}{}{} {} {}", stamp, colour ? colour_start(level) : "", level_text,
                     colour ? k_reset : "", pad_right(visible_text(row_source(row)), 14), message);
}

JsonValue log_page_summary(const LogsScope& scope, const LogsQuery& query, const LogsPage& page) {
  return {
      {"scope", scope_object(scope)},
      {"since", optional_time(query.since)},
      {"until", optional_time(query.until)},
      {"rows", page.rows.size()},
      {"partial", is_truncated(page)},
      {"cursor", page.cursor ? JsonValue(*page.cursor) : JsonValue()},
      {"meta", page.meta ? *page.meta : JsonValue()},
  };
}

std::optional<std::string> log_page_trailer(const LogsPage& page) {
  // There is no trailer without an object meta, or when the meta reports no segments at all.
  if (!page.meta || !page.meta->is_object()) {
    return std::nullopt;
  }
  const std::int64_t fetched = count_at(*page.meta, "/segmentsFetched");
  const std::int64_t listed = count_at(*page.meta, "/segmentsListed");
  if (fetched == 0 && listed == 0) {
    return std::nullopt;
  }
  // A trailer reads like "3 rows · scanned 2/5 segments (1.5 KB)", with the truncation hint added
  // when is_truncated holds.
  std::string text = fmt::format("{} rows · scanned {}/{} segments ({})", page.rows.size(), fetched,
                                 listed, byte_size_text(count_at(*page.meta, "/bytesScanned")));
  if (is_truncated(page)) {
    text += " · ⚠ truncated — pass --cursor to continue";
  }
  return text;
}

bool is_truncated(const LogsPage& page) {
  return page.cursor.has_value() ||
         (page.meta && page.meta->is_object() && bool_at(*page.meta, "/partial") == true);
}

std::optional<std::string> scan_meta_line(const JsonValue& answer) {
  // Any `meta` member yields a line; one that is not an object prints zero counts.
  if (!answer.is_object() || !answer.contains("meta")) {
    return std::nullopt;
  }
  const JsonValue& meta = answer["meta"];
  const bool usable = meta.is_object();
  std::string text =
      fmt::format("scanned {}/{} segments ({})", usable ? count_at(meta, "/segmentsFetched") : 0,
                  usable ? count_at(meta, "/segmentsListed") : 0,
                  byte_size_text(usable ? count_at(meta, "/bytesScanned") : 0));
  if (usable && bool_at(meta, "/partial") == true) {
    text += " · ⚠ the scan budget bit — this answer covers only part of the window";
  }
  return text;
}

std::string byte_size_text(std::int64_t bytes) {
  // 1'536 bytes print as "1.5 KB". There is no unit above MB, so larger sizes stay in MB.
  if (bytes < 1'024) {
    return fmt::format("{} B", bytes);
  }
  if (bytes < 1'048'576) {
    return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1'024.0);
  }
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1'048'576.0);
}

int print_log_rows(const OutputContext& ctx, const LogsPage& page, const LogsScope& scope,
                   const LogsQuery& query, RowStyle style) {
  std::FILE* out = ctx.streams.out;
  int failed = 0;
  // The lock is held over the whole page, so rows written from other threads on this stream cannot
  // fall between these rows.
  flockfile(out);
  std::string line;
  // Pages come newest first; walking them backwards prints the oldest row first, so the newest
  // ends at the bottom.
  for (auto it = page.rows.rbegin(); it != page.rows.rend(); ++it) {
    if (style.json) {
      line.clear();
      append_ndjson_row(*it, line);
    } else {
      line = render_log_line(*it, style.colour, style.utc);
    }
    line.push_back('\n');
    const int error = write_ignoring_errors(out, line);
    // Only the first write error is kept; later rows are still attempted.
    failed = failed != 0 ? failed : error;
  }
  // errno is cleared so that a failed flush reports its own error, with EIO when the flush set
  // none.
  errno = 0;
  if (std::fflush(out) != 0 && failed == 0) {
    failed = errno != 0 ? errno : EIO;
  }
  // Clears the stream's error flag, so the next write on it starts fresh.
  std::clearerr(out);
  funlockfile(out);
  // The summary or trailer goes to standard error after the lock is released.
  if (style.json) {
    write_err(ctx, dump_compact(log_page_summary(scope, query, page)) + "\n");
  } else if (const auto trailer = log_page_trailer(page)) {
    write_err(ctx, *trailer + "\n");
  }
  return failed;
}

} // namespace kelto
