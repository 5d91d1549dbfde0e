// The record store's engines: PostgreSQL's reading of the stores' SQL, its URI rules, and (with
// NIMBRA_LOCAL_TEST_POSTGRES=1 and libpq's environment naming a server) its transactions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>

#include "nimbra_local/database.hpp"
#include "nimbra_local/postgres_database.hpp"
#include "support/process.hpp"

namespace nimbra_local {
namespace {

TEST(records, postgres_reads_sqlite_column_types_outside_quotes) {
  struct Case {
    std::string sqlite, postgres;
  } cases[] = {
      {"CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT, n INTEGER, r REAL, b BLOB)",
       "CREATE TABLE t(id BIGSERIAL PRIMARY KEY, n BIGINT, r DOUBLE PRECISION, b BYTEA)"},
      {"CREATE TABLE s(name TEXT PRIMARY KEY, v TEXT NOT NULL DEFAULT 'TEXT INTEGER')",
       "CREATE TABLE s(name TEXT COLLATE \"C\" PRIMARY KEY, v TEXT COLLATE \"C\" NOT NULL "
       "DEFAULT 'TEXT INTEGER')"},
      // Words that only contain a type name stay.
      {"ALTER TABLE objects ADD COLUMN data_text BLOB",
       "ALTER TABLE objects ADD COLUMN data_text BYTEA"},
      {"UPDATE t SET v = 'it''s REAL' WHERE n=1", "UPDATE t SET v = 'it''s REAL' WHERE n=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(postgres_ddl(c.sqlite), c.postgres) << c.sqlite;
}

TEST(records, postgres_numbers_placeholders_outside_quotes) {
  EXPECT_EQ(postgres_placeholders("SELECT 1 FROM t WHERE a=? AND b='?' AND c=? LIMIT ?"),
            "SELECT 1 FROM t WHERE a=$1 AND b='?' AND c=$2 LIMIT $3");
  EXPECT_EQ(postgres_placeholders("SELECT \"odd?name\" FROM t WHERE x=?"),
            "SELECT \"odd?name\" FROM t WHERE x=$1");
}

TEST(records, a_uri_with_a_password_is_refused_without_echoing_it) {
  EXPECT_EQ(describe_postgres_uri("postgresql://nimbra@127.0.0.1:5433/records?sslmode=disable"),
            "postgresql user=nimbra dbname=records host=127.0.0.1 port=5433");
  for (const std::string uri : {"postgresql://nimbra:s3cret@127.0.0.1/records",
                                "postgresql://127.0.0.1/records?password=s3cret"}) {
    try {
      describe_postgres_uri(uri);
      ADD_FAILURE() << "accepted " << uri;
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find("PGPASSWORD"), std::string::npos);
      EXPECT_EQ(std::string(error.what()).find("s3cret"), std::string::npos);
    }
  }
  EXPECT_THROW(describe_postgres_uri("postgresql://[broken"), std::invalid_argument);
}

TEST(records, an_unreachable_database_is_unavailable_not_an_error_of_the_request) {
  // A port nothing listens on (the discard port is never served on loopback here).
  EXPECT_THROW(open_postgres("postgresql://nobody@127.0.0.1:9/none?connect_timeout=2"),
               DatabaseUnavailable);
}

// A database of its own on the server libpq's environment names, or none (the test skips).
std::optional<std::string> fresh_postgres_database() {
  const char* wanted = std::getenv("NIMBRA_LOCAL_TEST_POSTGRES");
  if (!wanted || std::string(wanted) != "1") return std::nullopt;
  const std::string name = "nimbra_unit_" + std::to_string(std::random_device{}() % 1000000);
  auto made = veldra::testing::run_process({"/usr/lib/postgresql/15/bin/createdb", name});
  if (made.status != 0) throw std::runtime_error("createdb: " + made.err);
  return "postgresql:///" + name;
}

// Two servers' connections adding to one counter by read-then-write: with every transaction
// serializable and the losers run again, no increment is lost.
TEST(records, read_then_write_transactions_of_two_servers_lose_no_update) {
  auto uri = fresh_postgres_database();
  if (!uri) GTEST_SKIP() << "set NIMBRA_LOCAL_TEST_POSTGRES=1 and libpq's PGHOST/PGPORT/PGUSER";
  Database a(open_postgres(*uri)), b(open_postgres(*uri));
  a.exec("CREATE TABLE counter(id INTEGER PRIMARY KEY, n INTEGER NOT NULL)");
  a.query("INSERT INTO counter(id, n) VALUES(1, 0)");
  constexpr int THREADS = 6, EACH = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      Database& db = t % 2 ? a : b;
      for (int i = 0; i < EACH; ++i)
        db.transaction([&] {
          const long long n = Database::integer(db.query("SELECT n FROM counter WHERE id=1")[0][0]);
          db.query("UPDATE counter SET n=? WHERE id=1", {n + 1});
        });
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(Database::integer(a.query("SELECT n FROM counter WHERE id=1")[0][0]), THREADS * EACH);
  // Values come back as they went in, bytes and all.
  a.exec("CREATE TABLE kinds(t TEXT, i INTEGER, r REAL, b BLOB)");
  const std::string bytes("\0\xff\x01 x", 5);
  a.query("INSERT INTO kinds VALUES(?, ?, ?, ?)",
          {std::string("é"), 1LL << 40, 1765843200.123456, SqlBlob{bytes}});
  auto row = a.query("SELECT t, i, r, b FROM kinds")[0];
  EXPECT_EQ(row, (SqlRow{std::string("é"), 1LL << 40, 1765843200.123456, bytes}));
  EXPECT_EQ(a.change("UPDATE kinds SET i=i+1"), 1);
}

}  // namespace
}  // namespace nimbra_local
