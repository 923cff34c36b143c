#ifndef QUOR_TESTS_TOOL_POSTGRES_SERVER_H_
#define QUOR_TESTS_TOOL_POSTGRES_SERVER_H_

// A throw-away PostgreSQL server for tests and benchmarks: initdb into a temporary folder, the
// server on a free loopback port with trust authentication, stopped by its process id. PostgreSQL
// refuses to run as root, so under root both run as the user nobody, who owns the folder.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quor_tool_test {

class PostgresServer {
 public:
  // Starts the server, with `settings` ("name=value") added to the tests' own; ok() tells
  // whether it runs, error() why not.
  explicit PostgresServer(std::vector<std::string> settings = {});
  // Stops the server (fast shutdown) and removes its folder.
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Ends the server as `pg_ctl stop -m immediate` does (SIGQUIT: no shutdown checkpoint, every
  // connection cut), and starts it again on the same port and data; false with error() set when
  // it does not come back.
  bool stop_immediately();
  bool start_again();

  // The URI of database `name` (user postgres, no password).
  std::string uri(const std::string& name) const;
  // Creates an empty database and returns its URI; empty with error set on failure.
  std::string create_database(std::string& error);
  // Runs SQL in database `name` (or the database of a URI); false with error set on failure.
  bool exec(const std::string& name, const std::string& sql, std::string& error) const;
  // The first value of the first row of a query, empty when none or on failure.
  std::string query(const std::string& name, const std::string& sql) const;

 private:
  // Starts the server on `port` and waits until it answers; its pid, or -1.
  pid_t launch(std::uint16_t port);

  friend class PgBouncer;

  std::vector<std::string> settings_;
  std::string bin_;
  uid_t uid_ = static_cast<uid_t>(-1);
  gid_t gid_ = static_cast<gid_t>(-1);
  std::string folder_;
  std::string error_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  int databases_ = 0;
};

// Debian's pgbouncer in front of a PostgresServer, in transaction pooling mode: every
// transaction gets any of `pool_size` server connections, so nothing may live across
// transactions. Runs as the server's user, stopped by its process id.
class PgBouncer {
 public:
  PgBouncer(const PostgresServer& server, int pool_size);
  ~PgBouncer();
  PgBouncer(const PgBouncer&) = delete;
  PgBouncer& operator=(const PgBouncer&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  // The URI of database `name` through the pooler.
  std::string uri(const std::string& name) const;
  std::uint16_t port() const { return port_; }

 private:
  std::string folder_;
  std::string error_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace quor_tool_test

#endif  // QUOR_TESTS_TOOL_POSTGRES_SERVER_H_
