#pragma once
// The parsed verbs of `kelto projects`; a bare `projects` is `projects list`.

#include <string>
#include <string_view>
#include <variant>

namespace kelto {

struct ProjectsList {
  static constexpr std::string_view k_name = "list";
};
struct ProjectsUse {
  static constexpr std::string_view k_name = "use";
  std::string project;
};
// The list verb comes first: it is what a group given without a verb means.
using ProjectsCmd = std::variant<ProjectsList, ProjectsUse>;

struct ProjectsCommand {
  static constexpr std::string_view k_name = "projects";
  ProjectsCmd cmd;
};

} // namespace kelto
