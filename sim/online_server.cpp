/*
 * Plays an inverter that answers online value requests over TCP, with faults on demand. A single
 * thread polls a waker, the listener and the clients, cuts their input into 8-byte requests and
 * queues each answer in pending_ with a due time; send_due() sends it when that time has come.
 * Rules from misbehave() change, delay or suppress answers. The mutex mu_ guards the shared state
 * and the thread gives it up only around poll(), so the private methods run with it held. changed_
 * wakes the waiting methods after each round.
 */
#include "sim/online_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace quor_sim {
namespace {

constexpr std::size_t kRequestSize = 8;
constexpr std::size_t kValueOffset = 5;
constexpr std::uint8_t kResponseStart = 0x64;
constexpr std::uint8_t kGarbage = 0xEE;

constexpr std::uint8_t kName = 0x44;
constexpr std::uint8_t kSerialNumber = 0x50;
constexpr std::uint8_t kStatus = 0x57;
constexpr std::uint8_t kTotalEnergy = 0x45;
constexpr std::uint8_t kDayEnergy = 0x9D;
constexpr std::uint8_t kValueSet = 0x43;

// Offsets of the eighteen values in the 73-byte value-set answer.
constexpr std::array<std::size_t, 18> kValueOffsets = {5,  7,  9,  15, 17, 19, 25, 27, 29,
                                                       35, 37, 39, 43, 45, 47, 51, 53, 55};
// Divisors from the raw numbers to V, A, W.
constexpr std::array<double, 3> kScale = {10.0, 100.0, 1.0};

// The whole answer in bytes, including the five leading bytes and the final checksum: a name takes
// 5 + 16 + 1 = 22. Zero marks an unknown command.
std::size_t answer_size(std::uint8_t command, SerialForm form) {
  switch (command) {
    case kName:
      return 22;
    case kSerialNumber:
      return form == SerialForm::kText ? 20 : 12;
    case kStatus:
      return 15;
    case kTotalEnergy:
    case kDayEnergy:
      return 11;
    case kValueSet:
      return 73;
    default:
      return 0;
  }
}

// Low byte first: 0x1234 is stored as 0x34, 0x12. put32 builds on this, so 0x00012345 becomes 45
// 23 01 00.
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v & 0xFF);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

// Longer text is cut at max, and shorter text leaves the zeros already in the buffer. The caller
// makes sure that at + max lies inside it.
void put_text(std::vector<std::uint8_t>& b, std::size_t at, const std::string& s, std::size_t max) {
  for (std::size_t i = 0; i < s.size() && i < max; ++i) b[at + i] = static_cast<std::uint8_t>(s[i]);
}

// A missing digit counts as 0, so a short serial number is filled up at its end.
std::uint8_t nibble(const std::string& digits, std::size_t i) {
  return i < digits.size() ? static_cast<std::uint8_t>((digits[i] - '0') & 0x0F) : 0;
}

// Byte 5: digits 1 and 2; byte 6: digits 4 and 5; byte 7 (low nibble): digit 3;
// byte 8: digits 8 and 9; byte 9: digits 6 and 7.
void put_digits(std::vector<std::uint8_t>& b, const std::string& d) {
  const auto pair = [&](std::size_t hi, std::size_t lo) {
    return static_cast<std::uint8_t>((nibble(d, hi) << 4) | nibble(d, lo));
  };
  // For "123456789" the five bytes are 0x12, 0x45, 0x03, 0x89, 0x67.
  b[5] = pair(0, 1);
  b[6] = pair(3, 4);
  b[7] = nibble(d, 2);
  b[8] = pair(7, 8);
  b[9] = pair(5, 6);
}

// Without this the kernel may hold back a small piece until the one before it is acknowledged,
// which would blur the timing of split answers.
void set_no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

std::array<std::int16_t, 18> raw_values(const std::array<double, 18>& physical) {
  std::array<std::int16_t, 18> raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // The input runs in triples of voltage, current and power: 230.1 V becomes 2301, 1.5 A becomes
    // 150 and 345 W stays 345. The result must fit 16 bits signed, which limits a voltage to about
    // 3276 V and a current to about 327 A.
    raw[i] = static_cast<std::int16_t>(std::lround(physical[i] * kScale[i % 3]));
  }
  return raw;
}

