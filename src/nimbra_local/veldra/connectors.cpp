// Connectors of a library and the resources they expose (notifications and the like).
#include "nimbra_local/handlers.hpp"
#include "nimbra_local/veldra/connector_store.hpp"

namespace nimbra_local::veldra {

using nlohmann::json;

namespace {

// Builds a ConnectorStore on the platform database and runs `work` with it. A
// std::invalid_argument from the store becomes a 400 ServiceError. Other exceptions pass through
// unchanged, including the 404s raised by found. The return type is whatever `work` returns, so
// each handler hands the result straight to reply.
template <typename Work>
auto with_connectors(RequestContext& context, Work&& work) {
  ConnectorStore store(context.platform.db());
  try {
    return work(store);
  } catch (const std::invalid_argument& error) {
    throw ServiceError{400, "", error.what()};
  }
}

// Turns an absent connector from the store into a 404 "Connector not found"; otherwise moves the
// record out.
json found(std::optional<json> value) {
  if (!value) throw ServiceError{404, "", "Connector not found"};
  return std::move(*value);
}

}  // namespace

void list_connectors(RequestContext& context) {
  context.reply(with_connectors(context, [&](ConnectorStore& store) {
    return json{{"connectors", store.list(context.id("libraryId"))}};
  }));
}

void create_connector(RequestContext& context) {
  context.reply(with_connectors(context, [&](ConnectorStore& store) {
    json record = store.create(context.id("libraryId"), context.payload, context.caller.user_id);
    // Only the new identifier is returned, not the full record that create builds.
    return json{{"connectorId", record["connectorId"]}};
  }));
}

void get_connector(RequestContext& context) {
  context.reply(with_connectors(context, [&](ConnectorStore& store) {
    return found(store.get(context.id("libraryId"), context.id("connectorId")));
  }));
}

void update_connector(RequestContext& context) {
  context.reply(with_connectors(context, [&](ConnectorStore& store) {
    return found(store.update(context.id("libraryId"), context.id("connectorId"), context.payload));
  }));
}

void delete_connector(RequestContext& context) {
  context.reply(with_connectors(context, [&](ConnectorStore& store) {
    return found(store.remove(context.id("libraryId"), context.id("connectorId")));
  }));
}

void get_connector_resources(RequestContext& context) {
  // The page size is read before the store is built, with MAX_PAGE passed for both arguments.
  const long long max_results =
      context.page_size(ConnectorStore::MAX_PAGE, ConnectorStore::MAX_PAGE);
  context.reply(with_connectors(context, [&](ConnectorStore& store) {
    // Absent query parameters reach the store as empty text, so a missing resourceType, parameters
    // or nextToken is "".
    return found(store.resources(
        context.id("libraryId"), context.id("connectorId"),
        context.param("resourceType").value_or(""), context.param("parameters").value_or(""),
        static_cast<int>(max_results), context.param("nextToken").value_or("")));
  }));
}

void update_connector_resources(RequestContext& context) {
  context.reply(with_connectors(context, [&](ConnectorStore& store) {
    return found(store.act(context.id("libraryId"), context.id("connectorId"), context.payload));
  }));
}

void control_add_connector_resources(RequestContext& context) {
  const json& body = context.payload;
  // The control path validates the body itself before any store work, so these failures carry the
  // "InvalidRequest" code.
  if (!body.is_object() || !body.contains("connectorId") || !body["connectorId"].is_string())
    throw ServiceError{400, "InvalidRequest", "connectorId is required"};
  // An absent "count" means 1.
  const json count = body.value("count", json(1));
  // The bound is checked on a long long first, so the later get<int>() cannot overflow. For
  // example, 0, 2.5, "3" and 100001 are all refused.
  if (!count.is_number_integer() || count.get<long long>() < 1 || count.get<long long>() > 100000)
    throw ServiceError{400, "InvalidRequest", "count must be an integer from 1 to 100000"};
  context.reply(with_connectors(context, [&](ConnectorStore& store) {
    return json{
        {"resourceIds",
         store.add_resources(body["connectorId"].get<std::string>(), body.value("resourceType", ""),
                             body.value("details", json::object()), count.get<int>())}};
  }));
}

}  // namespace nimbra_local::veldra
