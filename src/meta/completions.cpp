/*
 * Generates completion scripts for bash, zsh, fish, elvish and PowerShell from the command
 * outline. flatten walks the outline once into one Node per command path, and each generator reads
 * that list plus the root's name. Each script embeds per-path tables of subcommands, hidden
 * subcommands, options, value-taking options and positional choices, along with a runtime routine.
 * That routine starts at the root path and walks the typed words: it skips options and the word
 * after a value-taking option given without "=", and it appends any known subcommand to the path.
 * In most of the scripts, the word under the cursor then gets options if it starts with "-", and
 * subcommands and choices otherwise.
 */
#include "meta/completions.hpp"

#include <fmt/format.h>

#include "cli/output.hpp"
#include "meta/handlers.hpp"

namespace kelto {
namespace {

// One command of the tree with everything a completer needs at that point of the command line:
// its path ("kelto app deploy"), the subcommands it offers, the hidden ones it only follows when
// typed, and the options valid there (its own and those its ancestors pass down to it).
struct Node {
  // The root's name and subcommand names joined by single spaces. Every generated script keys its
  // tables by this string and compares it with the path its walk builds.
  std::string path;
  // Pointers into the outline, so the outline must outlive the Node list. Only these subcommands
  // are offered as candidates.
  std::vector<const CommandOutline*> commands;
  // Hidden subcommand names are never offered, but the walk still descends into them when typed.
  std::vector<std::string> hidden;
  std::vector<const OptionOutline*> options;
  // Choices of all positionals, concatenated. The scripts do not track which positional the cursor
  // is on, so every choice is offered at any argument position.
  std::vector<std::string> positional_choices;
};

// Adds the node of `command` and those below it; `passed` holds the options of its ancestors that
// the parser accepts at `command`, nearest ancestor first.
void collect(const CommandOutline& command, const std::string& path,
             const std::vector<const OptionOutline*>& passed, std::vector<Node>& nodes) {
  Node node{.path = path};
  // Subcommands are split into offered and hidden, but both kinds still get their own nodes
  // further down.
  for (const CommandOutline& sub : command.commands) {
    if (sub.hidden) {
      node.hidden.push_back(sub.name);
    } else {
      node.commands.push_back(&sub);
    }
  }
  // What the children accept: only this command's inherited options, plus everything passed here.
  // A non-inherited option is therefore valid at this command alone.
  std::vector<const OptionOutline*> to_verbs;
  for (const OptionOutline& option : command.options) {
    node.options.push_back(&option);
    if (option.inherited) {
      to_verbs.push_back(&option);
    }
  }
  // Ancestors' options follow the command's own, which keeps the nearest-first order that the
  // children's list also has.
  node.options.insert(node.options.end(), passed.begin(), passed.end());
  to_verbs.insert(to_verbs.end(), passed.begin(), passed.end());
  for (const OptionOutline& positional : command.positionals) {
    node.positional_choices.insert(node.positional_choices.end(), positional.choices.begin(),
                                   positional.choices.end());
  }
  // Pushed before recursing, so the list is in pre-order with the root first.
  nodes.push_back(std::move(node));
  // Recursion depth equals the outline's depth; each child's path is this one plus a space and its
  // name.
  for (const CommandOutline& sub : command.commands) {
    collect(sub, path + " " + sub.name, to_verbs, nodes);
  }
}

std::vector<Node> flatten(const CommandOutline& root) {
  std::vector<Node> nodes;
  // The root starts with nothing passed down, and its path is just its name.
  collect(root, root.name, {}, nodes);
  return nodes;
}

// Empty input gives an empty string; a separator goes only between words.
std::string join(const std::vector<std::string>& words, std::string_view separator = " ") {
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty()) {
      out += separator;
    }
    out += word;
  }
  return out;
}

std::vector<std::string> command_names(const Node& node) {
  std::vector<std::string> names;
  for (const CommandOutline* command : node.commands) {
    names.push_back(command->name);
  }
  return names;
}

