// Portway: the REST APIs registered with the account (the Veldra Management API).
#include "nimbra_local/handlers.hpp"

namespace nimbra_local {

void portway_get_rest_apis(RequestContext& context) {
  // Unparsable or out-of-range numbers are refused rather than guessed at.
  const long long limit = context.query_integer("limit", 1, 500).value_or(25);
  const long long position = context.query_integer("position", 0, 1LL << 40).value_or(0);
  auto apis = context.platform.platform_store().rest_apis(limit + 1, position);
  nlohmann::json items = nlohmann::json::array();
  for (std::size_t i = 0; i < apis.size() && static_cast<long long>(i) < limit; ++i)
    items.push_back(
        {{"id", apis[i].id}, {"name", apis[i].name}, {"description", apis[i].description}});
  nlohmann::json answer = {{"items", items}};
  if (static_cast<long long>(apis.size()) > limit)
    answer["position"] = std::to_string(position + limit);
  context.reply(answer);
}

}  // namespace nimbra_local
