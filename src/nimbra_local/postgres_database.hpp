#pragma once

#include <memory>
#include <string>

#include "nimbra_local/database.hpp"

namespace nimbra_local {

// The PostgreSQL engine for a libpq connection URI ("postgresql://host:port/dbname?..."). The URI
// never carries a password (refused): libpq takes it from PGPASSWORD or a passfile (PGPASSFILE,
// mode 600). Throws DatabaseUnavailable when the database cannot be reached now.
std::unique_ptr<DatabaseEngine> open_postgres(const std::string& uri);

// The connection parameters of `uri` as "name=value" words, the password left out (for messages).
// Throws std::invalid_argument for a URI libpq cannot read or one carrying a password.
std::string describe_postgres_uri(const std::string& uri);

// SQLite-flavoured DDL as PostgreSQL takes it: INTEGER PRIMARY KEY AUTOINCREMENT becomes
// BIGSERIAL PRIMARY KEY, INTEGER BIGINT, REAL DOUBLE PRECISION, BLOB BYTEA, and TEXT compares
// byte by byte (COLLATE "C", as SQLite's BINARY). Words inside quotes are left alone.
std::string postgres_ddl(const std::string& sql);

// `?` placeholders numbered `$1`, `$2`, ... (outside quotes).
std::string postgres_placeholders(const std::string& sql);

}  // namespace nimbra_local