// The subcommands the walk over typed words follows: the offered and the hidden ones.
std::vector<std::string> known_command_names(const Node& node) {
  std::vector<std::string> names = command_names(node);
  names.insert(names.end(), node.hidden.begin(), node.hidden.end());
  return names;
}

// With valued_only set, only options with a non-empty value_name are kept, meaning they take a
// value; the walks use this list to skip the following word. Every alias of a kept option is
// listed.
std::vector<std::string> option_names(const Node& node, bool valued_only) {
  std::vector<std::string> names;
  for (const OptionOutline* option : node.options) {
    if (!valued_only || !option->value_name.empty()) {
      names.insert(names.end(), option->names.begin(), option->names.end());
    }
  }
  return names;
}

// The help text shown for `option`: its value name first when it takes one ("IMAGE — ...").
std::string option_help(const OptionOutline& option) {
  if (option.value_name.empty()) {
    return option.help;
  }
  // Without help text only the value name is shown, so no dangling dash appears.
  return option.help.empty() ? option.value_name : option.value_name + " — " + option.help;
}

// `text` inside single quotes for POSIX shells and zsh.
std::string sh_quote(std::string_view text) {
  // Each quote becomes '\'' (close, escaped quote, reopen), so it's turns into 'it'\''s'.
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// `text` inside single quotes for fish, elvish or PowerShell, which double `'` (elvish,
// PowerShell) or escape it and the backslash (fish).
std::string quote_doubling(std::string_view text) {
  // it's turns into 'it''s'; every other character, backslash included, passes through.
  std::string out = "'";
  for (const char c : text) {
    out += c;
    if (c == '\'') {
      out += '\'';
    }
  }
  return out + "'";
}

// Inside single quotes fish needs quotes and backslashes escaped, so a\b becomes 'a\\b'.
std::string fish_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + "'";
}

// Shell functions mapping a command path to a list of words, as one `case` statement.
std::string sh_case_function(std::string_view name, const std::vector<Node>& nodes,
                             const auto& words_of) {
  // The generated function echoes the space-joined words for the path given as its argument.
  std::string out = fmt::format("{}() {{\n  case \"$1\" in\n", name);
  for (const Node& node : nodes) {
    const std::vector<std::string> words = words_of(node);
    // A path with no words gets no case, so the function prints nothing for it, exactly as for an
    // unknown path.
    if (!words.empty()) {
      out += fmt::format("    {}) echo {} ;;\n", sh_quote(node.path), sh_quote(join(words)));
    }
  }
  return out + "  esac\n}\n";
}

// Five lookups per prefix: offered commands, commands the walk follows, all option names,
// value-taking option names and positional choices. Both the bash and zsh scripts include these.
std::string sh_tables(std::string_view prefix, const std::vector<Node>& nodes) {
  return sh_case_function(fmt::format("{}_commands", prefix), nodes, command_names) +
         sh_case_function(fmt::format("{}_known", prefix), nodes, known_command_names) +
         sh_case_function(fmt::format("{}_options", prefix), nodes,
                          [](const Node& node) { return option_names(node, false); }) +
         sh_case_function(fmt::format("{}_valued", prefix), nodes,
                          [](const Node& node) { return option_names(node, true); }) +
         sh_case_function(fmt::format("{}_choices", prefix), nodes,
                          [](const Node& node) { return node.positional_choices; });
}

// The shared walk over the words before the cursor: options and their values are skipped, a
// known subcommand name moves one level down.
constexpr std::string_view k_sh_walk = R"~(    if [ "$skip" = 1 ]; then
      skip=0
      continue
    fi
    case "$word" in
      -*=*) ;;
      -*) case " $(__P_valued "$kpath") " in *" $word "*) skip=1 ;; esac ;;
      *) case " $(__P_known "$kpath") " in *" $word "*) kpath="$kpath $word" ;; esac ;;
    esac
)~";

