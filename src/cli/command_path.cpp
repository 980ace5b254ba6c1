#include "cli/command_path.hpp"

#include <type_traits>

namespace kelto {
namespace {

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};

// Appends the name of `node` and of the verb it holds, all the way down to the leaf.
template <class Node> void append_path(std::string& path, const Node& node) {
  if (!path.empty()) {
    path += '.';
  }
  path += Node::k_name;
  const auto descend = [&path](const auto& verb) { append_path(path, verb); };
  if constexpr (requires { node.cmd.index(); }) {
    std::visit(descend, node.cmd);
  } else if constexpr (requires { node.verb; }) {
    if constexpr (IsOptional<std::remove_cvref_t<decltype(node.verb)>>::value) {
      if (node.verb) {
        std::visit(descend, *node.verb);
      }
    }
  }
}

} // namespace

std::string command_path(const Commands& command) {
  std::string path;
  std::visit([&path](const auto& top) { append_path(path, top); }, command);
  return path;
}

} // namespace kelto
