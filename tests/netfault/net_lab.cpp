/*
 * Builds the two namespaces and the wire by running system programs, and tears them down again.
 * The constructor checks the requirements, clears labs of dead processes and then builds:
 * namespaces first, then the switches, the wirefilter between them, the addresses and the plant's
 * rewriting, with an empty set of faults last. Later calls to apply replace the client's rules,
 * and the counters are read back from those same rules. Failures end up in error_, from which ok()
 * is derived. The process id ties together namespace names, the working folder and the search for
 * leftovers.
 */
#include "tests/netfault/net_lab.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/tool/tool_process.h"

namespace quor_netfault {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quor_tool_test::ToolProcess;

constexpr const char* kNetnsFolder = "/var/run/netns";
constexpr const char* kPrefix = "qnf";
constexpr const char* kWire = "wire0";  // the tap in each namespace
constexpr const char* kClientAddress = "10.231.1.1/24";
// The same host as kPlantAddress, which the rewriting rules and across_the_wire use, so the two
// must change together.
constexpr const char* kPlantCidr = "10.231.1.2/24";

struct Program {
  const char* name;
  const char* package;
};
constexpr Program kPrograms[] = {
    {"ip", "iproute2"},
    {"nft", "nftables"},
    {"vde_switch", "vde2"},
    {"wirefilter", "vde2"},
};

// The program's path on PATH or in the system folders (root's PATH may lack them), or empty.
std::string find_program(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The system folders come last, so a program found on PATH wins.
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream folders(path);
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (folder.empty()) continue;
    const fs::path candidate = fs::path(folder) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// Derived from the id alone, so a later process can find a dead lab's pid files from the namespace
// name.
std::string folder_of(const std::string& id) {
  return (fs::temp_directory_path() / ("quor-netfault-" + id)).string();
}

// Signal 0 only probes. An error other than ESRCH, such as EPERM, still means the process exists.
// A child that has ended but is not yet reaped counts as alive too.
bool alive(pid_t pid) {
  return pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH);
}

// A file that is missing or still empty gives an empty string, which the callers' atol turns into
// 0, meaning no process id.
std::string read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Ends a process by its id; our own child (the test is their subreaper) is reaped.
void stop_process(pid_t pid) {
  // To kill, 0 or a negative number means a whole process group, 0 being our own.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // Up to 200 waits of 10 ms, so about 2 s to end by itself before SIGKILL.
  for (int i = 0; i < 200; ++i) {
    // For a process that is not our child waitpid returns -1, and alive() decides instead.
    if (waitpid(pid, nullptr, WNOHANG) == pid || !alive(pid)) return;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Runs a command to its end; false with its output in `why` unless it exits 0.
bool run_command(const std::vector<std::string>& command, std::string& why, std::string* out) {
  const std::string program = find_program(command.front());
  ToolProcess p(program, {command.begin() + 1, command.end()}, {});
  if (!p.started() || !p.wait(20s)) {
    why = command.front() + " did not run to its end";
    return false;
  }
  // Filled before the exit code is looked at, so the caller gets the output of a failed command as
  // well.
  if (out != nullptr) *out = p.out();
  if (p.exit_code() == 0) return true;
  std::string text;
  for (const std::string& c : command) text += c + " ";
  why = text + "failed: " + p.err() + p.out();
  return false;
}

// The labs of test processes that are gone: their wires' processes stopped, namespaces deleted.
void remove_leftovers() {
  std::error_code ec;
  // The group captures the owner's id: "qnf4321c" and "qnf4321p" both give 4321.
  const std::regex name(std::string(kPrefix) + "([0-9]+)[cp]");
  // With the error code, a folder that does not exist yields an empty loop instead of an
  // exception.
  for (const auto& e : fs::directory_iterator(kNetnsFolder, ec)) {
    std::smatch m;
    const std::string ns = e.path().filename().string();
    if (!std::regex_match(ns, m, name)) continue;
    // Ours can only be left from an earlier process that had our id.
    const pid_t owner = static_cast<pid_t>(std::stol(m[1]));
    // A living owner is a test running in parallel, whose lab must stay.
    if (owner != getpid() && alive(owner)) continue;
    const std::string folder = folder_of(m[1]);
    for (const auto& f : fs::directory_iterator(folder, ec)) {
      if (f.path().extension() != ".pid") continue;
      const pid_t pid = static_cast<pid_t>(std::atol(read_first_line(f.path()).c_str()));
      // The id may belong to an unrelated process by now, so the kernel's name for it is checked
      // before anything is stopped.
      const std::string comm = read_first_line("/proc/" + std::to_string(pid) + "/comm");
      if (comm == "vde_switch" || comm == "wirefilter") stop_process(pid);
    }
    std::string why;
    run_command({"ip", "netns", "delete", ns}, why, nullptr);
    fs::remove_all(folder, ec);
  }
}

}  // namespace

InNamespace::InNamespace(const std::string& name) {
  // setns moves only the calling thread, so the way back is that thread's own namespace, not the
  // process's.
  home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = open((std::string(kNetnsFolder) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  ok_ = home_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
  // The thread's membership keeps the namespace in use, so this descriptor is no longer needed.
  if (target >= 0) close(target);
}

InNamespace::~InNamespace() {
  if (ok_) setns(home_, CLONE_NEWNET);
  if (home_ >= 0) close(home_);
}

std::string missing_requirements() {
  if (geteuid() != 0) {
    return "the network-fault tests make network namespaces and need root (CI runs as root)";
  }
  for (const Program& p : kPrograms) {
    if (find_program(p.name).empty()) {
      return std::string(p.name) + " not found (Debian package " + p.package +
             ", scripts/install-deps installs it)";
    }
  }
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is missing (tap interfaces)";
  return {};
}

std::string across_the_wire(std::string text) {
  const std::string loopback = "127.0.0.1";
  for (std::size_t at = text.find(loopback); at != std::string::npos;
       at = text.find(loopback, at)) {
    text.replace(at, loopback.size(), kPlantAddress);
    at += std::string(kPlantAddress).size();
  }
  return text;
}

Lab::Lab(int delay_ms, int jitter_ms) {
  error_ = missing_requirements();
  // The names and the folder are still empty here, which is how the destructor knows that there is
  // nothing to delete.
  if (!error_.empty()) return;
  // The wire's daemons become our children, so that they are reaped by their ids.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Must come before build, since it also removes labs under our own id. For the same reason a
  // process can have only one lab at a time.
  remove_leftovers();
  const std::string id = std::to_string(getpid());
  client_ = kPrefix + id + "c";
  plant_ = kPrefix + id + "p";
  folder_ = folder_of(id);
  if (!build(delay_ms, jitter_ms) && error_.empty()) error_ = "the lab could not be built";
}

Lab::~Lab() {
  // The daemons go first: a namespace whose name is deleted lives on while a process is still in
  // it.
  for (pid_t pid : daemons_) stop_process(pid);
  std::string why;
  for (const std::string& ns : {client_, plant_}) {
    if (!ns.empty() && fs::exists(std::string(kNetnsFolder) + "/" + ns)) {
      run_command({"ip", "netns", "delete", ns}, why, nullptr);
    }
  }
  std::error_code ec;
  if (!folder_.empty()) fs::remove_all(folder_, ec);
}

// A failure overwrites error_, but a success does not clear it, so ok() stays false after one
// failed command.
bool Lab::run(const std::vector<std::string>& command, std::string* out) {
  return run_command(command, error_, out);
}

// The command puts itself in the background and its first process exits, so run returns while the
// daemon lives on. Its id is therefore taken from the pid file.
bool Lab::start_daemon(const std::string& ns, const std::vector<std::string>& command,
                       const std::string& pid_file) {
  {
    InNamespace in(ns);
    if (!in.ok()) {
      error_ = "cannot enter namespace " + ns;
      return false;
    }
    if (!run(command)) return false;
  }
  // Up to 300 waits of 10 ms, about 3 s, as the file may appear after the command has returned.
  for (int i = 0; i < 300; ++i) {
    const pid_t pid = static_cast<pid_t>(std::atol(read_first_line(pid_file).c_str()));
    if (pid > 0) {
      daemons_.push_back(pid);
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  error_ = command.front() + " wrote no process id to " + pid_file;
  return false;
}

bool Lab::build(int delay_ms, int jitter_ms) {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) {
    error_ = "cannot make " + folder_;
    return false;
  }
  if (!run({"ip", "netns", "add", client_}) || !run({"ip", "netns", "add", plant_})) return false;
  const std::string client_switch = folder_ + "/client.ctl";
  const std::string plant_switch = folder_ + "/plant.ctl";
  // Both switches must stand before the wirefilter, which connects to their control sockets. Each
  // tap is made in the namespace its switch starts in, so both can have the same name.
  if (!start_daemon(
          client_,
          {"vde_switch", "-t", kWire, "-s", client_switch, "-d", "-p", folder_ + "/client.pid"},
          folder_ + "/client.pid") ||
      !start_daemon(
          plant_,
          {"vde_switch", "-t", kWire, "-s", plant_switch, "-d", "-p", folder_ + "/plant.pid"},
          folder_ + "/plant.pid")) {
    return false;
  }
  // 75 and 5 become "75+5", applied in each direction, so a round trip takes about 150 ms.
  const std::string delay = std::to_string(delay_ms) + "+" + std::to_string(jitter_ms);
  // It runs in the client's namespace yet reaches both switches, because their sockets are found
  // by path in the file system, which network namespaces do not separate.
  if (!start_daemon(client_,
                    {"wirefilter", "-v", client_switch + ":" + plant_switch, "-d", delay,
                     "--daemon", "--pidfile", folder_ + "/wire.pid"},
                    folder_ + "/wire.pid")) {
    return false;
  }
  for (const auto& [ns, address] : {std::pair{client_, kClientAddress}, {plant_, kPlantCidr}}) {
    // A new namespace starts with its loopback down, and the plant's servers listen there.
    if (!run({"ip", "-n", ns, "link", "set", "lo", "up"}) ||
        !run({"ip", "-n", ns, "addr", "add", address, "dev", kWire}) ||
        !run({"ip", "-n", ns, "link", "set", kWire, "up"})) {
      return false;
    }
  }
  // The plant's servers listen on its loopback: its wire address is rewritten to 127.0.0.1,
  // which the kernel routes only with route_localnet (set in this namespace alone), and the
  // client's address too, so that servers that admit loopback clients alone (PostgreSQL's
  // pg_hba.conf) take it.
  const std::string plant_rules = folder_ + "/plant.nft";
  // The temporary stream closes at the end of this statement, so the file is complete when nft
  // reads it. Connection tracking undoes both rewritings on the replies.
  std::ofstream(plant_rules) << "table ip qnf {\n"
                             << "  chain prerouting {\n"
                             << "    type nat hook prerouting priority dstnat; policy accept;\n"
                             << "    ip daddr " << kPlantAddress << " dnat to 127.0.0.1\n"
                             << "  }\n"
                             << "  chain input {\n"
                             << "    type nat hook input priority 100; policy accept;\n"
                             << "    iifname \"" << kWire << "\" snat to 127.0.0.1\n"
                             << "  }\n"
                             << "}\n";
  {
    // /proc/sys/net shows the settings of the namespace the caller is in, so the switch below must
    // be written from inside the plant.
    InNamespace in(plant_);
    std::ofstream("/proc/sys/net/ipv4/conf/all/route_localnet") << "1\n";
    // Read back because a failed write to the stream would go unnoticed.
    if (read_first_line("/proc/sys/net/ipv4/conf/all/route_localnet") != "1") {
      error_ = "cannot set route_localnet in " + plant_;
      return false;
    }
    if (!run({"nft", "-f", plant_rules})) return false;
  }
  // Creates the table and its counters, so that they can be listed before any fault is set.
  return apply(Faults{});
}

bool Lab::apply(const Faults& f) {
  std::ostringstream out;
  // Declaring the table first lets the delete succeed when there is none yet. nft loads the file
  // as one transaction, so no packet meets a half-made set, and the new table starts its counters
  // and quota from zero.
  out << "table inet qnf\ndelete table inet qnf\n"
      << "table inet qnf {\n  counter syns {\n  }\n  counter received {\n  }\n"
      << "  chain output {\n    type filter hook output priority 0; policy accept;\n";
  // Matches SYN without ACK, so a connection request but no answer to one. It stands before the
  // rules that drop, so requests lost there and the kernel's retries count too.
  if (f.counted_port != 0) {
    out << "    oifname \"" << kWire << "\" tcp dport " << f.counted_port
        << " tcp flags & (syn | ack) == syn counter name syns\n";
  }
  for (std::uint16_t port : f.closed) out << "    tcp dport " << port << " drop\n";
  // Only outgoing packets need this rule: the reset goes straight back to the local sender.
  for (std::uint16_t port : f.refused) {
    out << "    tcp dport " << port << " reject with tcp reset\n";
  }
  // The generator gives 0 to 99, so a loss of 2 drops on 0 and 1. The input chain draws again for
  // the other direction; loopback traffic is spared.
  if (f.loss_percent > 0) {
    out << "    oifname \"" << kWire << "\" numgen random mod 100 < " << f.loss_percent
        << " drop\n";
  }
  out << "  }\n  chain input {\n    type filter hook input priority 0; policy accept;\n";
  if (f.counted_port != 0) {
    out << "    iifname \"" << kWire << "\" tcp sport " << f.counted_port
        << " counter name received\n";
  }
  // The answers' half of the partition, matched by source port as the output chain matches by
  // destination port.
  for (std::uint16_t port : f.closed) out << "    tcp sport " << port << " drop\n";
  if (f.cut_port != 0) {
    // The quota adds up the bytes of all connections from this port, so once it is used up new
    // connections get no answers either, until the next apply.
    out << "    tcp sport " << f.cut_port << " quota over " << f.cut_after_bytes << " bytes drop\n";
  }
  if (f.loss_percent > 0) {
    out << "    iifname \"" << kWire << "\" numgen random mod 100 < " << f.loss_percent
        << " drop\n";
  }
  out << "  }\n}\n";
  const std::string rules = folder_ + "/client.nft";
  std::ofstream(rules) << out.str();
  InNamespace in(client_);
  return run({"nft", "-f", rules});
}

namespace {

// A named counter's packets or bytes, or -1.
long read_counter(const std::string& out, const std::string& what) {
  std::smatch m;
  // In a listing with "packets 3 bytes 180", "packets" gives 3 and "bytes" gives 180. Empty text
  // from a failed listing gives -1, distinct from a true zero.
  if (!std::regex_search(out, m, std::regex(what + " ([0-9]+)"))) return -1;
  return std::stol(m[1]);
}

}  // namespace

std::string Lab::counter(const std::string& name) {
  std::string out;
  InNamespace in(client_);
  // Listing leaves the counter as it is, so repeated reads keep adding up from the last apply.
  if (!run({"nft", "list", "counter", "inet", "qnf", name}, &out)) return {};
  return out;
}

long Lab::syn_count() {
  return read_counter(counter("syns"), "packets");
}

long Lab::bytes_from() {
  return read_counter(counter("received"), "bytes");
}

}  // namespace quor_netfault
