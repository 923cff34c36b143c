/*
 * Keeps a broker supplied with the newest retained messages through a libmosquitto client whose
 * callbacks run on its network thread. Callers record configs and values in discovery_ and
 * retained_; publish_locked() sends them at once when connected, otherwise on_connect sends the
 * whole record. After that on_connect subscribes to the retained configs and the status topic, and
 * on_message empties outdated configs until the status shows that all were read. mutex_ guards the
 * state shared by both sides, and published_ wakes stop(), which waits for the callbacks'
 * progress. start() has to set up the client fully before the network thread runs.
 */
#include "tools/mqtt/publisher.h"

#include <mosquitto.h>

#include <chrono>
#include <cstring>

namespace quor_tool {
namespace {

constexpr int kQos = 1;
constexpr bool kRetain = true;
constexpr int kKeepAliveSeconds = 30;
// Reconnect after 1 s, then longer after every failed attempt, never more than 30 s apart.
constexpr unsigned kReconnectDelayMin = 1;
constexpr unsigned kReconnectDelayMax = 30;
// Bounds each of the three waits in stop() separately: without a connection only the first counts,
// about 2 s, while one that comes up late can stretch the stop to about 6 s.
constexpr auto kStopWait = std::chrono::seconds(2);

// mosquitto_lib_init and mosquitto_lib_cleanup, once for the process.
class MosquittoLibrary {
 public:
  MosquittoLibrary() { mosquitto_lib_init(); }
  ~MosquittoLibrary() { mosquitto_lib_cleanup(); }
  MosquittoLibrary(const MosquittoLibrary&) = delete;
  MosquittoLibrary& operator=(const MosquittoLibrary&) = delete;
};

// The static is built on the first call, once even if threads race for it, and cleaned up at
// process exit.
void use_library() {
  static MosquittoLibrary library;
}

}  // namespace

void MqttPublisher::MosquittoDeleter::operator()(mosquitto* m) const {
  mosquitto_destroy(m);
}

MqttPublisher::MqttPublisher(const MqttSettings& settings, NoteSink note, Key)
    : topics_(settings.prefix, settings.discovery_prefix, {settings.plant, settings.tool_version}),
      where_(mqtt_host_port(settings.url)),
      note_(std::move(note)) {
  // The tool's own configs sit under the empty key, which keeps them apart from the devices'
  // serials. No lock is needed, as no network thread exists yet.
  discovery_[""] = topics_.tool_discovery();
  for (const DeviceInfo& d : settings.devices) discovery_[d.serial] = topics_.discovery(d);
}

std::unique_ptr<MqttPublisher> MqttPublisher::start(const MqttSettings& settings, NoteSink note,
                                                    std::string& error,
                                                    std::function<void()> refused) {
  use_library();
  auto p = std::make_unique<MqttPublisher>(settings, std::move(note), Key{});
  p->refused_action_ = std::move(refused);
  // The raw pointer comes back as `self` in every callback; it stays valid when the unique_ptr is
  // handed to the caller, since only the owner moves. `true` asks for a clean session, so the
  // broker keeps no subscriptions and on_connect makes them anew.
  p->client_.reset(mosquitto_new(settings.client_id.c_str(), true, p.get()));
  mosquitto* m = p->client_.get();
  if (m == nullptr) {
    error = std::string("cannot create an MQTT client: ") + std::strerror(errno);
    return nullptr;
  }
  const std::string status = p->topics_.status();
  // The will has to be set before connecting. The broker publishes it when the connection breaks
  // without a proper disconnect, so a crash also turns the status to offline.
  int rc = mosquitto_will_set(m, status.c_str(), static_cast<int>(std::strlen(kPayloadOffline)),
                              kPayloadOffline, kQos, kRetain);
  // Each step runs only if the one before succeeded, so rc below is the first failure's.
  if (rc == MOSQ_ERR_SUCCESS && !settings.url.user.empty()) {
    rc = mosquitto_username_pw_set(m, settings.url.user.c_str(),
                                   settings.password.empty() ? nullptr : settings.password.c_str());
  }
  if (rc == MOSQ_ERR_SUCCESS) {
    rc = mosquitto_reconnect_delay_set(m, kReconnectDelayMin, kReconnectDelayMax, true);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    error = std::string("cannot set up the MQTT client: ") + mosquitto_strerror(rc);
    return nullptr;
  }
  // The callbacks are set before the network thread starts, so that no connection event goes by
  // unheard.
  mosquitto_connect_callback_set(m, &MqttPublisher::on_connect);
  mosquitto_disconnect_callback_set(m, &MqttPublisher::on_disconnect);
  mosquitto_publish_callback_set(m, &MqttPublisher::on_publish);
  mosquitto_message_callback_set(m, &MqttPublisher::on_message);

  // The network thread runs before the first connect: a connect that fails at once is then
  // retried by it like any later one.
  rc = mosquitto_loop_start(m);
  if (rc != MOSQ_ERR_SUCCESS) {
    error = std::string("cannot start the MQTT client: ") + mosquitto_strerror(rc);
    return nullptr;
  }
  // Set only once the thread runs: on the error returns above, the destructor's stop() returns at
  // once and client_ is merely destroyed.
  p->running_ = true;
  p->note_("mqtt: connecting to the broker at " + p->where_);
  rc = mosquitto_connect_async(m, settings.url.host.c_str(), settings.url.port, kKeepAliveSeconds);
  if (rc != MOSQ_ERR_SUCCESS) {
    p->note_("mqtt: cannot reach the broker at " + p->where_ + " (" +
             (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc)) +
             "); retrying");
  }
  return p;
}

