/*
 * Sets or unsets environment variables for a scope: each variable's prior value, or its absence,
 * is saved before the change, and the destructor puts back exactly that through the same apply.
 */
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace kelto::test {

// Sets (or, for none, unsets) environment variables for one test and restores them afterwards.
class ScopedEnv {
public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      // A variable absent before is saved as nullopt, so the destructor unsets it instead of
      // leaving the test's value behind.
      saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
      apply(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      apply(name, value);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

} // namespace kelto::test
