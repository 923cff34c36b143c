#ifndef QUOR_TESTS_TOOL_MQTT_TEST_SUPPORT_H_
#define QUOR_TESTS_TOOL_MQTT_TEST_SUPPORT_H_

// A real mosquitto broker for tests, run from a temporary folder on a free loopback port, and a
// subscriber that records every message it receives.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace quor_tool_test {

class Broker {
 public:
  // folder: where the config (and the password file) go. A non-empty user gets a password file
  // made with mosquitto_passwd, and anonymous clients are refused.
  Broker(std::string folder, std::string user = {}, std::string password = {});
  // Stops the broker if it runs.
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Starts mosquitto on port() of 127.0.0.1 and [::1] and waits until it accepts connections;
  // false with the reason in error() (a missing mosquitto is reported, never skipped).
  bool start();
  // SIGTERM to the broker's own process id, then waits for it.
  void stop();
  std::uint16_t port() const { return port_; }
  const std::string& error() const { return error_; }

 private:
  std::string folder_;
  std::string user_;
  std::string password_;
  std::uint16_t port_;
  pid_t pid_ = -1;
  std::string error_;
};

struct ReceivedMessage {
  std::string topic;
  std::string payload;
  bool retained = false;
};

// The payloads of one topic in the order received.
std::vector<std::string> payloads_of(const std::vector<ReceivedMessage>& messages,
                                     const std::string& topic);

// Subscribes to everything ('#') and resubscribes after every reconnect.
class Subscriber {
 public:
  Subscriber(std::uint16_t port, const std::string& user = {}, const std::string& password = {});
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Waits until the subscription stands.
  bool wait_subscribed(std::chrono::milliseconds timeout);
  // Waits until pred holds for the messages received so far (checked on every new message).
  bool wait_until(const std::function<bool(const std::vector<ReceivedMessage>&)>& pred,
                  std::chrono::milliseconds timeout);
  // Publishes with QoS 1, retained only when asked.
  void publish(const std::string& topic, const std::string& payload, bool retain = false);
  std::vector<ReceivedMessage> messages() const;
  void clear();
  // The payloads of one topic in the order received.
  std::vector<std::string> payloads(const std::string& topic) const;

 private:
  static void on_connect(mosquitto* m, void* self, int rc);
  static void on_subscribe(mosquitto* m, void* self, int mid, int count, const int* granted);
  static void on_message(mosquitto* m, void* self, const mosquitto_message* message);

  struct Deleter {
    void operator()(mosquitto* m) const;
  };
  std::unique_ptr<mosquitto, Deleter> client_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool subscribed_ = false;
  std::vector<ReceivedMessage> messages_;
};

}  // namespace quor_tool_test

#endif  // QUOR_TESTS_TOOL_MQTT_TEST_SUPPORT_H_
