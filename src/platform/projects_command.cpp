/*
 * Runs the projects command: a use subcommand records a default project in the context file, and
 * anything else lists the projects of every organisation the API returns. Listing fetches the
 * organisation list once, then one project list per organisation, and flattens all projects into
 * one JSON array of rows tagged with their organisation id. Human output regroups those rows into
 * one table per organisation, while JSON output emits the flat array. All API calls finish before
 * any output is written.
 */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "cli/handlers.hpp"
#include "cli/table.hpp"
#include "platform/api_client.hpp"
#include "platform/context.hpp"

namespace kelto {
namespace {

// An organisation as the listing uses it: the id builds the project URL and keys the rows, and the
// name heads its group in human output.
struct Org {
  std::string id;
  std::string name;
};

// The organisation `item`, named by its id when it has no name; none without a string id.
std::optional<Org> id_name_pair(const JsonValue& item) {
  auto id = str_at(item, "/metadata/id");
  if (!id) {
    return std::nullopt;
  }
  std::string name = str_at(item, "/spec/name").value_or(*id);
  return Org{std::move(*id), std::move(name)};
}

// The organisations among `items`, in order, skipping items without a string id.
std::vector<Org> id_name_pairs(const JsonValue& items) {
  std::vector<Org> orgs;
  for (const JsonValue& item : items) {
    if (auto org = id_name_pair(item)) {
      orgs.push_back(std::move(*org));
    }
  }
  return orgs;
}

// Flattens one project into a row that carries its organisation, so the grouped human output can
// find it again by org id. A project without a name gets an empty name, and one without an id gets
// the slug "?".
JsonValue project_row(const JsonValue& item, const Org& org) {
  return {{"name", str_at(item, "/spec/name").value_or("")},
          {"org", org.id},
          {"orgName", org.name},
          {"slug", str_at(item, "/metadata/id").value_or("?")}};
}

Status projects_list(const Cli& cli, const OutputContext& ctx) {
  KELTO_TRY_ASSIGN(client, api_client_new(cli));
  KELTO_TRY_ASSIGN(org_list, api_get(client, "/v1/orgs"));
  // An answer that is not an array counts as no organisations, which gives an empty listing rather
  // than an error.
  const std::vector<Org> orgs = org_list.is_array() ? id_name_pairs(org_list) : std::vector<Org>{};

  JsonValue rows = JsonValue::array();
  for (const Org& org : orgs) {
    KELTO_TRY_ASSIGN(projects, api_get(client, fmt::format("/v1/orgs/{}/projects", org.id)));
    if (projects.is_array()) {
      for (const JsonValue& item : projects) {
        rows.push_back(project_row(item, org));
      }
    }
  }

  print_human_line(ctx, "Projects");
  if (!ctx.json) {
    for (const Org& org : orgs) {
      print_human_line(ctx, org.name);
      Table table{.headers = header_cells({"SLUG", "NAME"})};
      for (const JsonValue& row : rows) {
        // Rows are matched by org id, not name, so two organisations with the same name still get
        // separate tables. Each table scans every row.
        if (row["org"] == org.id) {
          table.rows.push_back(
              {new_cell(row["slug"].get<std::string>()), new_cell(row["name"].get<std::string>())});
        }
      }
      print_table(ctx, table, "  No projects.");
      print_human_line(ctx, "");
    }
  }
  emit_result(ctx, std::move(rows));
  return {};
}

// Writes `text` to `path` in place: created (0666 before the umask) or truncated.
Status write_in_place(const std::filesystem::path& path, std::string_view text) {
  // O_TRUNC drops any earlier content, and the existing file is reused rather than replaced.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return fail(ErrorKind::failure, std::strerror(errno));
  }
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    // A write interrupted by a signal is retried. A short write is handled by advancing past the
    // bytes it wrote and writing the rest.
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0) {
      // errno is saved before close, because close may overwrite it.
      const int error = errno;
      ::close(fd);
      return fail(ErrorKind::failure, std::strerror(error));
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::close(fd) != 0) {
    return fail(ErrorKind::failure, std::strerror(errno));
  }
  return {};
}

Status projects_use(const ProjectsUse& use, const OutputContext& ctx) {
  const auto path = context_path();
  if (!path) {
    return fail(ErrorKind::failure, "HOME not set");
  }
  std::error_code error;
  std::filesystem::create_directories(path->parent_path(), error);
  if (error) {
    return fail(ErrorKind::failure, error.message());
  }
  const JsonValue content = {{"project", use.project}};
  KELTO_TRY(write_in_place(*path, dump_pretty(content)));
  print_human_line(ctx, fmt::format("✓ Default project set to {}.", use.project));
  emit_result(ctx, content);
  return {};
}

} // namespace

Status projects_command(const Cli& cli, const std::optional<ProjectsCmd>& cmd,
                        const OutputContext& ctx) {
  if (cmd && std::holds_alternative<ProjectsUse>(*cmd)) {
    return projects_use(std::get<ProjectsUse>(*cmd), ctx);
  }
  return projects_list(cli, ctx);
}

} // namespace kelto