MqttPublisher::~MqttPublisher() {
  // The network thread must have ended before the members go, because its callbacks use them.
  stop();
}

bool MqttPublisher::refused() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return refused_;
}

void MqttPublisher::set_device(const DeviceInfo& device) {
  // Built outside the lock, as topics_ does not change after construction.
  std::vector<MqttMessage> configs = topics_.discovery(device);
  std::lock_guard<std::mutex> lock(mutex_);
  auto& known = discovery_[device.serial];
  // Configs match only with equal count, topics and payloads in the same order; then nothing is
  // sent.
  bool same = known.size() == configs.size();
  for (std::size_t i = 0; same && i < configs.size(); ++i) {
    same = known[i].topic == configs[i].topic && known[i].payload == configs[i].payload;
  }
  if (same) return;
  known = std::move(configs);
  for (const MqttMessage& c : known) publish_locked(c.topic, c.payload);
}

void MqttPublisher::publish_state(const std::string& serial, const nlohmann::json& state) {
  std::lock_guard<std::mutex> lock(mutex_);
  publish_retained_locked(topics_.state(serial), state);
}

void MqttPublisher::publish_problem(const std::string& serial, const nlohmann::json& attributes) {
  std::lock_guard<std::mutex> lock(mutex_);
  publish_retained_locked(topics_.problem(serial), attributes);
}

void MqttPublisher::publish_retained_locked(const std::string& topic,
                                            const nlohmann::json& payload) {
  // Unlike an availability, a state is sent even when its text has not changed. Sending and
  // recording share one lock, so a reconnect cannot fall between them and resend the older text.
  std::string text = payload.dump();
  publish_locked(topic, text);
  retained_[topic] = std::move(text);
}

void MqttPublisher::publish_availability(const std::string& serial, bool online) {
  std::string topic = topics_.availability(serial);
  std::string payload = online ? kPayloadOnline : kPayloadOffline;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = retained_.find(topic);
  // The first call for a serial finds no entry and so goes through, even for offline.
  if (it != retained_.end() && it->second == payload) return;
  retained_[topic] = payload;
  publish_locked(topic, payload);
}

