// Project members: users (by user id) and groups, each with one membership level. Managing
// members needs MANAGER; granting, changing or removing an OWNER membership needs OWNER.
#include <fmt/format.h>
#include <httplib.h>

#include "nimbra_local/handlers.hpp"

namespace nimbra_local::veldra {

using nlohmann::json;

namespace {

// The reply shape shared by add, update, get and list.
json record(const Member& member) {
  return {{"projectId", member.project_id},
          {"principalId", member.principal_id},
          {"principalType", member.principal_type},
          {"membershipLevel", member.membership_level}};
}

// Confirms that the library and project pair exists. The member lookups below use only projectId,
// so this check is what ties them to the library in the path.
void require_project(RequestContext& context) {
  if (!context.platform.veldra_store().project(context.id("libraryId"), context.id("projectId")))
    throw ServiceError{404, "", "Project not found"};
}

// A body member sent as snake_case (signed callers) or camelCase (bearer callers).
std::optional<std::string> either(const RequestContext& context, const char* snake,
                                  const char* camel) {
  // snake_case is tried first, so when a body sends both spellings the snake_case value wins.
  if (auto value = context.body_text(snake)) return value;
  return context.body_text(camel);
}

std::string principal_type_of(const std::optional<std::string>& text) {
  // An absent value compares unequal to both names and is refused like a wrong one. The comparison
  // is case-sensitive.
  if (text != "USER" && text != "GROUP")
    throw ServiceError{400, "", "Invalid principal_type. Must be one of: USER, GROUP"};
  return *text;
}

Level level_of(const std::optional<std::string>& text) {
  // Missing text and unrecognised text fall into the same 400.
  auto level = text ? level_from_text(*text) : std::nullopt;
  if (!level)
    throw ServiceError{400, "",
                       "Invalid membership_level. Must be one of: VIEWER, CONSUMER, "
                       "CONTRIBUTOR, MANAGER, OWNER"};
  return *level;
}

Member existing_member(RequestContext& context) {
  auto member =
      context.platform.veldra_store().member(context.id("projectId"), context.id("principalId"));
  if (!member) throw ServiceError{404, "", "Member not found"};
  return *member;
}

}  // namespace

void add_member(RequestContext& context) {
  require_project(context);
  const std::string type = principal_type_of(either(context, "principal_type", "principalType"));
  const Level level = level_of(either(context, "membership_level", "membershipLevel"));
  // Only an OWNER grant needs the caller to be OWNER here.
  if (level == Level::OWNER) context.require(Level::OWNER);
  auto& store = context.platform.veldra_store();
  // A duplicate principal gets a 409 before anything is written, so put_member never overwrites an
  // existing membership from this path.
  if (store.member(context.id("projectId"), context.id("principalId")))
    throw ServiceError{
        409, "", fmt::format("{} is already a member of this project", context.id("principalId"))};
  Member member{context.id("projectId"), context.id("principalId"), type, to_text(level)};
  store.put_member(member);
  context.reply(record(member));
}

void update_member(RequestContext& context) {
  require_project(context);
  // The level is parsed before the member lookup, so an invalid level gives 400 even when the
  // member does not exist.
  const Level level = level_of(either(context, "membership_level", "membershipLevel"));
  Member member = existing_member(context);
  // Both directions need OWNER: MANAGER to OWNER, and OWNER to VIEWER, for example.
  if (level == Level::OWNER || member.membership_level == to_text(Level::OWNER))
    context.require(Level::OWNER);
  member.membership_level = to_text(level);
  context.platform.veldra_store().put_member(member);
  context.reply(record(member));
}

void get_member(RequestContext& context) {
  require_project(context);
  context.reply(record(existing_member(context)));
}

void delete_member(RequestContext& context) {
  require_project(context);
  Member member = existing_member(context);
  // Removing an OWNER needs OWNER; any other membership goes without this extra check.
  if (member.membership_level == to_text(Level::OWNER)) context.require(Level::OWNER);
  context.platform.veldra_store().delete_member(member.project_id, member.principal_id);
  context.reply(json::object());
}

void list_members(RequestContext& context) {
  require_project(context);
  std::string type;
  // The filter applies only when the parameter is present. An empty type means no filter, while a
  // present but empty or invalid value gets a 400.
  if (context.request.has_param("principalType"))
    type = principal_type_of(context.request.get_param_value("principalType"));
  json members = json::array();
  for (const auto& member : context.platform.veldra_store().members(context.id("projectId"), type))
    members.push_back(record(member));
  context.reply({{"members", members}});
}

}  // namespace nimbra_local::veldra
