#pragma once
// The `app.toml` manifest of the current directory: its model, how it is read, how it is written.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kelto {

struct DeployTable {
  std::optional<std::string> image;

  bool operator==(const DeployTable&) const = default;
};

struct HttpChecks {
  std::optional<std::string> path;
  std::optional<std::string> interval;
  std::optional<std::string> timeout;

  bool operator==(const HttpChecks&) const = default;
};

struct HttpTable {
  std::optional<std::int64_t> port;
  HttpChecks checks;

  bool operator==(const HttpTable&) const = default;
};

struct ScaleTable {
  std::optional<std::int64_t> replicas;
  std::optional<std::string> size;

  bool operator==(const ScaleTable&) const = default;
};

struct NetworkTable {
  std::optional<std::string> network;
  std::optional<std::vector<std::string>> security_groups;

  bool operator==(const NetworkTable&) const = default;
};

struct CronTable {
  std::optional<std::string> schedule;
  std::optional<std::vector<std::string>> command;

  bool operator==(const CronTable&) const = default;
};

struct StaticTable {
  std::optional<std::string> dir;
  bool spa = false;
  std::optional<std::string> not_found;
  std::optional<std::vector<std::string>> immutable;

  bool operator==(const StaticTable&) const = default;
};

struct AppToml {
  std::string app;
  std::optional<std::string> project;
  std::string kind = "web";
  DeployTable deploy;
  HttpTable http;
  std::map<std::string, std::string> env;
  ScaleTable scale;
  NetworkTable network;
  CronTable cron;
  StaticTable static_; // `static` in the file

  bool operator==(const AppToml&) const = default;
};

// The kind a manifest has when its file names none: "web".
std::string default_app_kind();

// Reads "app.toml" of the current directory (never a parent's). A file that cannot be read or is
// not UTF-8 is `not_found`; a document that is not TOML or does not fit the manifest is `usage`.
Result<AppToml> load_app_toml();

// Maps the TOML document `text` onto a manifest, with the errors of `load_app_toml`'s `usage` case.
Result<AppToml> load_app_toml_text(std::string_view text);

// The TOML text of `manifest` in its fixed layout; fails only for a text that is not valid UTF-8.
Result<std::string> write_app_toml(const AppToml& manifest);

} // namespace kelto
