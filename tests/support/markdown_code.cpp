/*
 * Scans Markdown line by line for what it shows as code: fenced-block lines, inline spans, the
 * part under one heading, and the `kelto` command lines, plus a splitter for shell-style words.
 * The private `walk_lines` tracks whether each line lies inside a fence and hands it to one of two
 * callbacks. `code_spans`, `code_block` and `shown_commands` are built on it, while
 * `markdown_section` runs its own scan with `heading_level`.
 */
#include "markdown_code.hpp"

#include <algorithm>

namespace kelto::test {
namespace {

// Calls `on_block_line(line, fence_info)` for each line inside a fenced block and
// `on_text_line(line)` for each line outside one.
template <class OnBlockLine, class OnTextLine>
void walk_lines(std::string_view markdown, OnBlockLine on_block_line, OnTextLine on_text_line) {
  bool in_block = false;
  std::string_view info;
  while (!markdown.empty()) {
    // With no newline left, find gives npos and the line is the rest of the text; the `min` below
    // keeps the last line from removing past the end.
    const std::string_view line = markdown.substr(0, markdown.find('\n'));
    markdown.remove_prefix(std::min(markdown.size(), line.size() + 1));
    // Any line starting with three backticks toggles the fence. An opening "```sh" gives the info
    // "sh", and a closing fence clears it.
    if (line.starts_with("```")) {
      in_block = !in_block;
      info = in_block ? line.substr(3) : std::string_view();
    } else if (in_block) {
      on_block_line(line, info);
    } else {
      on_text_line(line);
    }
  }
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') {
    text.remove_prefix(1);
  }
  while (!text.empty() && text.back() == ' ') {
    text.remove_suffix(1);
  }
  return text;
}

// Counts the leading '#' and accepts them only when a space follows: "## Usage" gives 2, while
// "#x", a line of only '#' and plain text give 0.
std::size_t heading_level(std::string_view line) {
  const std::size_t hashes = line.find_first_not_of('#');
  return hashes != std::string_view::npos && hashes > 0 && line[hashes] == ' ' ? hashes : 0;
}

void append_spans(std::string_view line, std::vector<std::string>& spans) {
  // Backticks pair from left to right, and an unmatched final one is dropped: "a `b` c `d" gives
  // only "b".
  for (std::size_t open = line.find('`'); open != std::string_view::npos;) {
    const std::size_t close = line.find('`', open + 1);
    if (close == std::string_view::npos) {
      break;
    }
    spans.emplace_back(line.substr(open + 1, close - open - 1));
    open = line.find('`', close + 1);
  }
}

} // namespace

std::vector<std::string> code_spans(std::string_view markdown) {
  std::vector<std::string> spans;
  walk_lines(
      markdown, [](std::string_view, std::string_view) {},
      [&](std::string_view line) { append_spans(line, spans); });
  return spans;
}

std::string code_block(std::string_view markdown, std::string_view language) {
  std::string block;
  bool done = false;
  walk_lines(
      markdown,
      [&](std::string_view line, std::string_view info) {
        if (info == language && !done) {
          block.append(line).push_back('\n');
        }
      },
      [&](std::string_view) { done = done || !block.empty(); });
  return block;
}

std::string_view markdown_section(std::string_view markdown, std::string_view heading) {
  const std::size_t level = heading_level(heading);
  std::size_t start = std::string_view::npos;
  std::size_t at = 0;
  while (at < markdown.size()) {
    const std::size_t end = std::min(markdown.find('\n', at), markdown.size());
    const std::string_view line = markdown.substr(at, end - at);
    if (start == std::string_view::npos) {
      if (line == heading) {
        start = at;
      }
    } else if (const std::size_t found = heading_level(line); found > 0 && found <= level) {
      return markdown.substr(start, at - start);
    }
    at = end + 1;
  }
  // With no later heading, the section runs to the end of the text.
  return start == std::string_view::npos ? std::string_view() : markdown.substr(start);
}

std::vector<std::string> shown_commands(std::string_view markdown) {
  std::vector<std::string> lines;
  const auto add = [&](std::string_view line) {
    // Cuts at a pipe first, then at a comment after two spaces, then trims: "kelto app list | jq .
    // # all" gives "kelto app list".
    line = line.substr(0, line.find(" | "));
    line = trimmed(line.substr(0, line.find("  #")));
    if (line.starts_with("kelto ") && line.find('<') == std::string_view::npos &&
        line.find("…") == std::string_view::npos) {
      lines.emplace_back(line);
    }
  };
  walk_lines(
      markdown, [&](std::string_view line, std::string_view) { add(line); },
      [&](std::string_view line) {
        std::vector<std::string> spans;
        append_spans(line, spans);
        for (const std::string& span : spans) {
          add(span);
        }
      });
  return lines;
}

std::vector<std::string> shell_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  bool any = false;
  for (const char c : line) {
    if (c == '"') {
      // Quotes toggle and are dropped, and `any` lets "" stand as an empty word. Runs of spaces
      // add no empty words, so `a  "b c" ""` gives "a", "b c" and "".
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any) {
        words.push_back(word);
      }
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) {
    words.push_back(word);
  }
  return words;
}

} // namespace kelto::test
