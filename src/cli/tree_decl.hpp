#pragma once
// How the command tree is declared: every verb is a `Node` of its parsed struct, and every option
// is declared, bound to its field and defaulted (from the struct's own initializer) in one call.
// After a parse each node reads its value back from the parser, and a group finds its chosen verb
// among its children by type, so no table of names sits beside the tree. The parser's types stay
// inside the parse unit: only the tree builders, the parser and the completion generator include
// this header.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>

#include "core/decimal.hpp"
#include "core/error.hpp"

namespace kelto {

// The text of a parse that found no verb where one is required.
inline constexpr std::string_view k_missing_verb =
    "a subcommand is required but one was not provided";

// A byte that never occurs in valid UTF-8: the parser marks every `--name=value` word with it
// before parsing, so an empty value stays a value and a flag given any value is refused.
inline constexpr char k_value_mark = '\xff';

// `text` with every value mark removed.
std::string without_value_marks(std::string_view text);

// Validators shared by the option declarations.
CLI::Validator value_unmarked();
CLI::Validator signed_integer();
CLI::Validator unsigned_integer();

// The name of a check made by `usual_values`: this prefix, then the values joined by ",".
inline constexpr std::string_view k_usual_values_name = "usual-values:";

// A check that accepts any value and only names the usual ones, for completion, where the handler
// answers other values itself; help keeps showing the plain value name.
CLI::Validator usual_values(std::span<const std::string_view> names);

// An optional verb group below `parent`: at most one verb, none selects the group's list verb.
void allow_bare_group(CLI::App& group);

template <class T> struct IsOptionalField : std::false_type {};
template <class T> struct IsOptionalField<std::optional<T>> : std::true_type {};

// The chosen verb of `group` as one alternative of `Variant`; none when no verb was chosen.
template <class Variant> Result<std::optional<Variant>> read_chosen(const CLI::App& group);

// What every command of the tree knows beyond the parser's own settings: which of its options stand
// only before a verb. The parser lets every other option fall through to the verbs below the
// command; it refuses a pre-verb option given after a verb, and the completions offer it only
// before one.
class CommandNode : public CLI::App {
public:
  // Marks `option`, one of this command's own, as standing only before a verb; returns it.
  CLI::Option* mark_pre_verb_option(CLI::Option* option) {
    pre_verb_.push_back(option);
    return option;
  }

  // This command's pre-verb options, in declaration order.
  const std::vector<const CLI::Option*>& pre_verb_options() const { return pre_verb_; }

  // Whether `option` is one of this command's pre-verb options.
  bool is_pre_verb_option(const CLI::Option& option) const {
    return std::ranges::find(pre_verb_, &option) != pre_verb_.end();
  }

protected:
  CommandNode(std::string about, std::string name) : CLI::App(std::move(about), std::move(name)) {}
  CommandNode(std::string about, std::string name, CLI::App* parent)
      : CLI::App(std::move(about), std::move(name), parent) {}

private:
  std::vector<const CLI::Option*> pre_verb_;
};

template <class Value> class Node : public CommandNode {
public:
  // The root command `name`.
  Node(std::string about, std::string name) : CommandNode(std::move(about), std::move(name)) {}
  // The command `Value::k_name` below `parent`, inheriting its settings.
  Node(std::string about, CLI::App* parent)
      : CommandNode(std::move(about), std::string(Value::k_name), parent) {}

  // Adds the verb `Verb` below this command.
  template <class Verb> Node<Verb>& verb(std::string about) {
    auto child = std::make_shared<Node<Verb>>(std::move(about), this);
    add_subcommand(child);
    return *child;
  }

  // Adds the group `Group` below this command: at most one verb, none meaning its list verb.
  template <class Group> Node<Group>& subgroup(std::string about) {
    Node<Group>& child = verb<Group>(std::move(about));
    allow_bare_group(child);
    return child;
  }

  // The chosen verb below this command is read into `field`. When none was chosen, an optional
  // field stays empty, a group whose first verb is `list` holds that verb, and any other group is
  // an error.
  template <class Field> void verbs(Field Value::*field) {
    readers_.push_back([this, field](Value& value) -> Status {
      using Variant = typename VariantOf<Field>::type;
      KELTO_TRY_ASSIGN(chosen, read_chosen<Variant>(*this));
      if constexpr (IsOptionalField<Field>::value) {
        value.*field = std::move(chosen);
      } else if (chosen) {
        value.*field = std::move(*chosen);
      } else if constexpr (std::variant_alternative_t<0, Variant>::k_name == "list") {
        value.*field = Variant{};
      } else {
        return fail(ErrorKind::usage, std::string(k_missing_verb));
      }
      return {};
    });
  }

  // A flag `names` ("--detach", "-f,--follow") bound to `field`, given at most once, never with a
  // value.
  template <class Field>
  CLI::Option* flag(const std::string& names, Field field, const std::string& help = "") {
    CLI::Option* option = add_flag(names, help)
                              ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
                              ->disable_flag_override();
    return bind(option, field);
  }

  // An option `names` shown with `value_name` and bound to `field`: text, a signed or unsigned
  // decimal integer, or (for a list) repeatable. A field that is not optional starts from the
  // struct's own value, which the help shows as the default.
  template <class Field>
  CLI::Option* option(const std::string& names, const std::string& value_name, Field field,
                      const std::string& help = "") {
    using T = FieldType<Field>;
    CLI::Option* option = add_option(names, help)->type_name(value_name)->expected(1);
    option->transform(value_unmarked());
    if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    } else {
      option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    }
    if constexpr (is_one_of<T, std::int64_t, std::optional<std::int64_t>>()) {
      option->check(signed_integer());
    } else if constexpr (is_one_of<T, std::uint64_t, std::optional<std::uint64_t>>()) {
      option->check(unsigned_integer());
    }
    if constexpr (!IsOptionalField<T>::value && !std::is_same_v<T, std::vector<std::string>>) {
      Value probe{};
      const std::string shown = default_text(std::invoke(field, probe));
      if (!shown.empty()) {
        option->default_str(shown);
      }
    }
    return bind(option, field);
  }

