// The control path: what tests need to steer the platform (faults, credential lifetimes, the
// service clock, portal users, groups) and to read what it recorded (telemetry, audit).
#include "common/json_text.hpp"
#include "nimbra_local/handlers.hpp"

namespace nimbra_local {

using nlohmann::json;

namespace {

// A member of the control body: absent gives `fallback`, a value of another type a 400.
template <typename T>
T member(const RequestContext& context, const char* name, T fallback) {
  // A body that is not an object, lacks the member, or holds null for it gives fallback in every
  // case, so null cannot mean an empty value; only a present, non-null member is type-checked.
  const json& payload = context.payload;
  if (!payload.is_object() || !payload.contains(name) || payload[name].is_null()) return fallback;
  const json& value = payload[name];
  bool fits = false;
  // The bool branch comes before the integral one because bool is integral too, so true is refused
  // where an int is asked and a number is refused where a bool is. A T matching no branch leaves
  // fits false, which makes any value a 400. An integral T refuses both 2.5 and "503".
  if constexpr (std::is_same_v<T, std::string>)
    fits = value.is_string();
  else if constexpr (std::is_same_v<T, bool>)
    fits = value.is_boolean();
  else if constexpr (std::is_integral_v<T>)
    fits = value.is_number_integer();
  if (!fits) throw ServiceError{400, "InvalidRequest", std::string(name) + " has the wrong type"};
  return value.get<T>();
}

// Stores the bearer token before issuing the credentials, both lasting lifetime seconds from the
// platform's clock. With now_seconds() at 1000 and a lifetime of 3600, the token expires at 4600.
json portal_grant(Platform& platform, const std::string& user_id, const std::string& name,
                  long long lifetime) {
  PortalToken token{random_hex(32), user_id, name,
                    platform.now_seconds() + static_cast<double>(lifetime)};
  platform.platform_store().add_portal_token(token);
  Principal user{"", name, user_id, false, std::nullopt, KeyKind::PORTAL};
  return {
      {"userId", user_id},
      {"accessToken", token.token},
      {"credentials", platform.issue_credentials(user, std::nullopt, lifetime, KeyKind::PORTAL)}};
}

}  // namespace

void control_add_fault(RequestContext& context) {
  // Absent members give an empty service, method and operation, a 503 ServiceUnavailable, one
  // occurrence and no added latency.
  Fault fault{member<std::string>(context, "service", ""),
              member<std::string>(context, "method", ""),
              member<std::string>(context, "operation", ""),
              member<int>(context, "status", 503),
              member<std::string>(context, "code", "ServiceUnavailable"),
              member<int>(context, "count", 1),
              member<int>(context, "latency_ms", 0)};
  // A fault aimed at an operation of the Veldra API needs no service named.
  if (fault.service.empty() && !fault.operation.empty()) fault.service = "invoke";
  context.platform.add_fault(std::move(fault));
  // The count is read after the add, so it includes the fault just planted.
  context.reply({{"queued", context.platform.fault_count()}});
}

void control_count_faults(RequestContext& context) {
  context.reply({{"queued", context.platform.fault_count()}});
}

void control_clear_faults(RequestContext& context) {
  context.platform.clear_faults();
  context.reply(json::object());
}

void control_issue_credentials(RequestContext& context) {
  // The holder starts as a copy of the authenticated caller, so every other field of the principal
  // carries over and only its name may change. The credentials are of the CONTROL kind whatever
  // the caller is.
  Principal holder = context.caller;
  holder.name = member<std::string>(context, "principal", holder.name);
  std::optional<json> scope;
  // scope is passed on as whatever JSON the body holds, without checking; absent or null means no
  // scope.
  if (context.payload.is_object() && context.payload.contains("scope") &&
      !context.payload["scope"].is_null())
    scope = context.payload["scope"];
  context.reply(context.platform.issue_credentials(
      holder, scope,
      member<long long>(context, "lifetime_seconds", context.platform.credential_lifetime()),
      KeyKind::CONTROL));
}

void control_list_telemetry(RequestContext& context) {
  // Events keep the store's order, and each stored body is parsed afresh on every call.
  json events = json::array();
  for (const auto& body : context.platform.veldra_store().telemetry())
    events.push_back(::veldra::parse_json_or_discarded(body));
  context.reply({{"events", events}});
}

void control_list_audit(RequestContext& context) {
  json rows = json::array();
  for (const auto& row : context.platform.veldra_store().audit())
    rows.push_back({{"userId", row.user_id},
                    {"timestampMs", row.timestamp_ms},
                    {"operationName", row.operation_name},
                    {"success", row.success},
                    {"status", row.status_code},
                    {"latencyNs", row.latency_ns},
                    {"libraryId", row.library_id},
                    {"projectId", row.project_id},
                    {"assetId", row.asset_id},
                    {"fileId", row.file_id},
                    {"pathId", row.path_id},
                    {"templateId", row.template_id},
                    {"connectorId", row.connector_id},
                    {"method", row.method},
                    {"path", row.path},
                    {"correlationId", row.correlation_id},
                    {"requestId", row.request_id}});
  context.reply({{"audit", rows}});
}

// Desktop-portal users: a user id, temporary credentials and a bearer token for the service.
void control_create_portal_user(RequestContext& context) {
  // The user id is new on each call, so two calls with the same name make two distinct users.
  context.reply(portal_grant(
      context.platform, "user-" + random_hex(8),
      member<std::string>(context, "name", "portal-user"),
      member<long long>(context, "lifetime_seconds", context.platform.credential_lifetime())));
}

void control_create_portal_token(RequestContext& context) {
  const std::string user_id = member<std::string>(context, "userId", "");
  // An empty userId counts as absent, so both are refused.
  if (user_id.empty()) throw ServiceError{400, "InvalidRequest", "userId is required"};
  context.reply(portal_grant(
      context.platform, user_id, member<std::string>(context, "name", "portal-user"),
      member<long long>(context, "lifetime_seconds", context.platform.credential_lifetime())));
}

void control_revoke_portal_tokens(RequestContext& context) {
  // Either key works alone: a token revokes just that token, and a userId revokes all of that
  // user's portal tokens and PORTAL keys. A body with neither still answers with an empty object.
  auto& store = context.platform.platform_store();
  const std::string token = member<std::string>(context, "accessToken", "");
  const std::string user_id = member<std::string>(context, "userId", "");
  if (!token.empty()) store.revoke_portal_token(token);
  if (!user_id.empty()) {
    store.revoke_portal_tokens_of(user_id);
    store.revoke_user_keys(user_id, KeyKind::PORTAL);
  }
  context.reply(json::object());
}

void control_create_library(RequestContext& context) {
  // The id is made here rather than by the store, so the reply can name it.
  std::string id = "library-" + random_hex(16);
  context.platform.veldra_store().add_library(
      {id, member<std::string>(context, "name", "Another library")},
      context.platform.now_seconds());
  context.reply({{"libraryId", id}});
}

void control_change_settings(RequestContext& context) {
  auto& platform = context.platform;
  // A setting absent from the body is read back from the platform and written unchanged. The steps
  // run in order, so when the rate is negative, the credential lifetime and clock offset sent with
  // it are already set as the 400 goes out.
  platform.set_credential_lifetime(
      member<long long>(context, "credential_lifetime_seconds", platform.credential_lifetime()));
  platform.set_clock_offset(
      member<long long>(context, "clock_offset_seconds", platform.clock_offset()));
  const long long rate =
      member<long long>(context, "receive_bytes_per_second", platform.receive_rate());
  if (rate < 0) throw ServiceError{400, "InvalidRequest", "receive_bytes_per_second is negative"};
  platform.set_receive_rate(rate);
  auto& objects = platform.objects();
  objects.set_check_digests(
      member<bool>(context, "check_content_digests", objects.checks_digests()));
  // Every value is read back after the changes, so the reply shows the settings now in force
  // whether or not the body named them.
  context.reply({{"credential_lifetime_seconds", platform.credential_lifetime()},
                 {"clock_offset_seconds", platform.clock_offset()},
                 {"receive_bytes_per_second", platform.receive_rate()},
                 {"check_content_digests", objects.checks_digests()}});
}

void control_list_counts(RequestContext& context) {
  json counts = json::object();
  // There is one member per operation in success_counts; an empty map gives an empty object, not
  // an absent one.
  for (const auto& [operation, count] : context.platform.success_counts())
    counts[operation] = count;
  context.reply({{"succeeded", counts}});
}

// Groups exist through their members: a user is put in a group, or taken out of it.
void control_add_group_member(RequestContext& context) {
  const std::string user_id = member<std::string>(context, "userId", "");
  if (user_id.empty()) throw ServiceError{400, "InvalidRequest", "userId is required"};
  // The group id comes from the path and the user from the body.
  context.platform.veldra_store().add_group_member(context.id("groupId"), user_id);
  context.reply({{"groupId", context.id("groupId")}, {"userId", user_id}});
}

void control_remove_group_member(RequestContext& context) {
  // Both ids come from the path, and the reply is an empty object.
  context.platform.veldra_store().remove_group_member(context.id("groupId"), context.id("userId"));
  context.reply(json::object());
}

}  // namespace nimbra_local
