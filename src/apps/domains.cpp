// Custom domains of an app: list, add, remove and check, by exact host name.
#include <fmt/format.h>

#include "apps/app_verbs.hpp"
#include "apps/handlers.hpp"
#include "cli/table.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/api_path.hpp"

namespace kelto {
namespace {

// The first object of the array `items` whose `hostname` is the string `host`, byte for byte.
const JsonValue* find_domain_by_host(const JsonValue& items, std::string_view host) {
  // A non-array answer is treated as having no domains.
  if (!items.is_array()) {
    return nullptr;
  }
  for (const JsonValue& item : items) {
    // Comparing the optional with host is false when hostname is missing or not a string. Letter
    // case and a trailing dot must match exactly.
    if (item.is_object() && str_at(item, "/hostname") == host) {
      return &item;
    }
  }
  return nullptr;
}

std::string dns_text(const JsonValue& item) {
  return str_at(item, "/dnsState").value_or("?");
}

// Only whether a certificate has been requested shows; its text is the platform's business.
std::string cert_text(const JsonValue& item) {
  const JsonValue* certificate = json_at(item, "/certificate");
  // A certificate value that is not a string, or is missing, shows as "none".
  return certificate != nullptr && certificate->is_string() ? "requested" : "none";
}

std::string host_text(const JsonValue& item) {
  std::string host = str_at(item, "/hostname").value_or("");
  // A default domain gets a suffix. For example, a hostname of shop.test with isDefault true shows
  // as "shop.test (default)".
  return bool_at(item, "/isDefault").value_or(false) ? fmt::format("{} (default)", host) : host;
}

// The app's domain collection path, "{app path}/domains".
std::string domains_path(const Target& app) {
  return app_path(app) + "/domains";
}

std::unexpected<CliError> domain_not_found(std::string_view host) {
  // The host is user input echoed back, so it passes through visible_text.
  return fail(ErrorKind::not_found, fmt::format("domain '{}' not found", visible_text(host)));
}

// The domain of `app` whose host is `host`, byte for byte, as the platform lists it now.
Result<JsonValue> listed_domain(const Target& app, std::string_view host) {
  // The full list is fetched and searched here, so remove and check address a domain by its host
  // rather than by its id.
  KELTO_TRY_ASSIGN(answer, api_get(app.client, domains_path(app)));
  const JsonValue* found = find_domain_by_host(answer, host);
  if (found == nullptr) {
    return domain_not_found(host);
  }
  return *found;
}

} // namespace

Status handle(RunContext& run, const DomainsList&) {
  const OutputContext& ctx = run.out;
  KELTO_TRY_ASSIGN(app, run.target(TargetScope::app));
  KELTO_TRY_ASSIGN(answer, api_get(app.client, domains_path(app)));
  emit_list(ctx, std::move(answer),
            {.heading = [&] { return fmt::format("Domains for {}", app.app); },
             .headers = header_cells({"HOST", "DNS", "CERT"}),
             .row =
                 [](const JsonValue& item) {
                   return Row{new_cell(host_text(item)), new_cell(dns_text(item)),
                              new_cell(cert_text(item))};
                 },
             .empty_message = "No custom domains. Try `kelto app domains add <host>`."});
  return {};
}

Status handle(RunContext& run, const DomainsAdd& cmd) {
  const OutputContext& ctx = run.out;
  KELTO_TRY_ASSIGN(app, run.target(TargetScope::app));
  // The host is sent as typed; nothing here checks for a duplicate before the post.
  KELTO_TRY_ASSIGN(answer,
                   api_post(app.client, domains_path(app), {{"spec", {{"hostname", cmd.host}}}}));
  print_line(ctx, LineKind::ok, fmt::format("Added {}.", cmd.host));
  print_line(ctx, LineKind::detail,
             fmt::format("Point an A record for {} at your project's ingress VIP (the load "
                         "balancer's front-end), then `kelto app domains check {}`.",
                         cmd.host, cmd.host));
  emit_result(ctx, std::move(answer));
  return {};
}

Status handle(RunContext& run, const DomainsRemove& cmd) {
  const OutputContext& ctx = run.out;
  KELTO_TRY_ASSIGN(app, run.target(TargetScope::app));
  KELTO_TRY_ASSIGN(item, listed_domain(app, cmd.host));
  const std::optional<std::string> id = str_at(item, "/id");
  // A listed domain without an id string gets the same not_found message as a host that is not
  // listed.
  if (!id) {
    return domain_not_found(cmd.host);
  }
  // The id goes through api_path, so it is formatted the same way as the other path segments.
  KELTO_TRY(api_delete(app.client, domains_path(app) + api_path("/{}", *id)));
  print_line(ctx, LineKind::ok, fmt::format("Removed {}.", cmd.host));
  emit_result(ctx, {{"removed", cmd.host}});
  return {};
}

Status handle(RunContext& run, const DomainsCheck& cmd) {
  const OutputContext& ctx = run.out;
  KELTO_TRY_ASSIGN(app, run.target(TargetScope::app));
  KELTO_TRY_ASSIGN(item, listed_domain(app, cmd.host));
  print_human_line(ctx,
                   fmt::format("{}: dns={} cert={}", cmd.host, dns_text(item), cert_text(item)));
  // The whole listed item is the JSON result, not only the dns and cert fields printed above.
  emit_result(ctx, std::move(item));
  return {};
}

} // namespace kelto
