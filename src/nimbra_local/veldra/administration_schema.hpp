#pragma once

#include <string>

#include "nimbra_local/database.hpp"

namespace nimbra_local::veldra {

// Creates or upgrades the tables of templates, connectors and connector resources (component
// "administration" of schema_versions). Safe to call more than once.
void migrate_administration(Database& db);

// 32 random lower-case hex digits for identifiers.
std::string random_identifier();

}  // namespace nimbra_local::veldra