// Replaces each "__P" with prefix; for example, "__P_known" becomes "__kelto_known" when prefix is
// "__kelto". The extra step of two plus the loop's own step passes the three replaced characters.
std::string with_prefix(std::string_view text, std::string_view prefix) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i).starts_with("__P")) {
      out += prefix;
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string bash_script(const CommandOutline& root, const std::vector<Node>& nodes) {
  const std::string prefix = "__" + root.name;
  std::string out = fmt::format("# bash completion for {0}: source this file, or save it as\n"
                                "# ~/.local/share/bash-completion/completions/{0}\n",
                                root.name);
  out += sh_tables(prefix, nodes);
  // Index 0 is the command itself, and the walk stops before the word under the cursor. If the
  // last walked word was a value-taking option, the cursor is on its value and nothing is offered.
  out += with_prefix(R"~(__P_complete() {
  local cur="${COMP_WORDS[COMP_CWORD]}" kpath=)~" +
                         sh_quote(root.name) + R"~( skip=0 word i
  for ((i = 1; i < COMP_CWORD; i++)); do
    word="${COMP_WORDS[i]}"
)~" + std::string(k_sh_walk) +
                         R"~(  done
  local prev="${COMP_WORDS[COMP_CWORD - 1]}"
  if [ "$skip" = 1 ]; then
    COMPREPLY=()
    return
  fi
  case "$cur" in
    -*) COMPREPLY=($(compgen -W "$(__P_options "$kpath")" -- "$cur")) ;;
    *) COMPREPLY=($(compgen -W "$(__P_commands "$kpath") $(__P_choices "$kpath")" -- "$cur")) ;;
  esac
}
)~",
                     prefix);
  // Binds the generated function to completion of the root command's name.
  out += fmt::format("complete -F {}_complete {}\n", prefix, root.name);
  return out;
}

std::string zsh_script(const CommandOutline& root, const std::vector<Node>& nodes) {
  const std::string prefix = "__" + root.name;
  std::string out = fmt::format("#compdef {0}\n# zsh completion for {0}: save it as _{0} in a "
                                "directory of $fpath, or source it after compinit\n",
                                root.name);
  out += sh_tables(prefix, nodes);
  // Descriptions for `_describe`, one "name:help" entry per line.
  out += fmt::format("{}_described() {{\n  case \"$1\" in\n", prefix);
  for (const Node& node : nodes) {
    std::string entries;
    const auto add = [&](const std::string& name, const std::string& help) {
      std::string escaped;
      // _describe splits an entry at its first unescaped colon, so colons in the name are escaped;
      // the help after it stays as is.
      for (const char c : name) {
        escaped += c == ':' ? std::string("\\:") : std::string(1, c);
      }
      entries += fmt::format(" {}", sh_quote(escaped + ":" + help));
    };
    for (const CommandOutline* command : node.commands) {
      add(command->name, command->help);
    }
    for (const OptionOutline* option : node.options) {
      for (const std::string& name : option->names) {
        add(name, option_help(*option));
      }
    }
    // Paths with no entries fall to the catch-all case, which empties reply.
    if (!entries.empty()) {
      out += fmt::format("    {}) reply=({}) ;;\n", sh_quote(node.path), entries);
    }
  }
  out += "    *) reply=() ;;\n  esac\n}\n";
  // In zsh, words[1] is the command, so the walk starts at 2 and stops before CURRENT. The
  // described entries are then narrowed to those starting with "-" or to the rest, and positional
  // choices are added without help. The final branch runs the function directly when the file is
  // autoloaded as the _name completion function, and otherwise registers it with compdef.
  out += with_prefix(R"~(__P_main() {
  local kpath=)~" + sh_quote(root.name) +
                         R"~( skip=0 word i
  local -a reply described
  for ((i = 2; i < CURRENT; i++)); do
    word="${words[i]}"
)~" + std::string(k_sh_walk) +
                         R"~(  done
  [ "$skip" = 1 ] && return 1
  __P_described "$kpath"
  described=("${reply[@]}")
  if [[ "${words[CURRENT]}" == -* ]]; then
    described=(${(M)described:#-*})
  else
    described=(${described:#-*})
    local choice
    for choice in ${=$(__P_choices "$kpath")}; do
      described+=("$choice")
    done
  fi
  _describe -t commands 'kelto' described
}
if [ "${funcstack[1]}" = )~" +
                         sh_quote("_" + root.name) + R"~( ]; then
  __P_main "$@"
else
  compdef __P_main )~" + root.name +
                         "\nfi\n",
                     prefix);
  return out;
}

