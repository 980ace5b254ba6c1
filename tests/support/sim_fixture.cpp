/*
 * Builds the default seed by merging extra JSON into a fixed base world, and wires a fixture whose
 * simulator starts before the user session that points at it.
 */
#include "sim_fixture.hpp"

#include <stdexcept>

namespace kelto::test {

JsonValue base_seed(std::string_view extra) {
  JsonValue seed = JsonValue::parse(R"({
    "tokens": {"tok-1": {"email": "ada@acme.example"}},
    "orgs": [{"id": "org_acme", "spec": {"name": "Acme"}}],
    "projects": [{"id": "demo", "spec": {"name": "demo", "org": "org_acme"}}]
  })");
  const auto added = parse_json(extra);
  if (!added || !added->is_object()) {
    throw std::invalid_argument("the seed's extra members are not a JSON object");
  }
  // For each member of extra, arrays append, objects merge and anything else replaces; extra
  // {"projects":[{"id":"p2"}]} leaves two projects, with demo first.
  for (const auto& [name, value] : added->items()) {
    JsonValue& member = seed[name];
    if (member.is_array() && value.is_array()) {
      member.insert(member.end(), value.begin(), value.end());
    } else if (member.is_object() && value.is_object()) {
      member.update(value);
    } else {
      member = value;
    }
  }
  return seed;
}

// sim is declared before user, so it is started before user reads its base URL.
SimFixture::SimFixture(const JsonValue& seed) : sim(seed), user(sim) {}

RunResult SimFixture::kelto(const std::vector<std::string>& args,
                            const std::string& stdin_text) const {
  std::vector<std::string> argv = leading_args;
  argv.insert(argv.end(), args.begin(), args.end());
  return user.run(argv, stdin_text);
}

} // namespace kelto::test
