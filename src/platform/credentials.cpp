#include "platform/credentials.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/defaults.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/record.hpp"
#include "core/saved_files.hpp"
#include "core/text.hpp"
#include "platform/api_client.hpp"

namespace kelto {
namespace {

std::string json_string(std::string_view text) {
  return dump_compact(JsonValue(std::string(text)));
}

// Reads `text` as one JSON object whose `fields` are all present as strings, each at most once;
// other members are ignored. Gives the field values in the order of `fields`.
TextResult<std::vector<std::string>> parse_string_record(std::string_view text,
                                                         std::span<const std::string_view> fields,
                                                         std::string_view type_name) {
  KELTO_TRY_ASSIGN(record, parse_record(text, fields, type_name));
  std::vector<std::string> values;
  for (const std::string_view field : fields) {
    KELTO_TRY_ASSIGN(value, required_text(record, field));
    values.push_back(std::move(value));
  }
  return values;
}

std::string os_error_text(int error) {
  return std::strerror(error);
}

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '-') {
    return 62;
  }
  if (c == '_') {
    return 63;
  }
  return -1;
}

} // namespace

std::optional<std::string> service_account_key(const std::optional<std::string>& value) {
  if (!value || !is_valid_utf8(*value) || trim(*value).empty()) {
    return std::nullopt;
  }
  return std::string(trim(*value));
}

TextResult<std::optional<Credentials>>
resolve_credentials(const std::optional<std::string>& explicit_base, const EnvReader& env) {
  auto key = service_account_key(env("KELTO_API_TOKEN"));
  if (!key) {
    return load_credentials();
  }
  return Credentials{.api_base = chosen_api_base(explicit_base, env),
                     .account = "",
                     .session_token = std::move(*key),
                     .refresh_token = ""};
}

std::string chosen_api_base(const std::optional<std::string>& explicit_base, const EnvReader& env) {
  if (explicit_base) {
    return without_trailing_slashes(*explicit_base);
  }
  return base_url_or(env("KELTO_API"), k_default_api_base);
}

TextResult<std::filesystem::path> credentials_path() {
  const auto home = home_dir();
  if (!home) {
    return std::unexpected(
        std::string("could not determine home directory (set HOME on Unix or USERPROFILE on "
                    "Windows)"));
  }
  return *home / ".config" / "kelto" / "credentials.json";
}

TextResult<std::optional<Credentials>> load_credentials() {
  const auto path = credentials_path();
  if (!path) {
    return std::nullopt;
  }
  KELTO_TRY_ASSIGN(text, read_utf8_file(*path));
  if (!text) {
    return std::nullopt;
  }
  auto parsed = parse_credentials(*text);
  if (!parsed) {
    return std::nullopt;
  }
  return std::move(*parsed);
}

std::string credentials_json(const Credentials& credentials) {
  return "{\n  \"api_base\": " + json_string(credentials.api_base) +
         ",\n  \"account\": " + json_string(credentials.account) +
         ",\n  \"session_token\": " + json_string(credentials.session_token) +
         ",\n  \"refresh_token\": " + json_string(credentials.refresh_token) + "\n}";
}

TextResult<Credentials> parse_credentials(std::string_view text) {
  static constexpr std::array<std::string_view, 4> k_fields = {"api_base", "account",
                                                               "session_token", "refresh_token"};
  auto values = parse_string_record(text, k_fields, "struct Credentials");
  if (!values) {
    return std::unexpected(std::move(values).error());
  }
  auto& v = *values;
  return Credentials{std::move(v[0]), std::move(v[1]), std::move(v[2]), std::move(v[3])};
}

namespace {

// Saves `credentials` holding the lock on the saved session that logout and every other save take;
// with `over`, only while the file still holds that very session: false, and nothing written, where
// it was removed or replaced meanwhile.
TextResult<bool> save_held(const Credentials& credentials, const Credentials* over) {
  auto path = credentials_path();
  if (!path) {
    return std::unexpected(std::move(path).error());
  }
  if (auto folder = make_folder_of(*path); !folder) {
    return std::unexpected(std::move(folder).error());
  }
  while (true) {
    KELTO_TRY_ASSIGN(held, HeldFile::take(*path));
    if (over != nullptr) {
      // A file that cannot be locked is compared all the same: only one that is gone or holds
      // another session is not saved over.
      const auto text = held.read(k_state_file_limit);
      if (!text) {
        return false;
      }
      const auto saved = parse_credentials(*text);
      if (!saved || *saved != *over) {
        return false;
      }
    }
    // Private from the start: the tokens are never readable by others, not even for a moment.
    KELTO_TRY_ASSIGN(saved, held.save(credentials_json(credentials), k_private_file));
    if (saved) {
      return true;
    }
  }
}

// A refreshed session is saved only over the session it was refreshed from: a logout or another
// sign-in while the refresh ran stays, and the new token serves the command that asked for it.
TextResult<void> save_refreshed(const Credentials& from, const Credentials& refreshed) {
  if (auto saved = save_held(refreshed, &from); !saved) {
    return std::unexpected(std::move(saved).error());
  }
  return {};
}

} // namespace

