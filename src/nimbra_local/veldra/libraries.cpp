// Libraries: the account's top-level containers.
#include "nimbra_local/handlers.hpp"

namespace nimbra_local::veldra {

using nlohmann::json;

// Reduces each library to its id and name. With no libraries the reply holds an empty "libraries"
// array, not an error.
void list_libraries(RequestContext& context) {
  json libraries = json::array();
  for (const auto& library : context.platform.veldra_store().libraries())
    libraries.push_back({{"libraryId", library.library_id}, {"name", library.name}});
  context.reply({{"libraries", libraries}});
}

void get_library(RequestContext& context) {
  auto library = context.platform.veldra_store().library(context.id("libraryId"));
  // An unknown library id is a 404 rather than an empty reply.
  if (!library) throw ServiceError{404, "", "Library not found"};
  context.reply({{"libraryId", library->library_id}, {"name", library->name}});
}

}  // namespace nimbra_local::veldra
