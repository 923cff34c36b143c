/*
 * Runs a real mosquitto process for a test and records what it delivers. Broker writes a config
 * into its folder, spawns the server and polls its port until a connection succeeds; stopping
 * signals that process and reaps it. Subscriber runs the library's network thread, whose callbacks
 * fill a message list and a subscribed flag. Test threads read both under the same mutex and wait
 * on one condition variable. Wait for the subscription before publishing, or early messages that
 * are not retained may be missed.
 */
#include "tests/tool/mqtt_test_support.h"

#include "tests/tool/tool_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace quor_tool_test {
namespace {

using namespace std::chrono_literals;

// Upper limits, not fixed delays: both waits poll and end as soon as the broker is ready or gone.
constexpr auto kBrokerStartWait = 10s;
constexpr auto kBrokerStopWait = 5s;

// mosquitto lives in an sbin folder, which a test's PATH may lack.
std::string find_program(const std::string& name) {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/usr/local/sbin:/sbin";
  std::stringstream s(dirs);
  std::string dir;
  while (std::getline(s, dir, ':')) {
    // An empty entry is skipped, such as the one before the leading colon when PATH is unset.
    if (dir.empty()) continue;
    std::string path = dir + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// Runs a program with its output in `log`; its process id, or -1.
pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
  // argv needs writable char pointers, so they point into this copy, which must stay alive and
  // unresized until posix_spawn returns.
  std::vector<std::string> text = args;
  std::vector<char*> argv;
  for (std::string& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Appending lets the password tool and the broker share one log without erasing each other's
  // output. Standard error is duplicated from this descriptor, so the open must come first.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so args[0] has to be a full path, as find_program returns.
  // It reports failure by its return value.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool accepts(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The function's static makes the library start once, on first use, and clean up at program exit,
// however many subscribers are made.
void use_mosquitto_library() {
  struct Library {
    Library() { mosquitto_lib_init(); }
    ~Library() { mosquitto_lib_cleanup(); }
  };
  static Library library;
}

}  // namespace

std::vector<std::string> payloads_of(const std::vector<ReceivedMessage>& messages,
                                     const std::string& topic) {
  std::vector<std::string> out;
  for (const ReceivedMessage& m : messages) {
    if (m.topic == topic) out.push_back(m.payload);
  }
  return out;
}

// The port is picked here and kept, so port() is usable before start() and stays the same when the
// broker is stopped and started again.
Broker::Broker(std::string folder, std::string user, std::string password)
    : folder_(std::move(folder)),
      user_(std::move(user)),
      password_(std::move(password)),
      port_(free_loopback_port()) {}

Broker::~Broker() {
  stop();
}

bool Broker::start() {
  const std::string broker = find_program("mosquitto");
  if (broker.empty()) {
    error_ = "mosquitto is not installed (scripts/install-deps installs it)";
    return false;
  }
  const std::string config = folder_ + "/mosquitto.conf";
  const std::string log = folder_ + "/mosquitto.log";
  std::ofstream conf(config);
  // Also on [::1], for the clients that take the broker by its IPv6 address.
  conf << "listener " << port_ << " 127.0.0.1\n"
       << "listener " << port_ << " ::1\n"
       << "persistence false\n";
  // Run as root, mosquitto would switch to its own user, which cannot read this folder.
  if (const passwd* me = getpwuid(geteuid())) conf << "user " << me->pw_name << "\n";
  if (user_.empty()) {
    conf << "allow_anonymous true\n";
  } else {
    const std::string passwd_tool = find_program("mosquitto_passwd");
    const std::string file = folder_ + "/passwords";
    if (passwd_tool.empty()) {
      error_ = "mosquitto_passwd is not installed (scripts/install-deps installs it)";
      return false;
    }
    // A password file left by an earlier start in this folder is reused as it is.
    if (!std::filesystem::exists(file)) {
      pid_t p = spawn({passwd_tool, "-c", "-b", file, user_, password_}, log);
      int status = 0;
      // The p < 0 test must come first: waitpid(-1) would wait for any child of the test process.
      if (p < 0 || waitpid(p, &status, 0) != p || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error_ = "mosquitto_passwd failed: " + read_file(log);
        return false;
      }
    }
    conf << "allow_anonymous false\npassword_file " << file << "\n";
  }
  // Closing flushes the config to disk before the broker reads it.
  conf.close();
  pid_ = spawn({broker, "-c", config}, log);
  if (pid_ < 0) {
    error_ = "cannot start " + broker;
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + kBrokerStartWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (accepts(port_)) return true;
    int status = 0;
    // WNOHANG checks for an early exit without blocking. The process is then already reaped, so
    // pid_ is reset to keep stop() from signalling an id that may be reused.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "mosquitto ended at once: " + read_file(log);
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  error_ = "mosquitto does not listen on port " + std::to_string(port_) + ": " + read_file(log);
  stop();
  return false;
}

void Broker::stop() {
  // Makes repeated calls harmless and protects kill(): an id of -1 would signal every process the
  // user may signal, and 0 the whole process group.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + kBrokerStopWait;
  int status = 0;
  // Zero means the broker still runs. After the deadline SIGKILL ends it, and the blocking waitpid
  // collects it so no zombie remains.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
}

void Subscriber::Deleter::operator()(mosquitto* m) const {
  mosquitto_destroy(m);
}

Subscriber::Subscriber(std::uint16_t port, const std::string& user, const std::string& password) {
  use_mosquitto_library();
  // A broker drops a connected client when another arrives with the same id, so process id and
  // counter keep ids distinct.
  static std::atomic<int> counter{0};
  std::string id = "quor-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  mosquitto* m = mosquitto_new(id.c_str(), true, this);
  if (m == nullptr) return;
  if (!user.empty()) mosquitto_username_pw_set(m, user.c_str(), password.c_str());
  mosquitto_reconnect_delay_set(m, 1, 1, false);
  mosquitto_connect_callback_set(m, &Subscriber::on_connect);
  mosquitto_subscribe_callback_set(m, &Subscriber::on_subscribe);
  mosquitto_message_callback_set(m, &Subscriber::on_message);
  mosquitto_disconnect_callback_set(m, [](mosquitto*, void* self, int) {
    auto* s = static_cast<Subscriber*>(self);
    std::lock_guard<std::mutex> lock(s->mutex_);
    s->subscribed_ = false;
  });
  // Returns before the connection is made; the network thread completes it. Callbacks must
  // therefore be set by now, and they use their own arguments rather than client_, which is
  // assigned last.
  mosquitto_connect_async(m, "127.0.0.1", port, 30);
  mosquitto_loop_start(m);
  client_.reset(m);
}

Subscriber::~Subscriber() {
  // The network thread ends before the members its callbacks use.
  if (!client_) return;
  // The disconnect has to come first: loop_stop without force waits for the network thread, which
  // ends only after a requested disconnect.
  mosquitto_disconnect(client_.get());
  mosquitto_loop_stop(client_.get(), false);
}

void Subscriber::on_connect(mosquitto* m, void*, int rc) {
  // The clean session set at creation keeps no subscriptions across connections, hence subscribing
  // on every accepted connect. "#" does not match topics that start with "$".
  if (rc == 0) mosquitto_subscribe(m, nullptr, "#", 1);
}

void Subscriber::on_subscribe(mosquitto*, void* self, int, int, const int*) {
  auto* s = static_cast<Subscriber*>(self);
  {
    std::lock_guard<std::mutex> lock(s->mutex_);
    s->subscribed_ = true;
  }
  s->changed_.notify_all();
}

void Subscriber::on_message(mosquitto*, void* self, const mosquitto_message* message) {
  auto* s = static_cast<Subscriber*>(self);
  ReceivedMessage r;
  r.topic = message->topic ? message->topic : "";
  // An empty payload may come as a null pointer and is recorded as an empty string. The length is
  // explicit, so zero bytes inside a payload survive.
  if (message->payload != nullptr && message->payloadlen > 0) {
    r.payload.assign(static_cast<const char*>(message->payload),
                     static_cast<std::size_t>(message->payloadlen));
  }
  r.retained = message->retain;
  {
    std::lock_guard<std::mutex> lock(s->mutex_);
    s->messages_.push_back(std::move(r));
  }
  s->changed_.notify_all();
}

bool Subscriber::wait_subscribed(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return subscribed_; });
}

bool Subscriber::wait_until(const std::function<bool(const std::vector<ReceivedMessage>&)>& pred,
                            std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is also tested at once, so messages already recorded count. It runs with mutex_
  // held and must not call messages(), payloads() or clear(), which lock it again.
  return changed_.wait_for(lock, timeout, [&] { return pred(messages_); });
}

void Subscriber::publish(const std::string& topic, const std::string& payload, bool retain) {
  // The subscriber's own "#" subscription brings this message back into its list too. QoS 1 means
  // at least once, so duplicates are possible.
  mosquitto_publish(client_.get(), nullptr, topic.c_str(), static_cast<int>(payload.size()),
                    payload.data(), 1, retain);
}

std::vector<ReceivedMessage> Subscriber::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

// Drops only the recorded messages; the subscription stays, so a later wait_until sees just what
// arrives from here on.
void Subscriber::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.clear();
}

std::vector<std::string> Subscriber::payloads(const std::string& topic) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const ReceivedMessage& m : messages_) {
    if (m.topic == topic) out.push_back(m.payload);
  }
  return out;
}

}  // namespace quor_tool_test
