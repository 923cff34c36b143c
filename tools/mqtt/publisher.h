#ifndef QUOR_TOOLS_MQTT_PUBLISHER_H_
#define QUOR_TOOLS_MQTT_PUBLISHER_H_

// Publishes the tool's values to an MQTT broker through libmosquitto, for Home Assistant and
// other subscribers. Every message is retained with QoS 1. The publisher keeps the latest
// discovery configs, states and availabilities and sends them all again whenever it (re)connects
// and whenever Home Assistant announces itself online; between connections it only records them.
// On every connection it reads the retained discovery configs and empties those of its own (by
// their status topic) that it no longer announces: an inverter taken out of the inventory, a
// sensor left out, or all of them with discovery off.
//
// Threads: libmosquitto's network thread connects, reconnects with a growing, capped back-off and
// runs the callbacks. The publish calls only hand a message to that thread and never wait for
// the broker, so a caller's poll is never held up by it. All public operations are thread-safe.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/mqtt/messages.h"

struct mosquitto;
struct mosquitto_message;

namespace quor_tool {

struct MqttSettings {
  MqttUrl url;
  std::string password;  // empty: none is sent
  std::string plant;     // names the group device
  std::string tool_version;
  std::string prefix = kMqttDefaultPrefix;
  std::string discovery_prefix = kDefaultDiscoveryPrefix;  // empty: discovery off
  std::string client_id;
  // The inverters and the group, announced from the first connection on. A config of ours that
  // the broker keeps for anything else is removed then.
  std::vector<DeviceInfo> devices;
};

// Receives one line about the broker connection (without line end); called from any thread.
using NoteSink = std::function<void(const std::string& line)>;

// Connects refused for the user or password before the publisher gives up: retrying cannot
// help, but a broker that has just been restarted may briefly refuse everyone.
inline constexpr int kMqttAuthTries = 3;

class MqttPublisher {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Only through start().
  MqttPublisher(const MqttSettings& settings, NoteSink note, Key);
  // Sets up the client with its last will (`<prefix>/status` offline) and starts connecting in
  // the background; an unreachable broker is retried, not an error. nullptr with the reason in
  // `error` when the client itself cannot be set up.
  // `refused` runs once, on the network thread, when the broker has refused the user or
  // password kMqttAuthTries times in a row; the publisher then no longer connects.
  static std::unique_ptr<MqttPublisher> start(const MqttSettings& settings, NoteSink note,
                                              std::string& error,
                                              std::function<void()> refused = {});
  ~MqttPublisher();
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  const MqttTopics& topics() const { return topics_; }
  // The broker refused the user or password kMqttAuthTries times; nothing is published.
  bool refused() const;

  // Records the device's discovery configs and publishes them (again, if the device changed).
  void set_device(const DeviceInfo& device);
  // The attributes of an inverter's problem sensor.
  void publish_problem(const std::string& serial, const nlohmann::json& attributes);
  // The latest state of an inverter or, with kGroupSerial, of the group.
  void publish_state(const std::string& serial, const nlohmann::json& state);
  // The availability of an inverter or of the group (kGroupSerial); published when it changes.
  void publish_availability(const std::string& serial, bool online);

  // Publishes `<prefix>/status` offline and disconnects, then ends the network thread. Waits up
  // to about two seconds for a connection that is not up yet (so that a short run still
  // delivers its values) and as long again for the broker to take the offline status. Called by
  // the destructor if not before.
  void stop();

 private:
  struct MosquittoDeleter {
    void operator()(mosquitto* m) const;
  };

  // Callers hold mutex_.
  void publish_locked(const std::string& topic, const std::string& payload, int* mid = nullptr);
  void publish_everything_locked();
  bool announces_locked(const std::string& topic) const;
  void publish_retained_locked(const std::string& topic, const nlohmann::json& payload);
  // A retained config from the broker: emptied when it is ours and no longer announced.
  void clean_up_config_locked(const std::string& topic, const std::string& payload);

  static void on_connect(mosquitto* m, void* self, int rc);
  static void on_disconnect(mosquitto* m, void* self, int rc);
  static void on_publish(mosquitto* m, void* self, int mid);
  static void on_message(mosquitto* m, void* self, const mosquitto_message* message);

  MqttTopics topics_;
  std::string where_;  // host:port, for the notes
  NoteSink note_;
  std::function<void()> refused_action_;
  std::unique_ptr<mosquitto, MosquittoDeleter> client_;
  bool running_ = false;  // the network thread was started

  mutable std::mutex mutex_;
  std::condition_variable published_;
  bool connected_ = false;
  bool stopping_ = false;
  bool failure_noted_ = false;    // the running outage was already noted
  bool attempt_refused_ = false;  // the failed attempt was already noted as refused
  int auth_refusals_ = 0;         // in a row
  bool refused_ = false;          // gave up after kMqttAuthTries refusals
  int offline_mid_ = -1;          // message id of the stop's offline status
  bool offline_taken_ = false;
  // The retained configs of this connection were all read: they come before the status topic,
  // which is subscribed after them.
  bool configs_read_ = false;
  std::map<std::string, std::vector<MqttMessage>> discovery_;  // by serial; "" the tool
  std::map<std::string, std::string> retained_;                // state and availability by topic
};

}  // namespace quor_tool

#endif  // QUOR_TOOLS_MQTT_PUBLISHER_H_