OnlineServer::OnlineServer() : listener_(listen_loopback()) {
  // Without a listener no thread starts and the port is left unset; the other methods can still be
  // called.
  if (!listener_.valid()) return;
  port_ = local_port(listener_.get());
  thread_ = std::thread([this] { run(); });
}

OnlineServer::~OnlineServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  // poll() may be sleeping without a timeout, so setting stop_ alone would leave join() waiting.
  // The lock is released before this because the thread needs it to finish.
  waker_.wake();
  if (thread_.joinable()) thread_.join();
}

void OnlineServer::set_values(const OnlineValues& v) {
  std::lock_guard<std::mutex> lock(mu_);
  values_ = v;
}

OnlineValues OnlineServer::values() const {
  std::lock_guard<std::mutex> lock(mu_);
  return values_;
}

void OnlineServer::update(const std::function<void(OnlineValues&)>& change) {
  std::lock_guard<std::mutex> lock(mu_);
  // Runs with the mutex held, which makes the change atomic for the server thread. The callback
  // must not call a method of this server that locks, or it would deadlock.
  change(values_);
}

void OnlineServer::misbehave(int command, Misbehaviour m, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  // Rules are tried in the order they were added. times counts the answers a rule applies to; a
  // negative count never runs out, and 0 has no effect.
  rules_.push_back(Rule{command, m, times});
}

void OnlineServer::behave() {
  std::lock_guard<std::mutex> lock(mu_);
  rules_.clear();
}

void OnlineServer::set_switched_off(bool off) {
  std::unique_lock<std::mutex> lock(mu_);
  want_off_ = off;
  waker_.wake();
  // Returns once the server thread has applied the switch, so a caller can rely on the new state.
  // The wait releases the mutex for that thread, and the joinable() test keeps a server that never
  // started from blocking here.
  changed_.wait(lock, [&] { return power_.off() == off || stop_ || !thread_.joinable(); });
}

std::vector<ReceivedRequest> OnlineServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void OnlineServer::clear_requests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

std::size_t OnlineServer::accepted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

std::size_t OnlineServer::open_connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return clients_.size();
}

bool OnlineServer::wait_for_open_connections(std::size_t n,
                                             std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Waits for exactly n connections, as the number can fall again; the two waits below accept n or
  // more.
  return changed_.wait_for(lock, timeout, [&] { return clients_.size() == n; });
}

bool OnlineServer::wait_for_accepted(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return accepted_ >= n; });
}

bool OnlineServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void OnlineServer::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    if (want_off_ != power_.off()) {
      if (want_off_) {
        // The reset has to be set while the descriptors are still open, so it comes before
        // clear().
        for (Client& c : clients_) set_linger_reset(c.fd.get());
        clients_.clear();
        pending_.clear();
      }
      power_.apply(listener_.get(), want_off_);
      changed_.notify_all();
    }
    // Slot 0 is the waker, slot 1 the listener, and slot i from 2 on belongs to clients_[i - 2].
    std::vector<pollfd> fds;
    fds.push_back(pollfd{waker_.read_fd(), POLLIN, 0});
    // poll() skips a negative descriptor: while off, nothing is accepted.
    fds.push_back(pollfd{power_.off() ? -1 : listener_.get(), POLLIN, 0});
    for (const Client& c : clients_) fds.push_back(pollfd{c.fd.get(), POLLIN, 0});
    const int timeout = poll_timeout_ms(Clock::now());

    // Other threads can use the server while poll() sleeps. They do not add or remove clients, so
    // the slots still match clients_ after the lock is taken again.
    lock.unlock();
    const int n = ::poll(fds.data(), fds.size(), timeout);
    lock.lock();
    if (stop_) break;
    // After an interrupted poll() the revents fields are still 0, so the round goes on and just
    // sends what is due.
    if (n < 0 && errno != EINTR) break;

    if (fds[0].revents & POLLIN) waker_.drain();
    if (fds[1].revents & POLLIN) accept_clients();
    // Collects ids first, because read_client() may erase a client and shift the positions of
    // those behind it. Clients accepted just now sit at the end and do not disturb the mapping.
    std::vector<std::size_t> readable;
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) readable.push_back(clients_[i - 2].id);
    }
    for (std::size_t id : readable) {
      const auto it = std::find_if(clients_.begin(), clients_.end(),
                                   [&](const Client& c) { return c.id == id; });
      if (it != clients_.end()) read_client(*it);
    }
    send_due(Clock::now());
    changed_.notify_all();
  }
  // Emptied under the lock, so waiting callers see zero connections once the thread ends.
  clients_.clear();
  pending_.clear();
  changed_.notify_all();
}

