#pragma once
// The guide for AI coding agents that the executable carries, and the command that prints or
// installs it.

#include <string_view>

namespace kelto {

// The skill text as stored: Markdown with YAML front matter, ending in one newline.
std::string_view skill_text();

} // namespace kelto