TextResult<void> save_credentials(const Credentials& credentials) {
  if (auto saved = save_held(credentials, nullptr); !saved) {
    return std::unexpected(std::move(saved).error());
  }
  return {};
}

TextResult<void> delete_credentials() {
  auto path = credentials_path();
  if (!path) {
    return std::unexpected(std::move(path).error());
  }
  // The session goes with every copy of it: the file a link leads to (the link stays, as it does
  // through a save), and the temporary files that interrupted saves left beside it, under this
  // program's names and earlier ones.
  std::filesystem::path file;
  {
    // A refresh saving meanwhile waits, and then finds no session to save over.
    KELTO_TRY_ASSIGN(held, HeldFile::take(*path, "remove"));
    file = held.file();
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(os_error_text(errno));
    }
  }
  for (const std::filesystem::path& beside : {file, *path}) {
    remove_save_leftovers(beside, {beside.stem().string() + ".tmp"});
  }
  return {};
}

TextResult<std::string> fresh_session_token(Credentials& credentials, std::int64_t now,
                                            const TrustedRoots& roots,
                                            std::shared_ptr<HttpSession> session,
                                            std::chrono::milliseconds timeout) {
  if (credentials.refresh_token.empty() && !credentials.session_token.empty()) {
    return credentials.session_token;
  }
  if (const auto exp = jwt_exp(credentials.session_token)) {
    if (*exp > now && *exp - now > k_refresh_window_secs) {
      return credentials.session_token;
    }
  }
  const JsonValue request_body = {{"refresh_token", credentials.refresh_token}};
  const auto reply = http_send({.method = "POST",
                                .url = api_url(credentials.api_base, "/v1/auth/cli/refresh"),
                                .headers = {{"Content-Type", "application/json"}},
                                .body = dump_compact(request_body),
                                .timeout = timeout,
                                .session = std::move(session),
                                .roots = roots});
  if (!reply) {
    return std::unexpected("refresh request failed: " + reply.error().text);
  }
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected("refresh rejected (" + status_text(reply->status) +
                           ") — run `kelto auth login`");
  }
  if (reply->body_error) {
    return std::unexpected("bad refresh response: " + *reply->body_error);
  }
  static constexpr std::array<std::string_view, 1> k_fields = {"token"};
  auto values = parse_string_record(body_text(*reply), k_fields, "struct Resp");
  if (!values) {
    return std::unexpected("bad refresh response: " + values.error());
  }
  if (has_line_break_or_nul((*values)[0])) {
    // Saved, it would add header lines of its own to every later request.
    return std::unexpected(
        std::string("bad refresh response: the token holds a line break or NUL character"));
  }
  const Credentials refreshed_from = credentials;
  credentials.session_token = std::move((*values)[0]);
  if (auto saved = save_refreshed(refreshed_from, credentials); !saved) {
    return std::unexpected("could not persist refreshed token: " + saved.error());
  }
  return credentials.session_token;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) {
    return std::nullopt;
  }
  std::string bytes;
  bytes.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : text) {
    const int value = base64url_value(c);
    if (value < 0) {
      return std::nullopt;
    }
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // The bits left below the last whole byte must be zero, or two texts would decode alike.
  if ((buffer & ((1U << bits) - 1)) != 0) {
    return std::nullopt;
  }
  return bytes;
}

std::optional<std::int64_t> jwt_exp(std::string_view token) {
  const auto first_dot = token.find('.');
  if (first_dot == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view payload = token.substr(first_dot + 1);
  payload = payload.substr(0, payload.find('.'));
  const auto bytes = base64url_decode(payload);
  if (!bytes) {
    return std::nullopt;
  }
  const auto claims = parse_json(*bytes);
  if (!claims || !claims->is_object()) {
    return std::nullopt;
  }
  return i64_at(*claims, "/exp");
}

} // namespace kelto