void OnlineServer::accept_clients() {
  UniqueFd fd = accept_client(listener_.get());
  if (!fd.valid()) return;
  set_no_delay(fd.get());
  Client c;
  // The id is the zero-based number of the connection. It is not reused, so a queued answer cannot
  // reach a later client.
  c.id = accepted_++;
  c.fd = std::move(fd);
  clients_.push_back(std::move(c));
}

void OnlineServer::read_client(Client& c) {
  std::uint8_t buf[512];
  const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    // Covers both the peer's close (0) and a real error. The call destroys c, so nothing may touch
    // it afterwards.
    drop_client(c.id, After::kNothing);
    return;
  }
  c.input.insert(c.input.end(), buf, buf + n);
  std::size_t used = 0;
  // TCP keeps no message borders: 20 bytes give two requests, and the last 4 wait in input for the
  // next read.
  while (c.input.size() - used >= kRequestSize) {
    std::array<std::uint8_t, kRequestSize> request{};
    std::copy_n(c.input.begin() + static_cast<std::ptrdiff_t>(used), kRequestSize, request.begin());
    used += kRequestSize;
    // Recorded before answering, so unknown commands and requests left unanswered are logged too.
    requests_.push_back(ReceivedRequest{c.id, request});
    answer(c, request);
  }
  c.input.erase(c.input.begin(), c.input.begin() + static_cast<std::ptrdiff_t>(used));
}

std::vector<std::uint8_t> OnlineServer::response(std::uint8_t adr, std::uint8_t command) const {
  const OnlineValues& v = values_;
  const std::size_t size = answer_size(command, v.serial_form);
  if (size == 0) return {};
  std::vector<std::uint8_t> b(size, 0);
  b[0] = kResponseStart;
  b[1] = adr;
  // Counts the bytes after the five leading ones, checksum included: 73 - 5 = 68 for the value
  // set.
  b[2] = static_cast<std::uint8_t>(size - kValueOffset);
  b[3] = adr;
  b[4] = command;
  switch (command) {
    case kName:
      put_text(b, kValueOffset, v.name, 16);
      break;
    case kSerialNumber:
      if (v.serial_form == SerialForm::kText) {
        put_text(b, kValueOffset, v.serial_text, 13);
      } else {
        put_digits(b, v.serial_digits);
      }
      break;
    case kStatus:
      b[5] = static_cast<std::uint8_t>(v.status);
      b[6] = v.fault_flag;
      put16(b, 7, static_cast<std::uint16_t>(v.fault_code));
      break;
    case kTotalEnergy:
      put32(b, kValueOffset, static_cast<std::uint32_t>(v.total_energy));
      break;
    case kDayEnergy:
      put32(b, kValueOffset, static_cast<std::uint32_t>(v.day_energy));
      break;
    case kValueSet:
      for (std::size_t i = 0; i < kValueOffsets.size(); ++i) {
        put16(b, kValueOffsets[i], static_cast<std::uint16_t>(v.raw[i]));
      }
      break;
  }
  unsigned sum = 0;
  for (std::size_t i = 0; i + 1 < size; ++i) sum += b[i];
  // Makes the sum of the whole answer 0 modulo 256: a sum of 0x1F3 gives 0x0D, and a low byte of 0
  // gives 0x100, which the cast turns into 0.
  b[size - 1] = static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
  return b;
}

Misbehaviour OnlineServer::take_misbehaviour(std::uint8_t command) {
  for (Rule& r : rules_) {
    if (r.remaining == 0) continue;
    if (r.command != kAnyCommand && r.command != command) continue;
    // Only positive counts are used up; a rule that reaches 0 stays in the list and is skipped
    // from then on.
    if (r.remaining > 0) --r.remaining;
    return r.m;
  }
  return {};
}

