#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "cli/parse.hpp"
#include "meta/skill.hpp"

namespace kelto {
namespace {

// The words of `line` split at spaces, a double-quoted part kept as one word.
std::vector<std::string> words_of(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  bool any = false;
  for (const char c : line) {
    if (c == '"') {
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

// Every complete command line the skill shows: code-block lines and inline code starting with
// "kelto ", cut before a pipe or a trailing comment; placeholders (`<p>`, `…`) are left out.
std::vector<std::string> command_lines(std::string_view text) {
  std::vector<std::string> lines;
  const auto add = [&](std::string_view line) {
    line = line.substr(0, line.find(" | "));
    line = line.substr(0, line.find("  #"));
    if (line.starts_with("kelto ") && line.find('<') == std::string_view::npos &&
        line.find("…") == std::string_view::npos) {
      lines.emplace_back(line);
    }
  };
  bool in_block = false;
  while (!text.empty()) {
    const std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    if (line.starts_with("```")) {
      in_block = !in_block;
    } else if (in_block) {
      add(line);
    } else {
      for (std::size_t open = line.find('`'); open != std::string_view::npos;) {
        const std::size_t close = line.find('`', open + 1);
        if (close == std::string_view::npos) {
          break;
        }
        add(line.substr(open + 1, close - open - 1));
        open = line.find('`', close + 1);
      }
    }
  }
  return lines;
}

TEST(SkillText, EveryCommandItShowsParses) {
  const std::vector<std::string> lines = command_lines(skill_text());
  ASSERT_GT(lines.size(), 40U);
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    std::vector<std::string> words = words_of(line);
    words.erase(words.begin());
    const auto parsed = parse_args(words);
    if (const auto* exit = std::get_if<ParseExit>(&parsed)) {
      // `--help` is the one successful exit a shown command may take.
      EXPECT_EQ(exit->status, 0) << exit->err;
    }
  }
}

} // namespace
} // namespace kelto
