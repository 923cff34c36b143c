/*
 * Runs real database processes as children, steers them by process id and sends SQL through short
 * libpq connections. The server's constructor finds the programs, makes a folder, runs initdb and
 * launches the server; a step that fails leaves its text in error_ and pid_ at -1, which is what
 * ok() looks at. Starting means spawn(), which forks and execs, followed by answers(), which pings
 * the port until it replies. The pooler borrows the server's folder, user and port, so it needs a
 * server that is ok and should be gone before that server's destructor removes the folder.
 */
#include "tests/tool/postgres_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace quor_tool_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The newest installed server's programs (Debian keeps them out of PATH).
std::string server_bin() {
  std::string best;
  std::error_code ec;
  // With an error code given, a missing directory yields an empty range instead of an exception,
  // so the result is then an empty string and the constructor reports the missing programs.
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    fs::path bin = e.path() / "bin";
    // Folder names are compared as numbers, because as text 9 would sort after 15. best ends in
    // /bin, so its parent's name is the number to compare with.
    if (fs::exists(bin / "initdb") && fs::exists(bin / "postgres") &&
        (best.empty() || std::stoi(e.path().filename().string()) >
                             std::stoi(fs::path(best).parent_path().filename().string()))) {
      best = bin.string();
    }
  }
  return best;
}

// Binding to port 0 makes the kernel pick a free port, which getsockname reads back. The socket is
// closed again, so another process may take the port before the server binds it; callers therefore
// try up to three times.
std::uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Starts a program with output to `log`, as `user` (uid/gid) when they are not -1.
pid_t spawn(const std::vector<std::string>& args, const std::string& log, uid_t uid, gid_t gid) {
  // execv wants writable, null-terminated pointers, so they point into a copy that lives until the
  // exec. Both vectors are filled before the fork because allocating memory is not allowed in the
  // child.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls from here on.
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
  }
  int null = open("/dev/null", O_RDONLY);
  if (null >= 0) dup2(null, STDIN_FILENO);
  // Groups go first, then the gid, then the uid: once setuid has given up root, the process may no
  // longer change its groups.
  if (gid != static_cast<gid_t>(-1) && (setgroups(0, nullptr) != 0 || setgid(gid) != 0)) _exit(126);
  if (uid != static_cast<uid_t>(-1) && setuid(uid) != 0) _exit(126);
  // A test process that dies without stopping the server takes it along (set after setuid,
  // which clears it).
  prctl(PR_SET_PDEATHSIG, SIGINT);
  execv(argv[0], argv.data());
  // Reached only when execv failed. _exit skips the exit handlers and stdio buffers copied from
  // the parent, which exit would run and flush a second time.
  _exit(127);
}

std::string read_log(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  // Keeps the end of the log, where the reason for a failed start stands: of 2500 bytes the last
  // 2000. A file that cannot be opened gives an empty text.
  return out.size() > 2000 ? out.substr(out.size() - 2000) : out;
}

struct ConnectionCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultCloser {
  void operator()(PGresult* r) const { PQclear(r); }
};

}  // namespace

