#pragma once
// Wiring Docker and Podman to the platform's registry: the `credHelpers` entry in the user's
// Docker configuration and the `docker-credential-kelto` link beside the executable, through
// which those tools reach the credential helper.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/system.hpp"
#include "core/unique_fd.hpp"

namespace kelto {

// The Docker configuration `config_text` (none when the file does not exist yet) with
// credHelpers[`registry`] set to "kelto", pretty-printed with sorted keys; every other entry is
// kept. A text that is not a JSON object is refused, so the user's other logins are never erased.
TextResult<std::string> merge_cred_helper(const std::optional<std::string>& config_text,
                                          std::string_view registry);

// The folder Docker and the tools that share its configuration read it from.
struct DockerConfigDir {
  std::filesystem::path path;
  // Whether DOCKER_CONFIG names it; else it is .docker in the home directory.
  bool from_environment = false;
};

// DOCKER_CONFIG when it is set and not empty, else .docker in the home directory; none when
// neither is known.
std::optional<DockerConfigDir> docker_config_dir(const EnvReader& env);

// An advisory lock on `config.json.kelto-lock` in the Docker directory, held while it lives.
struct DockerConfigLock {
  UniqueFd file;
};

// Waits for the lock of the Docker directory `docker_dir`. Every `auth docker` run holds it from
// reading config.json to replacing the link, so runs at the same time never lose each other's
// entries. The lock file stays, empty: removing it would let two runs lock different files.
Result<DockerConfigLock> lock_docker_config(const std::filesystem::path& docker_dir);

// Sets credHelpers[`registry`] to "kelto" in the Docker configuration file `config`, creating it
// private when missing and keeping an existing file's mode; a `config` that is a link keeps
// pointing where it did and its target is replaced. A file that is not a regular file, does not
// hold a JSON object or is not read where it is (see `read_state_file`) is left unchanged and fails
// the command.
Status set_cred_helper(const std::filesystem::path& config, std::string_view registry);

// Puts a relative link named docker-credential-kelto beside the running executable, replacing
// whatever was there; gives its path, or why it could not be made.
TextResult<std::filesystem::path> link_credential_helper();

} // namespace kelto