std::string fish_script(const CommandOutline& root, const std::vector<Node>& nodes) {
  const std::string fn = "__" + root.name;
  std::string out = fmt::format("# fish completion for {0}: save it as "
                                "~/.config/fish/completions/{0}.fish\n",
                                root.name);
  // Builds a fish function that prints one word per line for the path given as its first argument;
  // paths without words get no case.
  const auto fish_switch = [&](std::string_view name, const auto& words_of) {
    std::string text = fmt::format("function {}\n  switch $argv[1]\n", name);
    for (const Node& node : nodes) {
      const std::vector<std::string> words = words_of(node);
      if (!words.empty()) {
        text += fmt::format("    case {}\n      printf '%s\\n' {}\n", fish_quote(node.path), [&] {
          std::string quoted;
          for (const std::string& word : words) {
            quoted += fmt::format("{}{}", quoted.empty() ? "" : " ", fish_quote(word));
          }
          return quoted;
        }());
      }
    }
    return text + "  end\nend\n";
  };
  // This table is named _commands but holds the known names, hidden ones included, because only
  // the walk reads it. The offered commands come from the complete lines written below.
  out += fish_switch(fn + "_commands", known_command_names);
  out += fish_switch(fn + "_valued", [](const Node& node) { return option_names(node, true); });
  // _path prints the path reached by the words before the cursor, skipping the command itself. The
  // final complete line with -f turns off file completion for the command.
  out += fmt::format(R"~(function {0}_path
  set -l kpath {1}
  set -l skip 0
  for word in (commandline -opc)[2..-1]
    if test $skip = 1
      set skip 0
      continue
    end
    switch $word
      case '-*=*'
      case '-*'
        if contains -- $word ({0}_valued $kpath)
          set skip 1
        end
      case '*'
        if contains -- $word ({0}_commands $kpath)
          set kpath "$kpath $word"
        end
    end
  end
  echo $kpath
end
complete -c {1} -f
)~",
                     fn, fish_quote(root.name));
  for (const Node& node : nodes) {
    // Every complete line is gated on the current path. The path is quoted as a fish word inside
    // the test, and the whole test is quoted again to form one -n argument.
    const std::string condition =
        fish_quote(fmt::format("test ({}_path) = {}", fn, fish_quote(node.path)));
    for (const CommandOutline* command : node.commands) {
      out += fmt::format("complete -c {} -n {} -a {} -d {}\n", root.name, condition,
                         fish_quote(command->name), fish_quote(command->help));
    }
    for (const OptionOutline* option : node.options) {
      std::string flags;
      for (const std::string& name : option->names) {
        // A name starting with "--" becomes a long flag with the dashes cut; any other name
        // becomes a short flag with its first character cut.
        flags += name.starts_with("--") ? fmt::format(" -l {}", name.substr(2))
                                        : fmt::format(" -s {}", name.substr(1));
      }
      if (!option->value_name.empty()) {
        // -r marks the option as requiring an argument.
        flags += " -r";
      }
      if (!option->choices.empty()) {
        flags += fmt::format(" -a {}", fish_quote(join(option->choices)));
      }
      out += fmt::format("complete -c {} -n {}{} -d {}\n", root.name, condition, flags,
                         fish_quote(option_help(*option)));
    }
    if (!node.positional_choices.empty()) {
      out += fmt::format("complete -c {} -n {} -a {}\n", root.name, condition,
                         fish_quote(join(node.positional_choices)));
    }
  }
  return out;
}

