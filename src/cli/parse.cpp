#include "cli/parse.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "cli/command_tree.hpp"
#include "cli/output.hpp"
#include "core/defaults.hpp"
#include "core/text.hpp"

namespace kelto {
namespace {

// The tree and the parser are written together; a lookup that misses is a broken invariant, not
// a user error.
[[noreturn]] void broken_invariant(std::string_view what) {
  std::fprintf(stderr, "kelto: internal error: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

const CLI::Option& option_of(const CLI::App& cmd, const std::string& name) {
  const CLI::Option* option = cmd.get_option_no_throw(name);
  if (option == nullptr) {
    broken_invariant("no argument " + name + " on " + cmd.get_name());
  }
  return *option;
}

// ---- the parse itself ----

// The verbs below the root that the parse selected, outermost first.
std::vector<CLI::App*> selected_chain(CLI::App& root) {
  std::vector<CLI::App*> chain;
  CLI::App* current = &root;
  while (!current->get_subcommands().empty()) {
    current = current->get_subcommands().front();
    chain.push_back(current);
  }
  return chain;
}

std::vector<std::string> names_of(const std::vector<CLI::App*>& chain) {
  std::vector<std::string> words;
  for (const CLI::App* cmd : chain) {
    words.push_back(cmd->get_name());
  }
  return words;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    text += text.empty() ? word : " " + word;
  }
  return text;
}

// True when `--help` (not `-h`) was written before any `--`.
bool long_help_requested(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--") {
      return false;
    }
    if (arg == "--help") {
      return true;
    }
  }
  return false;
}

// The first word left over by the parse that is not an option, when there is one.
std::optional<std::string> first_stray_word(CLI::App& root) {
  for (const std::string& word : root.remaining(true)) {
    if (!word.empty() && word.front() != '-') {
      return word;
    }
  }
  return std::nullopt;
}

// Counts of the `logs` flags that may stand only before a `stats` or `sql` verb, taken when the
// verb was reached, so words given after it can be told apart.
struct LocalFlagCounts {
  bool verb_seen = false;
  std::array<std::size_t, 3> counts{};
};

std::array<std::size_t, 3> local_flag_counts(const CLI::App& logs) {
  std::array<std::size_t, 3> counts{};
  for (std::size_t i = 0; i < k_logs_local_flags.size(); ++i) {
    counts[i] = option_of(logs, k_logs_local_flags[i]).count();
  }
  return counts;
}

ParseExit error_exit(std::string_view message, const std::vector<std::string>& words) {
  return ParseExit{
      .status = 2, .out = {}, .err = format_parse_error(without_value_marks(message), words)};
}

// `args` with every `--name=value` word before a `--` marked, so the parser takes an empty value
// as the value (rather than the next word) and refuses a value given to a flag.
std::vector<std::string> mark_values(const std::vector<std::string>& args) {
  std::vector<std::string> marked;
  bool options_end = false;
  for (const std::string& arg : args) {
    options_end = options_end || arg == "--";
    const std::size_t equals = arg.find('=');
    if (!options_end && arg.starts_with("--") && equals != std::string::npos && equals > 2) {
      marked.push_back(arg.substr(0, equals + 1) + k_value_mark + arg.substr(equals + 1));
    } else {
      marked.push_back(arg);
    }
  }
  return marked;
}

} // namespace

std::string format_parse_error(std::string_view message, const std::vector<std::string>& words) {
  const std::unique_ptr<CLI::App> root = build_cli();
  const CLI::App* cmd = root.get();
  std::string name = "kelto";
  for (const std::string& word : words) {
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : cmd->get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->get_name() == word) {
        next = sub;
      }
    }
    if (next == nullptr) {
      break;
    }
    cmd = next;
    name += " " + word;
  }
  const CLI::Formatter formatter;
  return "error: " + std::string(message) + "\n\n" + formatter.make_usage(cmd, name) +
         "\nFor more information, try '--help'.\n";
}