PostgresServer::PostgresServer(std::vector<std::string> settings) : settings_(std::move(settings)) {
  bin_ = server_bin();
  if (bin_.empty()) {
    error_ =
        "PostgreSQL server programs not found under /usr/lib/postgresql/*/bin (install the "
        "Debian package postgresql: scripts/install-deps)";
    return;
  }
  std::string pattern = (fs::temp_directory_path() / "quor-pg-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    error_ = "cannot make a temporary folder";
    return;
  }
  folder_ = pattern;
  if (geteuid() == 0) {
    passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) {
      error_ = "running as root, and there is no user nobody to run PostgreSQL as";
      return;
    }
    uid_ = nobody->pw_uid;
    gid_ = nobody->pw_gid;
    // mkdtemp makes a folder that only its owner may enter, so without this the user nobody could
    // create neither the log nor the data in it.
    if (chown(folder_.c_str(), uid_, gid_) != 0) {
      error_ = "cannot hand " + folder_ + " to the user nobody";
      return;
    }
  }
  const std::string log = folder_ + "/log.txt";
  pid_t init = spawn({bin_ + "/initdb", "-D", folder_ + "/data", "-U", "postgres", "-A", "trust",
                      "-E", "UTF8", "--locale=C", "--no-sync"},
                     log, uid_, gid_);
  int status = 0;
  // The exit status means something only after a normal exit, so that is checked first. A child
  // that could not change its user or exec ends with 126 or 127 and counts as a failed initdb too.
  if (init < 0 || waitpid(init, &status, 0) != init || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    error_ = "initdb failed: " + read_log(log);
    return;
  }
  for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) {
    port_ = free_port();
    pid_ = launch(port_);
  }
  if (pid_ < 0) error_ = "PostgreSQL did not start: " + read_log(log);
}

// Waits until a server started as `pid` answers on `port`; false (and the process killed) when
// it ends or does not answer within 10 s.
bool answers(pid_t pid, std::uint16_t port) {
  const std::string ping = "host=127.0.0.1 port=" + std::to_string(port) +
                           " user=postgres dbname=postgres connect_timeout=1";
  int status = 0;
  // 400 rounds of 25 ms make the 10 s; the time the pings take comes on top.
  for (int i = 0; i < 400; ++i) {
    // Notices at once a child that has ended, for example because its port was taken, and reaps
    // it. PQping reports OK only when the server accepts connections, not while it is still
    // starting.
    if (waitpid(pid, &status, WNOHANG) == pid) return false;
    if (PQping(ping.c_str()) == PQPING_OK) return true;
    std::this_thread::sleep_for(25ms);
  }
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  return false;
}

pid_t PostgresServer::launch(std::uint16_t port) {
  std::vector<std::string> args = {bin_ + "/postgres",
                                   "-D",
                                   folder_ + "/data",
                                   "-p",
                                   std::to_string(port),
                                   "-k",
                                   folder_,
                                   "-c",
                                   "listen_addresses=127.0.0.1",
                                   "-c",
                                   "fsync=off",
                                   "-c",
                                   "synchronous_commit=off",
                                   "-c",
                                   "full_page_writes=off"};
  // The caller's settings come after the built-in ones, so one with the same name replaces the
  // value above.
  for (const std::string& s : settings_) {
    args.push_back("-c");
    args.push_back(s);
  }
  pid_t pid = spawn(args, folder_ + "/log.txt", uid_, gid_);
  return answers(pid, port) ? pid : -1;
}

bool PostgresServer::stop_immediately() {
  if (pid_ <= 0) return false;
  kill(pid_, SIGQUIT);
  int status = 0;
  waitpid(pid_, &status, 0);
  // The process is reaped and its number may be given to another one, so it is forgotten here: the
  // destructor then signals nobody, ok() turns false and start_again() is allowed.
  pid_ = -1;
  return true;
}

bool PostgresServer::start_again() {
  // Works only after a stop, on a server whose folder was made. port_ stays as it was, so URIs
  // handed out earlier remain valid.
  if (pid_ > 0 || folder_.empty()) return false;
  // The port may still be held briefly by the ended server's socket.
  for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) pid_ = launch(port_);
  if (pid_ < 0) error_ = "PostgreSQL did not start again: " + read_log(folder_ + "/log.txt");
  return pid_ > 0;
}

PostgresServer::~PostgresServer() {
  if (pid_ > 0) {
    kill(pid_, SIGINT);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 400 && !ended; ++i) {
      ended = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(25ms);
    }
    // A server that has not ended after about 10 s is killed, so that the folder is removed only
    // when nothing writes to it any more.
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  if (!folder_.empty()) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
}

std::string PostgresServer::uri(const std::string& name) const {
  return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/" + name;
}

