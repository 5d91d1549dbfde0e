#pragma once

#include <sqlite3.h>

#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace nimbra_local {

using SqlValue = std::variant<std::nullptr_t, long long, double, std::string>;
using SqlRow = std::vector<SqlValue>;

// The server's SQLite file: one connection, one lock, full durability (an acknowledged write
// survives a crash). Values are always bound, never spliced into SQL.
class Database {
 public:
  explicit Database(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void exec(const std::string& sql);
  std::vector<SqlRow> query(const std::string& sql, const std::vector<SqlValue>& params = {});
  // Runs `work` in one transaction (nested calls join the outer one).
  void transaction(const std::function<void()>& work);

  static std::string text(const SqlValue& value);
  static long long integer(const SqlValue& value);
  static double real(const SqlValue& value);

 private:
  sqlite3* db_ = nullptr;
  std::recursive_mutex mutex_;
  int depth_ = 0;
};

}  // namespace nimbra_local