// A map literal from command path to a list of [word help] pairs, for elvish.
std::string elvish_script(const CommandOutline& root, const std::vector<Node>& nodes) {
  std::string out = fmt::format("# elvish completion for {0}: eval it from rc.elv, e.g.\n"
                                "# eval ({0} cli completions elvish | slurp)\n"
                                "use str\n",
                                root.name);
  // Unlike the sh tables, every path gets an entry, even an empty list. The walk only moves into
  // known names, each of which has a node, so every lookup finds its path.
  const auto map_of = [&](std::string_view var, const auto& entries_of) {
    std::string text = fmt::format("var {} = [\n", var);
    for (const Node& node : nodes) {
      text += fmt::format("  &{}=[{}]\n", quote_doubling(node.path), entries_of(node));
    }
    return text + "]\n";
  };
  out += map_of("kelto-candidates", [](const Node& node) {
    std::string entries;
    for (const CommandOutline* command : node.commands) {
      entries +=
          fmt::format(" [{} {}]", quote_doubling(command->name), quote_doubling(command->help));
    }
    for (const OptionOutline* option : node.options) {
      for (const std::string& name : option->names) {
        entries +=
            fmt::format(" [{} {}]", quote_doubling(name), quote_doubling(option_help(*option)));
      }
    }
    for (const std::string& choice : node.positional_choices) {
      // A choice carries an empty help, which the completer displays as the bare word.
      entries += fmt::format(" [{} '']", quote_doubling(choice));
    }
    return entries;
  });
  out += map_of("kelto-commands", [](const Node& node) {
    std::string entries;
    for (const std::string& name : known_command_names(node)) {
      entries += fmt::format(" {}", quote_doubling(name));
    }
    return entries;
  });
  out += map_of("kelto-valued", [](const Node& node) {
    std::string entries;
    for (const std::string& name : option_names(node, true)) {
      entries += fmt::format(" {}", quote_doubling(name));
    }
    return entries;
  });
  // Elvish passes every word, including the one being typed, so $words[1..-1] walks from after the
  // command up to but not including the last. A candidate is kept only when it and the current
  // word agree on starting with "-".
  out += fmt::format(R"~(set edit:completion:arg-completer[{0}] = {{|@words|
  var kpath = {1}
  var skip = $false
  for word $words[1..-1] {{
    if $skip {{
      set skip = $false
    }} elif (str:has-prefix $word -) {{
      if (and (not (str:contains $word =)) (has-value $kelto-valued[$kpath] $word)) {{
        set skip = $true
      }}
    }} elif (has-value $kelto-commands[$kpath] $word) {{
      set kpath = $kpath' '$word
    }}
  }}
  if $skip {{
    return
  }}
  var current = $words[-1]
  for candidate $kelto-candidates[$kpath] {{
    var word help = $@candidate
    if (eq (str:has-prefix $word -) (str:has-prefix $current -)) {{
      edit:complex-candidate $word &display=(if (eq $help '') {{ put $word }} else {{ put $word' ('$help')' }})
    }}
  }}
}}
)~",
                     root.name, quote_doubling(root.name));
  return out;
}