void MqttPublisher::stop() {
  // A second call, such as the destructor's after an explicit stop(), does nothing.
  if (!running_) return;
  running_ = false;
  mosquitto* m = client_.get();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // A short run may end before the first connection stands; what it recorded still goes out.
    published_.wait_for(lock, kStopWait, [this] { return connected_ || refused_; });
    // Configs to remove are emptied as they are read; a short run still takes them all.
    published_.wait_for(lock, kStopWait, [this] { return configs_read_ || !connected_; });
    // Set under the lock, so that an on_connect arriving late returns before it publishes online
    // after the stop.
    stopping_ = true;
    if (connected_) {
      // The message id is stored while mutex_ is held, and on_publish needs that mutex to compare
      // it, so even a very quick acknowledgement is recognised.
      publish_locked(topics_.status(), kPayloadOffline, &offline_mid_);
      published_.wait_for(lock, kStopWait, [this] { return offline_taken_ || !connected_; });
    }
  }
  // Done without mutex_: mosquitto_loop_stop waits for the network thread, which may itself need
  // the mutex in on_disconnect. Unforced, it relies on the disconnect before it to end that
  // thread.
  mosquitto_disconnect(m);
  mosquitto_loop_stop(m, false);
}

void MqttPublisher::publish_locked(const std::string& topic, const std::string& payload, int* mid) {
  // While disconnected the message waits in discovery_ or retained_ for the next connection.
  if (!connected_) return;
  mosquitto_publish(client_.get(), mid, topic.c_str(), static_cast<int>(payload.size()),
                    payload.data(), kQos, kRetain);
}

void MqttPublisher::publish_everything_locked() {
  // Only the latest payload per topic is kept, so values replaced during an outage are never sent.
  for (const auto& [serial, configs] : discovery_) {
    for (const MqttMessage& c : configs) publish_locked(c.topic, c.payload);
  }
  for (const auto& [topic, payload] : retained_) publish_locked(topic, payload);
}

void MqttPublisher::on_connect(mosquitto* m, void* self, int rc) {
  auto* p = static_cast<MqttPublisher*>(self);
  if (rc != 0) {
    // MQTT 3.1.1: 4 bad user name or password, 5 not authorised.
    const bool auth = rc == 4 || rc == 5;
    bool give_up = false;
    {
      std::lock_guard<std::mutex> lock(p->mutex_);
      p->attempt_refused_ = true;
      // Only refusals in a row count: the codes 4, 5, 3, 4 give 1, 2, 0, 1 and retrying goes on,
      // while 4, 4, 5 reaches 3 and gives up.
      p->auth_refusals_ = auth ? p->auth_refusals_ + 1 : 0;
      // Testing refused_ keeps the final note and refused_action_ to a single run.
      give_up = p->auth_refusals_ >= kMqttAuthTries && !p->refused_;
      p->refused_ = p->refused_ || give_up;
    }
    if (give_up) {
      // Disconnecting from the callback ends the network thread's reconnects.
      mosquitto_disconnect(m);
      // Wakes a stop() that still waits for the first connection. From here on mutex_ is free, so
      // the note and the action may call refused(), which locks it.
      p->published_.notify_all();
      p->note_("mqtt: the broker at " + p->where_ + " refused the user or password " +
               std::to_string(kMqttAuthTries) + " times; giving up");
      if (p->refused_action_) p->refused_action_();
    } else if (auth) {
      p->note_("mqtt: the broker at " + p->where_ + " refused the user or password (" +
               mosquitto_connack_string(rc) + "); retrying");
    } else {
      p->note_("mqtt: the broker at " + p->where_ +
               " refused the connection: " + mosquitto_connack_string(rc) + "; retrying");
    }
    return;
  }
  {
    std::lock_guard<std::mutex> lock(p->mutex_);
    if (p->stopping_) return;
    // Has to be set before the publishing below, since publish_locked() drops out while it is
    // false.
    p->connected_ = true;
    p->failure_noted_ = false;
    p->attempt_refused_ = false;
    p->auth_refusals_ = 0;
    p->configs_read_ = false;
    // Published before the status subscription at the end, so that the broker has a retained
    // status to send back as the end mark.
    p->publish_locked(p->topics_.status(), kPayloadOnline);
    if (p->topics_.discovery_enabled()) {
      mosquitto_subscribe(m, nullptr, p->topics_.discovery_status().c_str(), kQos);
    }
    p->publish_everything_locked();
    // The broker sends the retained messages of each subscription in order: once our own status
    // arrives, every retained config has been read.
    mosquitto_subscribe(m, nullptr, p->topics_.cleanup_filter().c_str(), kQos);
    mosquitto_subscribe(m, nullptr, p->topics_.status().c_str(), kQos);
  }
  p->published_.notify_all();
  p->note_("mqtt: connected to the broker at " + p->where_);
}