std::variant<Cli, ParseExit> parse_args(const std::vector<std::string>& args) {
  const std::unique_ptr<CLI::App> root = build_cli();
  if (args.empty()) {
    return ParseExit{.status = 2, .out = {}, .err = root->help()};
  }
  for (const std::string& arg : args) {
    if (!is_valid_utf8(arg)) {
      return error_exit("invalid UTF-8 was detected in one or more arguments", {});
    }
  }

  // How many words followed a verb-requiring group (`auth`, `cli`): with none, its help answers.
  std::optional<std::size_t> words_after_group;
  for (const char* group : {"auth", "cli"}) {
    root->get_subcommand(group)->preparse_callback(
        [&words_after_group](std::size_t remaining) { words_after_group = remaining; });
  }
  CLI::App* logs = root->get_subcommand("app")->get_subcommand("logs");
  LocalFlagCounts before_verb;
  for (const char* verb : {"stats", "sql"}) {
    logs->get_subcommand(verb)->preparse_callback([&before_verb, logs](std::size_t) {
      before_verb.verb_seen = true;
      before_verb.counts = local_flag_counts(*logs);
    });
  }

  const std::vector<std::string> marked = mark_values(args);
  std::vector<std::string> reversed(marked.rbegin(), marked.rend());
  try {
    root->parse(reversed);
  } catch (const CLI::CallForVersion&) {
    return ParseExit{.status = 0, .out = "kelto " + std::string(k_version) + "\n", .err = {}};
  } catch (const CLI::CallForHelp&) {
    const std::vector<CLI::App*> chain = selected_chain(*root);
    const std::string_view long_text = long_about(joined(names_of(chain)));
    if (!chain.empty() && !long_text.empty() && long_help_requested(args)) {
      chain.back()->description(std::string(long_text));
    }
    return ParseExit{.status = 0, .out = root->help(), .err = {}};
  } catch (const CLI::ParseError& error) {
    const std::vector<CLI::App*> chain = selected_chain(*root);
    CLI::App* deepest = chain.empty() ? root.get() : chain.back();
    const bool verb_expected =
        !deepest->get_subcommands([](const CLI::App* sub) { return !sub->get_name().empty(); })
             .empty();
    if (verb_expected) {
      if (const std::optional<std::string> word = first_stray_word(*root)) {
        return error_exit("unrecognized subcommand '" + *word + "'", names_of(chain));
      }
      if (deepest->get_require_subcommand_min() > 0 && words_after_group == 0U) {
        return ParseExit{.status = 2, .out = {}, .err = root->help()};
      }
    }
    // A verb that is still missing is only a symptom when words were left over: name those.
    const std::vector<std::string> leftovers = root->remaining(true);
    if (!leftovers.empty() && dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
      return error_exit(CLI::ExtrasError(leftovers).what(), names_of(chain));
    }
    return error_exit(error.what(), names_of(chain));
  }

  const std::vector<std::string> words = names_of(selected_chain(*root));
  if (before_verb.verb_seen) {
    const std::array<std::size_t, 3> now = local_flag_counts(*logs);
    for (std::size_t i = 0; i < now.size(); ++i) {
      if (now[i] > before_verb.counts[i]) {
        return error_exit(std::string("The following argument was not expected: ") +
                              k_logs_local_flags[i],
                          words);
      }
    }
  }

  Result<Cli> cli = dynamic_cast<const Node<Cli>&>(*root).read();
  if (!cli) {
    return error_exit(cli.error().message, words);
  }
  return std::move(*cli);
}

Cli parse_cli(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  std::variant<Cli, ParseExit> parsed = parse_args(args);
  if (Cli* cli = std::get_if<Cli>(&parsed)) {
    return std::move(*cli);
  }
  const ParseExit& answer = std::get<ParseExit>(parsed);
  if (!answer.out.empty()) {
    write_stdout(answer.out);
  }
  if (!answer.err.empty()) {
    write_stderr(answer.err);
  }
  std::fflush(stdout);
  std::exit(answer.status);
}

} // namespace kelto