namespace {

// Runs sql; the result, or nullptr with error set.
std::unique_ptr<PGresult, ResultCloser> run(const std::string& target, const std::string& sql,
                                            std::string& error) {
  // libpq hands back a connection object even when connecting fails, and the message is read from
  // it. The connection closes on return, while the result is independent of it and passes to the
  // caller.
  std::unique_ptr<PGconn, ConnectionCloser> c(PQconnectdb(target.c_str()));
  if (PQstatus(c.get()) != CONNECTION_OK) {
    error = PQerrorMessage(c.get());
    return nullptr;
  }
  std::unique_ptr<PGresult, ResultCloser> r(PQexec(c.get(), sql.c_str()));
  ExecStatusType st = PQresultStatus(r.get());
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return r;
  error = PQerrorMessage(c.get());
  return nullptr;
}

}  // namespace

bool PostgresServer::exec(const std::string& name, const std::string& sql,
                          std::string& error) const {
  // A name that holds :// is taken as a complete URI, such as the pooler's or one from
  // create_database(); anything else is a database of this server.
  return run(name.find("://") == std::string::npos ? uri(name) : name, sql, error) != nullptr;
}

std::string PostgresServer::query(const std::string& name, const std::string& sql) const {
  std::string error;
  auto r = run(name.find("://") == std::string::npos ? uri(name) : name, sql, error);
  if (!r || PQntuples(r.get()) < 1 || PQnfields(r.get()) < 1 || PQgetisnull(r.get(), 0, 0)) {
    return {};
  }
  return PQgetvalue(r.get(), 0, 0);
}

std::string PostgresServer::create_database(std::string& error) {
  std::string name = "store_" + std::to_string(++databases_);
  if (!exec("postgres", "CREATE DATABASE " + name, error)) return {};
  return uri(name);
}

PgBouncer::PgBouncer(const PostgresServer& server, int pool_size) {
  const char* const program = "/usr/sbin/pgbouncer";
  if (!server.ok() || !fs::exists(program)) {
    error_ = server.ok() ? "pgbouncer not found at /usr/sbin/pgbouncer (install the Debian package "
                           "pgbouncer: scripts/install-deps)"
                         : "no server to pool for";
    return;
  }
  folder_ = server.folder_ + "/pgbouncer";
  std::error_code ec;
  fs::create_directory(folder_, ec);
  if (server.uid_ != static_cast<uid_t>(-1) &&
      chown(folder_.c_str(), server.uid_, server.gid_) != 0) {
    error_ = "cannot hand " + folder_ + " to the server's user";
    return;
  }
  const std::string config = folder_ + "/pgbouncer.ini";
  // The configuration is written anew in each round because it contains the listening port, which
  // changes with each attempt.
  for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) {
    port_ = free_port();
    if (FILE* f = std::fopen(config.c_str(), "w")) {
      std::fprintf(f,
                   "[databases]\n* = host=127.0.0.1 port=%u\n[pgbouncer]\nlisten_addr = "
                   "127.0.0.1\nlisten_port = %u\nunix_socket_dir =\nauth_type = trust\n"
                   "auth_file = %s/users.txt\npool_mode = transaction\ndefault_pool_size = %d\n"
                   "max_client_conn = 800\n",
                   server.port(), port_, folder_.c_str(), pool_size);
      std::fclose(f);
    }
    if (FILE* f = std::fopen((folder_ + "/users.txt").c_str(), "w")) {
      std::fputs("\"postgres\" \"\"\n", f);
      std::fclose(f);
    }
    pid_t pid = spawn({program, config}, folder_ + "/log.txt", server.uid_, server.gid_);
    pid_ = answers(pid, port_) ? pid : -1;
  }
  if (pid_ < 0) error_ = "pgbouncer did not start: " + read_log(folder_ + "/log.txt");
}

PgBouncer::~PgBouncer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::string PgBouncer::uri(const std::string& name) const {
  return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/" + name;
}

}  // namespace quor_tool_test
