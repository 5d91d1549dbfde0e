#pragma once

#include <string>

#include "nimbra_local/database.hpp"

namespace nimbra_local {

// `schema_versions(component, version)`: each component of the data directory migrates its own
// tables from the version recorded here.

// The recorded version of `component`, or 0 when none is recorded.
int schema_version(Database& db, const std::string& component);
void set_schema_version(Database& db, const std::string& component, int version);
bool table_exists(Database& db, const std::string& table);
bool column_exists(Database& db, const std::string& table, const std::string& column);

}  // namespace nimbra_local
