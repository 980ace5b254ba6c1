#pragma once
// The common shape of an end-to-end test: a simulator started from a seed, one user signed in
// against it, and the real binary run in that user's session.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "process.hpp"
#include "session.hpp"
#include "sim.hpp"

namespace kelto::test {

// The world most tests start from: the token `k_test_token` (ada@acme.example), the organisation
// org_acme (Acme) and its project demo; with the members of the JSON object `extra` added. Where
// both have an array (more projects) the extra items follow the base's; where both have an object
// (more tokens) the members are merged; anything else in `extra` replaces the base's member.
JsonValue base_seed(std::string_view extra = "{}");

class SimFixture : public ::testing::Test {
protected:
  // Starts the simulator seeded with `seed` and signs `user` in against it.
  explicit SimFixture(const JsonValue& seed = base_seed());

  // Runs kelto with `leading_args` and then `args` in the user's work directory, `stdin_text` on
  // its standard input.
  RunResult kelto(const std::vector<std::string>& args, const std::string& stdin_text = "") const;

  SimProcess sim;
  Session user;
  // Put before every run's own arguments: a global option or a command every test of a file runs.
  std::vector<std::string> leading_args;
};

} // namespace kelto::test
