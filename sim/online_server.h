#ifndef QUOR_SIM_ONLINE_SERVER_H_
#define QUOR_SIM_ONLINE_SERVER_H_

// The online side of the inverter simulator: a peer for the binary online protocol on loopback.
//
//   quor_sim::OnlineServer sim;                 // listens on 127.0.0.1, ephemeral port
//   sim.update([](auto& v) { v.day_energy = 12345; });
//   sim.misbehave(0x57, {quor_sim::Fault::kSilent}, 1);   // next status request goes unanswered
//   ... connect a client to 127.0.0.1:sim.port() ...
//   sim.requests();                              // what arrived, byte for byte
//
// Protocol as served: every 8 bytes received on a connection are one request; byte 1 is the bus
// address and byte 5 the command. The answer has the fixed length of the command, carries the
// values from offset 5 on (little-endian) and a header of 0x64, address, length - 5, address,
// command; its last byte makes all bytes add up to 0 modulo 256. Unknown commands get no answer.
// The simulator does not check the request's fixed bytes or check byte.
//
// Threads: one background thread runs a poll loop from construction to destruction; the
// destructor stops and joins it and closes every socket. All public operations are thread-safe.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_socket.h"
#include "sim/unreachable_port.h"

namespace quor_sim {

enum class SerialForm {
  kText,    // 20-byte answer: the text of up to 13 characters
  kDigits,  // 12-byte answer: nine digits packed into nibbles
};

// What the simulated inverter answers. Texts are sent as they are (8-bit bytes).
struct OnlineValues {
  std::string name = "Quor 4600";  // the first 16 bytes are sent
  SerialForm serial_form = SerialForm::kText;
  std::string serial_text = "QV4600-000123";  // the first 13 bytes are sent
  // Nine characters '0' to '?', one nibble each (code minus 0x30), for SerialForm::kDigits.
  std::string serial_digits = "123456789";
  std::int8_t status = 0;
  std::uint8_t fault_flag = 0;  // any value other than 0 means a fault
  std::int16_t fault_code = 0;
  std::int32_t total_energy = 0;
  std::int32_t day_energy = 0;  // Wh
  // The eighteen momentary values as raw 16-bit numbers: voltage (0.1 V), current (0.01 A) and
  // power (1 W) of DC inputs 1 to 3, then of AC phases 1 to 3.
  std::array<std::int16_t, 18> raw{};
};

// The raw numbers for physical values in V, A and W (same order as OnlineValues::raw), rounded.
std::array<std::int16_t, 18> raw_values(const std::array<double, 18>& physical);

enum class Fault {
  kNone,
  kSilent,           // no answer at all
  kLate,             // the answer after `delay`
  kShort,            // only `length` bytes of the answer (default: one byte less)
  kLong,             // `length` bytes: the answer padded with zeros (default: one byte more)
  kSplit,            // the first half of the answer, the rest after `delay`
  kClose,            // close the connection instead of answering
  kCloseAfterReply,  // answer, then close the connection
  kReset,            // reset the connection (SO_LINGER 0) instead of answering
  kGarbled,          // right length, but header and last byte overwritten (not checked by clients)
};

struct Misbehaviour {
  Fault fault = Fault::kNone;
  std::chrono::milliseconds delay{0};
  std::size_t length = 0;
};

inline constexpr int kAnyCommand = -1;
inline constexpr int kAlways = -1;

struct ReceivedRequest {
  std::size_t connection = 0;  // number of the accepted connection, from 0
  std::array<std::uint8_t, 8> bytes{};
  std::uint8_t command() const { return bytes[5]; }
};

class OnlineServer {
 public:
  OnlineServer();
  ~OnlineServer();
  OnlineServer(const OnlineServer&) = delete;
  OnlineServer& operator=(const OnlineServer&) = delete;

  // False when the listening socket could not be set up; port() is then 0.
  bool listening() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }

  void set_values(const OnlineValues& v);
  OnlineValues values() const;
  // Changes the values in place, under the server's lock.
  void update(const std::function<void(OnlineValues&)>& change);

  // Misbehaves on the next `times` requests with this command byte (kAnyCommand: every command),
  // or on all of them (kAlways). Rules are tried in the order they were added; the first one that
  // matches and has requests left applies.
  void misbehave(int command, Misbehaviour m, int times = kAlways);
  // Forgets every misbehaviour.
  void behave();
  // Switched off, the server resets its connections and its port completes no connection until
  // it is switched on again; returns once the server's loop has done so.
  void set_switched_off(bool off);

  std::vector<ReceivedRequest> requests() const;
  void clear_requests();
  std::size_t accepted() const;
  std::size_t open_connections() const;
  // Waits (up to `timeout`) until exactly `n` connections are open; true when they are.
  bool wait_for_open_connections(std::size_t n, std::chrono::milliseconds timeout) const;
  // Wait (up to `timeout`) until at least `n` connections were accepted or requests received.
  bool wait_for_accepted(std::size_t n, std::chrono::milliseconds timeout) const;
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  using Clock = std::chrono::steady_clock;
  enum class After { kNothing, kClose, kReset };
  struct Client {
    std::size_t id = 0;
    UniqueFd fd;
    std::vector<std::uint8_t> input;
  };
  struct Pending {
    Clock::time_point due;
    std::size_t client = 0;
    std::vector<std::uint8_t> bytes;
    After after = After::kNothing;
  };

  void run();
  void accept_clients();
  void read_client(Client& c);
  void answer(Client& c, const std::array<std::uint8_t, 8>& request);
  std::vector<std::uint8_t> response(std::uint8_t adr, std::uint8_t command) const;
  Misbehaviour take_misbehaviour(std::uint8_t command);
  void send_due(Clock::time_point now);
  void drop_client(std::size_t id, After how);
  int poll_timeout_ms(Clock::time_point now) const;

  struct Rule {
    int command;
    Misbehaviour m;
    int remaining;
  };

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  OnlineValues values_;
  std::vector<Rule> rules_;
  std::vector<ReceivedRequest> requests_;
  std::vector<Client> clients_;
  std::vector<Pending> pending_;
  std::size_t accepted_ = 0;
  bool stop_ = false;
  bool want_off_ = false;
  PowerSwitch power_;  // changed by the loop alone, under mu_

  UniqueFd listener_;
  std::uint16_t port_ = 0;
  Waker waker_;
  std::thread thread_;
};

}  // namespace quor_sim

#endif  // QUOR_SIM_ONLINE_SERVER_H_