void MqttPublisher::on_disconnect(mosquitto*, void* self, int rc) {
  auto* p = static_cast<MqttPublisher*>(self);
  bool was_connected = false;
  bool first_failure = false;
  bool stopping = false;
  bool noted = false;
  {
    std::lock_guard<std::mutex> lock(p->mutex_);
    // The refusal that ended this attempt was noted by on_connect.
    noted = p->attempt_refused_ || p->refused_;
    p->attempt_refused_ = false;
    was_connected = p->connected_;
    p->connected_ = false;
    // A failed attempt also ends here; one note per outage is enough.
    first_failure = !was_connected && !p->failure_noted_;
    // Three failed attempts in a row make first_failure true, false, false; the next successful
    // connection clears the flag.
    p->failure_noted_ = p->failure_noted_ || !was_connected;
    stopping = p->stopping_;
  }
  // Ends the waits in stop() that give up once the connection is gone.
  p->published_.notify_all();
  if ((stopping && rc == 0) || noted) return;  // our own disconnect, or a refusal noted
  if (was_connected) {
    p->note_("mqtt: lost the broker at " + p->where_ + (stopping ? "" : "; reconnecting"));
  } else if (first_failure && !stopping) {
    p->note_("mqtt: cannot reach the broker at " + p->where_ + "; retrying");
  }
}

void MqttPublisher::on_publish(mosquitto*, void* self, int mid) {
  auto* p = static_cast<MqttPublisher*>(self);
  {
    std::lock_guard<std::mutex> lock(p->mutex_);
    // Acknowledgements of all messages arrive here, but only the offline status is awaited; until
    // stop() sends it, offline_mid_ is -1, which matches no message id.
    if (mid != p->offline_mid_) return;
    p->offline_taken_ = true;
  }
  p->published_.notify_all();
}

bool MqttPublisher::announces_locked(const std::string& topic) const {
  for (const auto& [serial, configs] : discovery_) {
    for (const MqttMessage& c : configs) {
      if (c.topic == topic) return true;
    }
  }
  return false;
}

void MqttPublisher::clean_up_config_locked(const std::string& topic, const std::string& payload) {
  // The subscription stays active, so the emptied config comes back here with an empty payload;
  // the first test stops that echo from being answered again.
  if (payload.empty() || announces_locked(topic) || !topics_.owns_config(payload)) return;
  // Not kept in retained_: once empty, the config is gone for good.
  publish_locked(topic, "");
}

void MqttPublisher::on_message(mosquitto*, void* self, const mosquitto_message* message) {
  auto* p = static_cast<MqttPublisher*>(self);
  if (message->topic == nullptr) return;
  const std::string topic = message->topic;
  std::string payload;
  if (message->payload != nullptr && message->payloadlen > 0) {
    payload.assign(static_cast<const char*>(message->payload),
                   static_cast<std::size_t>(message->payloadlen));
  }
  if (topic == p->topics_.status()) {
    {
      std::lock_guard<std::mutex> lock(p->mutex_);
      // The payload does not matter: the arrival alone tells that the configs subscribed to
      // earlier have come through.
      p->configs_read_ = true;
    }
    p->published_.notify_all();
    return;
  }
  // Taken only now, because the status branch locks the same non-recursive mutex itself.
  std::lock_guard<std::mutex> lock(p->mutex_);
  if (p->topics_.is_config_topic(topic)) {
    p->clean_up_config_locked(topic, payload);
  } else if (p->topics_.discovery_enabled() && topic == p->topics_.discovery_status() &&
             payload == kPayloadOnline) {
    // Home Assistant started again and has forgotten what it was told.
    p->publish_everything_locked();
  }
}

}  // namespace quor_tool
