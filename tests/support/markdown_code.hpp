#pragma once
// The code a Markdown guide shows (the agent skill): fenced blocks, inline code spans and the
// command lines among them, so tests can hold every example against the binary.

#include <string>
#include <string_view>
#include <vector>

namespace kelto::test {

// The inline code spans of `markdown` outside fenced blocks, in order.
std::vector<std::string> code_spans(std::string_view markdown);

// The lines of the first fenced block of `markdown` whose opening fence names `language`, each
// ending in a newline; empty when there is none.
std::string code_block(std::string_view markdown, std::string_view language);

// `markdown` from the heading line `heading` up to the next heading of the same or a higher
// level; empty when there is no such heading.
std::string_view markdown_section(std::string_view markdown, std::string_view heading);

// Every complete command line `markdown` shows: fenced-block lines and inline code spans starting
// with "kelto ", cut before a pipe or a trailing comment and trimmed; lines with a placeholder
// (`<p>`, `…`) are left out, as is standard input redirected with "<".
std::vector<std::string> shown_commands(std::string_view markdown);

// The words of the shell line `line` split at spaces, a double-quoted part kept as one word.
std::vector<std::string> shell_words(std::string_view line);

} // namespace kelto::test
