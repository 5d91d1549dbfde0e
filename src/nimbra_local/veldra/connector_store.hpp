#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "nimbra_local/database.hpp"

namespace nimbra_local::veldra {

// The connectors of each library and the resources they expose. A connector record is the
// request's members (the correlation id aside) with "connectorId", "connectorName", "createdBy",
// "createdAt" and "updatedAt". A resource record: "resourceId", "resourceType", "connectorId",
// "read", "createdAt" and the "details" it was added with. Requests that make no sense raise
// std::invalid_argument; absent connectors are nullopt.
class ConnectorStore {
 public:
  // Pages never exceed this many resources, whatever maxResults asks.
  static constexpr int MAX_PAGE = 100;

  explicit ConnectorStore(Database& db);

  nlohmann::json list(const std::string& library_id);  // in creation order
  std::optional<nlohmann::json> get(const std::string& library_id, const std::string& connector_id);
  // "connectorName" (required text) and any configuration members.
  nlohmann::json create(const std::string& library_id, const nlohmann::json& request,
                        const std::string& caller);
  std::optional<nlohmann::json> update(const std::string& library_id,
                                       const std::string& connector_id,
                                       const nlohmann::json& request);
  // Drops the connector and its resources; the deleted record.
  std::optional<nlohmann::json> remove(const std::string& library_id,
                                       const std::string& connector_id);

  // One page of a connector's resources of one type, oldest first: {"resources": [...],
  // "nextToken"?}. `parameters` is JSON text: an object whose optional "read" (boolean) keeps
  // only read or unread resources. The token is opaque to callers.
  std::optional<nlohmann::json> resources(const std::string& library_id,
                                          const std::string& connector_id,
                                          const std::string& resource_type,
                                          const std::string& parameters, int max_results,
                                          const std::string& next_token);
  // The action "markRead" with {"ids": [...]}: {"updated": count of resources changed}.
  std::optional<nlohmann::json> act(const std::string& library_id, const std::string& connector_id,
                                    const nlohmann::json& request);

  // Adds `count` resources of a type to a connector (the control path, and notifications).
  // Returns the new records' identifiers.
  nlohmann::json add_resources(const std::string& connector_id, const std::string& resource_type,
                               const nlohmann::json& details, int count);
  // A "notification" resource for every connector of the library, telling of a recorded asset
  // version (details: the given event).
  void notify(const std::string& library_id, const nlohmann::json& event);

 private:
  Database& db_;
};

}  // namespace nimbra_local::veldra