std::string powershell_script(const CommandOutline& root, const std::vector<Node>& nodes) {
  std::string out = fmt::format("# PowerShell completion for {0}: dot-source it from $PROFILE\n"
                                "using namespace System.Management.Automation\n",
                                root.name);
  // One entry per path. It holds Commands as (name, help) pairs, Hidden names, Options as (name,
  // help, takes-value) triples, and Choices.
  out += "$kelto_tree = @{\n";
  for (const Node& node : nodes) {
    std::string commands;
    for (const CommandOutline* command : node.commands) {
      commands +=
          fmt::format("@({}, {}), ", quote_doubling(command->name), quote_doubling(command->help));
    }
    std::string options;
    for (const OptionOutline* option : node.options) {
      for (const std::string& name : option->names) {
        options += fmt::format("@({}, {}, ${}), ", quote_doubling(name),
                               quote_doubling(option_help(*option)),
                               option->value_name.empty() ? "false" : "true");
      }
    }
    std::string hidden;
    for (const std::string& name : node.hidden) {
      hidden += quote_doubling(name) + ", ";
    }
    std::string choices;
    for (const std::string& choice : node.positional_choices) {
      choices += quote_doubling(choice) + ", ";
    }
    // Each list is built with a trailing ", ", which is cut before the list goes inside @().
    const auto trimmed = [](std::string list) {
      if (list.ends_with(", ")) {
        list.resize(list.size() - 2);
      }
      return list;
    };
    out += fmt::format("  {} = @{{\n    Commands = @({})\n    Hidden = @({})\n    Options = "
                       "@({})\n    Choices = @({})\n  }}\n",
                       quote_doubling(node.path), trimmed(commands), trimmed(hidden),
                       trimmed(options), trimmed(choices));
  }
  out += "}\n";
  // Only elements that end before the cursor or differ from the word being completed are walked,
  // and the first of them (the command) is skipped. An option typed as --name=value equals no
  // option name, so it sets no skip. Results are kept when they match the typed word as a -like
  // prefix.
  out += fmt::format(R"~(Register-ArgumentCompleter -Native -CommandName {0} -ScriptBlock {{
  param($wordToComplete, $commandAst, $cursorPosition)
  $kpath = {1}
  $skip = $false
  $elements = @($commandAst.CommandElements | Where-Object {{ $_.Extent.EndOffset -lt $cursorPosition -or $_.Extent.Text -ne $wordToComplete }})
  foreach ($element in $elements | Select-Object -Skip 1) {{
    $word = $element.Extent.Text
    if ($skip) {{ $skip = $false; continue }}
    $node = $kelto_tree[$kpath]
    if ($word.StartsWith('-')) {{
      foreach ($option in @($node.Options)) {{
        if ($option[0] -eq $word -and $option[2]) {{ $skip = $true }}
      }}
    }} elseif (@($node.Commands | ForEach-Object {{ $_[0] }}) -contains $word -or @($node.Hidden) -contains $word) {{
      $kpath = "$kpath $word"
    }}
  }}
  if ($skip) {{ return }}
  $node = $kelto_tree[$kpath]
  $results = @()
  if ($wordToComplete.StartsWith('-')) {{
    foreach ($option in @($node.Options)) {{
      $results += [CompletionResult]::new($option[0], $option[0], 'ParameterName', $option[1])
    }}
  }} else {{
    foreach ($command in @($node.Commands)) {{
      $results += [CompletionResult]::new($command[0], $command[0], 'ParameterValue', $command[1])
    }}
    foreach ($choice in @($node.Choices)) {{
      $results += [CompletionResult]::new($choice, $choice, 'ParameterValue', $choice)
    }}
  }}
  $results | Where-Object {{ $_.CompletionText -like "$wordToComplete*" }}
}}
)~",
                     root.name, quote_doubling(root.name));
  return out;
}

} // namespace

std::string_view shell_display_name(Shell shell) {
  switch (shell) {
  case Shell::bash:
    return "Bash";
  case Shell::elvish:
    return "Elvish";
  case Shell::fish:
    return "Fish";
  case Shell::powershell:
    return "PowerShell";
  case Shell::zsh:
    return "Zsh";
  }
  // Reached only for a value outside the listed enumerators, which gets an empty name.
  return "";
}

std::string completion_script(Shell shell, const CommandOutline& root) {
  // The outline is flattened once and handed to whichever generator is chosen.
  const std::vector<Node> nodes = flatten(root);
  switch (shell) {
  case Shell::bash:
    return bash_script(root, nodes);
  case Shell::zsh:
    return zsh_script(root, nodes);
  case Shell::fish:
    return fish_script(root, nodes);
  case Shell::elvish:
    return elvish_script(root, nodes);
  case Shell::powershell:
    return powershell_script(root, nodes);
  }
  return {};
}

Status handle(RunContext& run, const MetaCompletions& cmd) {
  // The script is written first, then a result record naming the shell by its display name.
  write_out(run.out, completion_script(cmd.shell, command_outline()));
  emit_result(run.out, {{"shell", std::string(shell_display_name(cmd.shell))}});
  return {};
}

} // namespace kelto
