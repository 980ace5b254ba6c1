#include "cli/parse.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>

#include "cli/command_tree.hpp"
#include "cli/output.hpp"
#include "core/defaults.hpp"
#include "core/text.hpp"

namespace kelto {
namespace {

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

// A pre-verb option, with how often it had been given when a verb of its command was reached, so
// that words given after the verb can be told apart.
struct PreVerbOption {
  const CLI::Option* option;
  std::optional<std::size_t> count_at_verb;
};

// Adds to `watched` the pre-verb options of `command` and of every command below it, each counted
// as the parse reaches a verb of its command.
void watch_pre_verb_options(CLI::App& command, std::vector<PreVerbOption>& watched) {
  const std::vector<CLI::App*> verbs = command.get_subcommands([](CLI::App*) { return true; });
  const auto* node = dynamic_cast<const CommandNode*>(&command);
  if (node != nullptr && !node->pre_verb_options().empty()) {
    const std::size_t first = watched.size();
    for (const CLI::Option* option : node->pre_verb_options()) {
      watched.push_back({.option = option, .count_at_verb = std::nullopt});
    }
    const std::size_t last = watched.size();
    for (CLI::App* verb : verbs) {
      verb->preparse_callback([&watched, first, last](std::size_t) {
        for (std::size_t i = first; i < last; ++i) {
          watched[i].count_at_verb = watched[i].option->count();
        }
      });
    }
  }
  for (CLI::App* verb : verbs) {
    watch_pre_verb_options(*verb, watched);
  }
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
  std::vector<PreVerbOption> pre_verb;
  watch_pre_verb_options(*root, pre_verb);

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
  for (const PreVerbOption& watched : pre_verb) {
    if (watched.count_at_verb && watched.option->count() > *watched.count_at_verb) {
      return error_exit("The following argument was not expected: " + watched.option->get_name(),
                        words);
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
