#pragma once

#include <memory>
#include <string>

#include "nimbra_local/database.hpp"

namespace nimbra_local {

// The SQLite engine: the file at `path` (WAL; with `synced`, synchronous FULL and one write call
// per commit), or an existing file opened read-only from a SQLite "file:" URI.
std::unique_ptr<DatabaseEngine> open_sqlite(const std::string& path, bool synced);
std::unique_ptr<DatabaseEngine> open_sqlite_read_only(const std::string& uri);

}  // namespace nimbra_local