void OnlineServer::answer(Client& c, const std::array<std::uint8_t, 8>& request) {
  std::vector<std::uint8_t> bytes = response(request[1], request[5]);
  // Returns before take_misbehaviour(), so an unknown command does not use up a rule.
  if (bytes.empty()) return;  // unknown command
  const Misbehaviour m = take_misbehaviour(request[5]);
  const Clock::time_point now = Clock::now();
  const std::size_t size = bytes.size();
  switch (m.fault) {
    case Fault::kNone:
      pending_.push_back(Pending{now, c.id, std::move(bytes)});
      break;
    case Fault::kSilent:
      break;
    case Fault::kLate:
      pending_.push_back(Pending{now + m.delay, c.id, std::move(bytes)});
      break;
    case Fault::kShort:
      // With no length given, just the checksum byte is lost. The minimum keeps a length above the
      // real size from growing the answer.
      bytes.resize(m.length != 0 ? std::min(m.length, size) : size - 1);
      pending_.push_back(Pending{now, c.id, std::move(bytes)});
      break;
    case Fault::kLong:
      bytes.resize(m.length != 0 ? std::max(m.length, size) : size + 1, 0);
      pending_.push_back(Pending{now, c.id, std::move(bytes)});
      break;
    case Fault::kSplit: {
      // The rest is copied out before the resize cuts it off: a 15-byte answer goes out as 7 bytes
      // now and 8 after the delay.
      std::vector<std::uint8_t> rest(bytes.begin() + static_cast<std::ptrdiff_t>(size / 2),
                                     bytes.end());
      bytes.resize(size / 2);
      pending_.push_back(Pending{now, c.id, std::move(bytes)});
      pending_.push_back(Pending{now + m.delay, c.id, std::move(rest)});
      break;
    }
    case Fault::kClose:
      pending_.push_back(Pending{now, c.id, {}, After::kClose});
      break;
    case Fault::kCloseAfterReply:
      pending_.push_back(Pending{now, c.id, std::move(bytes), After::kClose});
      break;
    case Fault::kReset:
      pending_.push_back(Pending{now, c.id, {}, After::kReset});
      break;
    case Fault::kGarbled:
      // Overwrites the five leading bytes and inverts the checksum, while the length and the value
      // bytes stay as they were.
      std::fill_n(bytes.begin(), kValueOffset, kGarbage);
      bytes[size - 1] = static_cast<std::uint8_t>(bytes[size - 1] ^ 0xFF);
      pending_.push_back(Pending{now, c.id, std::move(bytes)});
      break;
  }
}

void OnlineServer::send_due(Clock::time_point now) {
  for (;;) {
    // Takes the first due entry in queue order, so the halves of a split answer keep their order
    // even with no delay.
    const auto it = std::find_if(pending_.begin(), pending_.end(),
                                 [&](const Pending& p) { return p.due <= now; });
    if (it == pending_.end()) return;
    Pending p = std::move(*it);
    // Removed before sending, because drop_client() also erases from pending_ and would invalidate
    // the iterator.
    pending_.erase(it);
    const auto client = std::find_if(clients_.begin(), clients_.end(),
                                     [&](const Client& c) { return c.id == p.client; });
    if (client == clients_.end()) continue;
    if (!p.bytes.empty() && !send_all(client->fd.get(), p.bytes.data(), p.bytes.size())) {
      drop_client(p.client, After::kNothing);
      continue;
    }
    if (p.after != After::kNothing) drop_client(p.client, p.after);
  }
}

void OnlineServer::drop_client(std::size_t id, After how) {
  const auto it =
      std::find_if(clients_.begin(), clients_.end(), [&](const Client& c) { return c.id == id; });
  if (it == clients_.end()) return;
  if (how == After::kReset) set_linger_reset(it->fd.get());
  clients_.erase(it);
  // Answers still queued for the client go with it.
  std::erase_if(pending_, [&](const Pending& p) { return p.client == id; });
}

int OnlineServer::poll_timeout_ms(Clock::time_point now) const {
  if (pending_.empty()) return -1;
  Clock::time_point first = pending_.front().due;
  for (const Pending& p : pending_) first = std::min(first, p.due);
  if (first <= now) return 0;
  // Rounds up: 0.4 ms becomes 1 ms. Rounding down to 0 would make the loop spin until the entry is
  // due.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(first - now).count();
  return static_cast<int>(ms);
}

}  // namespace quor_sim