  // A required positional `id` shown with `value_name`, bound to `field`.
  template <class Field>
  CLI::Option* positional(const std::string& id, const std::string& value_name, Field field,
                          const std::string& help = "") {
    CLI::Option* option = add_option(id, help)
                              ->type_name(value_name)
                              ->expected(1)
                              ->required()
                              ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    option->transform(value_unmarked());
    return bind(option, field);
  }

  // A required positional `id` whose value must be one of `names`; the enum `field` gets its
  // index.
  template <class Enum>
  CLI::Option* choice(const std::string& id, const std::string& value_name, Enum Value::*field,
                      std::span<const std::string_view> names) {
    const std::vector<std::string> allowed(names.begin(), names.end());
    CLI::Option* option = add_option(id)
                              ->type_name(value_name)
                              ->expected(1)
                              ->required()
                              ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    option->transform(value_unmarked());
    option->check(CLI::IsMember(allowed));
    readers_.push_back([option, field, allowed](Value& value) -> Status {
      for (std::size_t i = 0; i < allowed.size() && !option->results().empty(); ++i) {
        if (allowed[i] == option->results().front()) {
          value.*field = static_cast<Enum>(i);
        }
      }
      return {};
    });
    return option;
  }

  // Binds an option declared by hand (for settings the helpers above do not cover) to `field`.
  template <class Field> CLI::Option* bind(CLI::Option* option, Field field) {
    readers_.push_back([option, field](Value& value) -> Status {
      assign(std::invoke(field, value), *option);
      return {};
    });
    return option;
  }

  // This command's parsed value: the struct's defaults with every bound option and the chosen
  // verb read in.
  Result<Value> read() const {
    Value value{};
    for (const auto& reader : readers_) {
      KELTO_TRY(reader(value));
    }
    return value;
  }

private:
  template <class Field> struct VariantOf { using type = Field; };
  template <class Inner> struct VariantOf<std::optional<Inner>> { using type = Inner; };

  template <class Field> using FieldType = std::remove_cvref_t<std::invoke_result_t<Field, Value&>>;

  template <class T, class... Options> static constexpr bool is_one_of() {
    return (std::is_same_v<T, Options> || ...);
  }

  static std::string default_text(const std::string& value) { return value; }
  template <class Number>
  requires std::is_integral_v<Number>
  static std::string default_text(Number value) { return std::to_string(value); }

  // Integers were checked by the option's validator, so a text that does not convert here is
  // never seen.
  template <class Target> static void assign(Target& target, const CLI::Option& option) {
    using T = std::remove_cvref_t<Target>;
    const std::vector<std::string>& results = option.results();
    if constexpr (std::is_same_v<T, bool>) {
      target = option.count() > 0;
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      target = results;
    } else if (!results.empty()) {
      const std::string& text = results.front();
      if constexpr (is_one_of<T, std::string, std::optional<std::string>>()) {
        target = text;
      } else if constexpr (is_one_of<T, std::int64_t, std::optional<std::int64_t>>()) {
        if (const auto number = parse_i64(text)) {
          target = *number;
        }
      } else {
        static_assert(is_one_of<T, std::uint64_t, std::optional<std::uint64_t>>());
        if (const auto number = parse_u64(text)) {
          target = *number;
        }
      }
    }
  }

  std::vector<std::function<Status(Value&)>> readers_;
};

// A field of the struct held in member `outer` of a node's value, for options that fill a nested
// struct (the shared query flags of `app logs`).
template <auto Outer, auto Inner> auto nested() {
  return [](auto& value) -> auto& {
    return (value.*Outer).*Inner;
  };
}

namespace detail {

template <class Variant, std::size_t I = 0>
Result<std::optional<Variant>> read_alternative(const CLI::App& chosen) {
  if constexpr (I == std::variant_size_v<Variant>) {
    return fail(ErrorKind::usage, "the subcommand '" + chosen.get_name() + "' wasn't recognized");
  } else {
    using Verb = std::variant_alternative_t<I, Variant>;
    if (const auto* node = dynamic_cast<const Node<Verb>*>(&chosen)) {
      KELTO_TRY_ASSIGN(value, node->read());
      return std::optional<Variant>(Variant(std::in_place_index<I>, std::move(value)));
    }
    return read_alternative<Variant, I + 1>(chosen);
  }
}

} // namespace detail

template <class Variant> Result<std::optional<Variant>> read_chosen(const CLI::App& group) {
  const std::vector<CLI::App*> chosen = group.get_subcommands();
  if (chosen.empty()) {
    return std::optional<Variant>();
  }
  return detail::read_alternative<Variant>(*chosen.front());
}

} // namespace kelto
