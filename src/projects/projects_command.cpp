/*
 * Lists the caller's projects across all their organisations and saves a default project.
 * `handle(ProjectsList)` fetches the organisations, then each one's projects, and flattens them
 * into one array of rows tagged with the organisation's id. In human mode those rows are printed
 * as one table per organisation; in both modes the whole array is emitted as the result.
 * `handle(ProjectsUse)` writes `{"project": ...}` into the state file at the context path,
 * creating its folder first.
 */
#include <fmt/format.h>

#include "cli/table.hpp"
#include "core/saved_files.hpp"
#include "platform/api_client.hpp"
#include "platform/api_path.hpp"
#include "platform/context.hpp"
#include "projects/handlers.hpp"

namespace kelto {
namespace {

// An organisation as shown to the user; `id` also groups the project rows under it.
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
  // A missing or non-string name falls back to the id, so `{"metadata": {"id": "o1"}}` becomes
  // Org{"o1", "o1"}.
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

// A project without a string name gets "" and one without a string id gets the slug "?", so every
// row has the four string fields the table reads.
JsonValue project_row(const JsonValue& item, const Org& org) {
  return {{"name", str_at(item, "/spec/name").value_or("")},
          {"org", org.id},
          {"orgName", org.name},
          {"slug", str_at(item, "/metadata/id").value_or("?")}};
}

} // namespace

Status handle(RunContext& run, const ProjectsList&) {
  const OutputContext& ctx = run.out;
  KELTO_TRY_ASSIGN(api, run.client());
  const ApiClient& client = *api;
  // An answer that is not an array yields no organisations, so only the heading and an empty
  // result are printed.
  KELTO_TRY_ASSIGN(org_list, api_get(client, "/v1/orgs"));
  const std::vector<Org> orgs = org_list.is_array() ? id_name_pairs(org_list) : std::vector<Org>{};

  JsonValue rows = JsonValue::array();
  for (const Org& org : orgs) {
    // One failed project request ends the whole command before anything is printed, because
    // printing starts only once every row is collected.
    KELTO_TRY_ASSIGN(projects, api_get(client, api_path("/v1/orgs/{}/projects", org.id)));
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
        // Rows are matched back to their organisation by id, so two organisations sharing a name
        // still get separate tables.
        if (row["org"] == org.id) {
          table.rows.push_back(
              {new_cell(row["slug"].get<std::string>()), new_cell(row["name"].get<std::string>())});
        }
      }
      print_table(ctx, table, "  No projects.");
      print_human_line(ctx, "");
    }
  }
  // The JSON result is the flat row array, in organisation order.
  emit_result(ctx, std::move(rows));
  return {};
}

Status handle(RunContext& run, const ProjectsUse& use) {
  const OutputContext& ctx = run.out;
  const auto path = context_path();
  if (!path) {
    // Without a context path there is nowhere to save, so nothing is written.
    return fail(ErrorKind::failure, "HOME not set");
  }
  // The folder is created before the write, which would fail on a first run otherwise.
  if (auto folder = make_folder_of(*path); !folder) {
    return fail(ErrorKind::failure, std::move(folder).error());
  }
  const JsonValue content = {{"project", use.project}};
  if (auto written = write_state_file(*path, dump_pretty(content), k_user_file); !written) {
    return fail(ErrorKind::failure, std::move(written).error());
  }
  print_line(ctx, LineKind::ok, fmt::format("Default project set to {}.", use.project));
  emit_result(ctx, content);
  return {};
}

} // namespace kelto
