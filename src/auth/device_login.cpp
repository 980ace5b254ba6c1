/*
 * Signs the user in without a browser callback. It asks the platform to start a pairing, shows the
 * verification URL, then posts claims in a loop until the pairing is ready, declined, expired or
 * out of time. One flag, code_wanted, is set by a 403 or a "code_ready" answer. From then on each
 * round reads a code line from standard input and sends it with the claim, and the wait for that
 * line paces the loop instead of a sleep. A "ready" answer with token, refresh and account goes to
 * finish_login.
 */
#include "auth/device_login.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "auth/sign_in.hpp"
#include "cli/prompt.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "platform/api_client.hpp"
#include "platform/http.hpp"

namespace kelto {
namespace {

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

HttpResult post_json(const std::string& api_base, std::string_view path, std::string body,
                     const TrustedRoots& roots) {
  return http_send({.method = "POST",
                    .url = api_url(api_base, path),
                    .headers = {{"Content-Type", "application/json"}},
                    .body = std::move(body),
                    .roots = roots});
}

// No reply or a non-2xx status is a network error; a body that cannot be read or parsed is kind
// failure.
Result<PairResp> start_pairing(const std::string& api_base, const std::optional<std::string>& email,
                               const TrustedRoots& roots) {
  const auto reply =
      post_json(api_base, "/v1/auth/cli/pair",
                serialize_pair_req({.login_hint = email, .client_info = client_info()}), roots);
  if (!reply) {
    return fail(ErrorKind::network, "could not start remote login: " + reply.error().text);
  }
  if (!is_success(reply->status)) {
    return fail(ErrorKind::network,
                "could not start remote login: HTTP " + status_text(reply->status));
  }
  if (reply->body_error) {
    return fail(ErrorKind::failure, "bad pairing response: " + *reply->body_error);
  }
  auto pairing = parse_pair_resp(body_text(*reply));
  if (!pairing) {
    return fail(ErrorKind::failure, "bad pairing response: " + pairing.error());
  }
  return std::move(*pairing);
}

// The code the user types: one line of `input`, trimmed. Input at its end or a line too long to be
// a code cannot give one, and asking again would only spin, so that ends the sign-in.
Result<std::string> read_code(std::FILE* input) {
  const auto unreadable = [] {
    return fail(ErrorKind::auth, "could not read the code from stdin");
  };
  const int first = read_byte(input);
  if (first == EOF) {
    return unreadable();
  }
  // The byte read to detect end of input is pushed back so that read_answer_line sees the whole
  // line.
  std::ungetc(first, input);
  auto line = read_answer_line(input);
  // Both a failed read and an empty inner optional end the sign-in with the same auth error.
  if (!line || !*line) {
    return unreadable();
  }
  return std::move(**line);
}

} // namespace

// A server interval of 0 polls every second, and 60 waits only 10.
std::chrono::seconds claim_interval(std::int64_t interval_secs) {
  return std::chrono::seconds(std::clamp<std::int64_t>(interval_secs, 1, 10));
}

// An expires_in of 5 still allows 30 seconds, and 7200 allows 30 minutes.
std::chrono::seconds pairing_lifetime(std::int64_t expires_in_secs) {
  return std::chrono::seconds(std::clamp<std::int64_t>(expires_in_secs, 30, 1800));
}

Status device_login(RunContext& run, const std::string& api_base,
                    const std::optional<std::string>& email) {
  const TrustedRoots& roots = run.roots();
  KELTO_TRY_ASSIGN(pairing, start_pairing(api_base, email, roots));
  // In JSON mode this event is the only way an agent learns where the user must go.
  emit_event(run.out, LineKind::plain, "To sign in, open this URL in a browser on any device:",
             {{"verification_url", pairing.verification_url}});
  print_human_line(run.out, "");
  print_line(run.out, LineKind::detail, pairing.verification_url);
  print_human_line(run.out, "");
  print_human_line(run.out, "Waiting for you to finish signing in… (Ctrl-C to cancel)");

  const auto interval = claim_interval(pairing.interval);
  // The deadline is checked only at the top of each round, so a round blocked reading a code line
  // ends only once that line arrives.
  const auto deadline = run.clock.now() + pairing_lifetime(pairing.expires_in);
  bool code_wanted = false;
  const auto pause = [&] { run.clock.sleep(interval); };
  for (;;) {
    if (run.clock.now() > deadline) {
      return fail(ErrorKind::auth, "login timed out — run `kelto auth login` again");
    }
    // Rebuilt each round, so user_code is sent only in rounds that read one.
    ClaimReq claim{.pairing_id = pairing.pairing_id, .secret = pairing.secret};
    if (code_wanted) {
      auto code = read_code(run.out.streams.in);
      if (!run.out.json && typed_line_left_open(run.out.streams.in)) {
        // Ctrl-D instead of Enter: the next line would follow the code on its line.
        end_open_line(run.out.streams);
      }
      if (!code) {
        return std::unexpected(std::move(code).error());
      }
      claim.user_code = std::move(*code);
    }
    const auto reply = post_json(api_base, "/v1/auth/cli/claim", serialize_claim_req(claim), roots);
    // Once a code is wanted, there is no sleep: the next round reads a fresh code line, which
    // paces the loop.
    if (!reply) {
      if (!code_wanted) {
        pause();
      }
      continue;
    }
    // A 403 also switches a round that sent no code into asking for one.
    if (reply->status == 403) {
      print_human_line(
          run.out, "That code didn't match. Try again, or check the code shown in your browser.");
      code_wanted = true;
      continue;
    }
    if (reply->status == 410) {
      return fail(ErrorKind::auth, "login expired — run `kelto auth login` again");
    }
    if (!is_success(reply->status)) {
      if (!code_wanted) {
        pause();
      }
      continue;
    }
    if (reply->body_error) {
      return fail(ErrorKind::failure, "bad claim response: " + *reply->body_error);
    }
    auto answer = parse_claim_resp(body_text(*reply));
    if (!answer) {
      return fail(ErrorKind::failure, "bad claim response: " + answer.error());
    }
    const std::string& status = answer->status;
    if (status == "pending") {
      pause();
    } else if (status == "code_ready") {
      if (!code_wanted) {
        print_human_line(run.out, "");
        print_line(run.out, LineKind::ok,
                   "Authenticated. To finish, enter the code shown in your browser:");
      }
      code_wanted = true;
    } else if (status == "ready") {
      if (!answer->token || !answer->refresh || !answer->account) {
        return fail(ErrorKind::failure, "server returned an incomplete login result");
      }
      // A token with a line break or NUL is refused before it reaches finish_login.
      if (has_line_break_or_nul(*answer->token)) {
        return fail(ErrorKind::failure,
                    "bad claim response: the token holds a line break or NUL character");
      }
      return finish_login(run, api_base, *answer->token, *answer->refresh, *answer->account);
    } else if (status == "declined") {
      return fail(ErrorKind::auth, "the sign-in was declined in the browser — run `kelto auth "
                                   "login` again to retry");
    } else {
      return fail(ErrorKind::failure, "unexpected claim status: " + visible_text(status));
    }
  }
}

} // namespace kelto
