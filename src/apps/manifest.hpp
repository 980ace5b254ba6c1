/*
 * Plain data model of the app.toml manifest. AppToml holds the app name, project and kind, plus
 * one struct per TOML table. Optional fields tell a key left out of the file apart from one that
 * is set. kind starts as "web" and spa as false, so a manifest without them gets those values.
 */
#pragma once
// The `app.toml` manifest of the current directory: its model, how it is read, how it is written.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace kelto {

struct DeployTable {
  std::optional<std::string> image;
};

struct HttpChecks {
  std::optional<std::string> path;
  std::optional<std::string> interval;
  std::optional<std::string> timeout;
};

struct HttpTable {
  std::optional<std::int64_t> port;
  HttpChecks checks;
};

struct ScaleTable {
  std::optional<std::int64_t> replicas;
  std::optional<std::string> size;
};

struct NetworkTable {
  std::optional<std::string> network;
  std::optional<std::vector<std::string>> security_groups;
};

struct CronTable {
  std::optional<std::string> schedule;
  std::optional<std::vector<std::string>> command;
};

struct StaticTable {
  std::optional<std::string> dir;
  bool spa = false;
  std::optional<std::string> not_found;
  std::optional<std::vector<std::string>> immutable;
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
};

} // namespace kelto
