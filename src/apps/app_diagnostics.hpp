#pragma once
// The pure parts of the verbs that inspect an app rather than change its code (doctor, validate,
// diff); the handlers themselves are declared in apps/handlers.hpp.

#include <string>
#include <vector>

#include "core/json.hpp"
#include "manifest/manifest.hpp"

namespace kelto {

// One check of `app doctor`.
struct DoctorCheck {
  std::string check;
  bool ok = false;
  std::string detail;
};

// Appends one {"check","detail","ok"} object per check of `checks` to `out`, in order.
void doctor_checks_json(const std::vector<DoctorCheck>& checks, std::vector<JsonValue>& out);

// The problems of `manifest` that would stop a deploy, in a fixed order.
std::vector<std::string> manifest_problems(const AppToml& manifest);

// The differences between `manifest` and the server's app `server`: image first, then replicas.
std::vector<JsonValue> diff_rows(const AppToml& manifest, const JsonValue& server);

} // namespace kelto
