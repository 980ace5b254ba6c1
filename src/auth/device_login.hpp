#pragma once
// The device sign-in, for machines without a browser of their own (SSH sessions, --no-browser):
// the platform pairs this process with a sign-in the user completes on any device, and the
// process polls until it is finished, asking for a confirmation code when the platform wants one.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "run/run_context.hpp"

namespace kelto {

// The pause between claims for the platform's `interval_secs`, kept within 1 to 10 seconds.
std::chrono::seconds claim_interval(std::int64_t interval_secs);

// How long to keep polling for the platform's `expires_in_secs`, kept within 30 to 1800 seconds.
std::chrono::seconds pairing_lifetime(std::int64_t expires_in_secs);

// Signs in at `api_base` by pairing, passing `email` as the login hint when given.
Status device_login(RunContext& run, const std::string& api_base,
                    const std::optional<std::string>& email);

} // namespace kelto
