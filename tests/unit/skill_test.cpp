#include <algorithm>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "cli/parse.hpp"
#include "markdown_code.hpp"
#include "meta/skill.hpp"
#include "platform/size_catalog.hpp"

namespace kelto {
namespace {

TEST(SkillText, EveryCommandItShowsParses) {
  const std::vector<std::string> lines = test::shown_commands(skill_text());
  ASSERT_GT(lines.size(), 40U);
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    std::vector<std::string> words = test::shell_words(line);
    words.erase(words.begin());
    const auto parsed = parse_args(words);
    if (const auto* exit = std::get_if<ParseExit>(&parsed)) {
      // `--help` is the one successful exit a shown command may take.
      EXPECT_EQ(exit->status, 0) << exit->err;
    }
  }
}

// The binary takes any text as a size and sends a size it does not know as no size at all, so a
// wrong name in the guide would go unnoticed by every command that shows it.
TEST(SkillText, EverySizeItNamesIsInTheCatalog) {
  const std::string text(skill_text());
  const std::regex size_use(R"~((?:size = "|--size )([^"` ]*))~");
  std::vector<std::string> named;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), size_use);
       it != std::sregex_iterator(); ++it) {
    named.push_back((*it)[1]);
  }
  ASSERT_FALSE(named.empty());
  for (const std::string& name : named) {
    EXPECT_TRUE(std::ranges::any_of(size_catalog(), [&](const SizePreset& preset) {
      return preset.name == name;
    })) << name;
  }
}

} // namespace
} // namespace kelto
