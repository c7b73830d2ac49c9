// A small MQTT 3.1.1 broker in the test's own process, for orders of
// delivery that MQTT allows and the real brokers of the tests do not
// show: the retained messages of a subscription are held back until the
// client's next PUBLISH has been handed on, so that a token the client
// publishes after subscribing reaches it before them.
//
// Enough of the protocol for the bridge: CONNECT (with a will; a
// protocol level other than 3.1.1's refused with return code 1, or, as
// set, the connection closed unanswered, or every CONNECT met with bytes
// given, of any version),
// SUBSCRIBE, UNSUBSCRIBE, PUBLISH at QoS 0 and 1 (delivered at QoS 0),
// PINGREQ, DISCONNECT. Runs on a thread of its own, in the private
// network of the test, on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace xapmqtttest {

// Whether an MQTT topic filter (with + and #) matches a topic.
inline bool filterMatches(std::string_view filter, std::string_view topic) {
  for (;;) {
    const size_t f = filter.find('/'), t = topic.find('/');
    const std::string_view fl = filter.substr(0, f), tl = topic.substr(0, t);
    if (fl == "#") return true;
    if (fl != "+" && fl != tl) return false;
    if (f == std::string_view::npos || t == std::string_view::npos)
      return f == t || (t == std::string_view::npos && filter.substr(f + 1) == "#");
    filter.remove_prefix(f + 1);
    topic.remove_prefix(t + 1);
  }
}

class ScriptedBroker {
 public:
  ~ScriptedBroker() { stop(); }

  bool start(uint16_t port = 1883) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener_ < 0 ||
        bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener_, 8) != 0)
      return false;
    thread_ = std::thread([this] { run(); });
    return true;
  }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto &client : clients_) close(client->fd);
    clients_.clear();
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
  }

  // What the broker retains under a filter now, topic to payload.
  std::map<std::string, std::string> retained(const std::string &filter) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, std::string> found;
    for (const auto &[topic, payload] : retained_)
      if (filterMatches(filter, topic)) found[topic] = payload;
    return found;
  }

  // Waits (bounded) until topic is retained with payload.
  bool waitRetained(const std::string &topic, const std::string &payload, int timeoutMs) {
    for (int waited = 0; waited <= timeoutMs; waited += 100) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = retained_.find(topic);
        if (found != retained_.end() && found->second == payload) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Retained messages delivered after a token, as this broker holds them.
  unsigned long heldBack() const { return heldBack_; }

  // How a CONNECT is met that this broker does not take.
  enum class Unspoken {
    Refused,   // a level other than 3.1.1's: return code 1
    Closed,    // such a level: the connection closed, unanswered
    ClosedAll  // every CONNECT: the connection closed, unanswered
  };
  void meet(Unspoken how) { unspoken_ = how; }

  // Every CONNECT met with these bytes (a CONNACK, a DISCONNECT after
  // it), and what the client sends after them ignored until it closes.
  void answer(std::string bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(bytes);
  }
  // A CONNACK of MQTT 3.1.1 with a return code; of MQTT 5 with a reason
  // code and, when given, a reason string; an MQTT 5 DISCONNECT likewise.
  static std::string connack311(uint8_t code) {
    return packet(0x20, std::string{'\0', static_cast<char>(code)});
  }
  static std::string connack5(uint8_t code, std::string_view reason = {}) {
    return packet(0x20, std::string(1, '\0') + reasoned(code, reason));
  }
  static std::string disconnect5(uint8_t code, std::string_view reason = {}) {
    return packet(0xE0, reasoned(code, reason));
  }

  // The protocol level of each CONNECT, in order (4: MQTT 3.1.1, 5: MQTT 5).
  std::vector<int> levels() {
    std::lock_guard<std::mutex> lock(mutex_);
    return levels_;
  }

 private:
  struct Client {
    int fd = -1;
    std::string in;
    std::vector<std::string> filters;
    std::vector<std::string> held;  // packets waiting for the next PUBLISH
    std::string willTopic, willPayload;
    bool will = false, willRetain = false;
    bool answered = false;  // met with answer_: the rest is ignored
  };

  // A reason code and the properties after it: the reason string alone.
  static std::string reasoned(uint8_t code, std::string_view reason) {
    const std::string properties = reason.empty() ? "" : "\x1F" + text(reason);
    return std::string(1, static_cast<char>(code)) + lengthBytes(properties.size()) +
           properties;
  }

  static std::string lengthBytes(size_t length) {
    std::string out;
    do {
      uint8_t byte = length % 128;
      length /= 128;
      if (length > 0) byte |= 0x80;
      out += static_cast<char>(byte);
    } while (length > 0);
    return out;
  }
  static std::string packet(uint8_t first, const std::string &body) {
    return std::string(1, static_cast<char>(first)) + lengthBytes(body.size()) + body;
  }
  static std::string text(std::string_view s) {
    return std::string{static_cast<char>(s.size() >> 8),
                       static_cast<char>(s.size() & 0xFF)} +
           std::string(s);
  }
  static std::string publishPacket(const std::string &topic, const std::string &payload,
                                   bool retain) {
    return packet(0x30 | (retain ? 1 : 0), text(topic) + payload);
  }
  static void send(Client &client, const std::string &bytes) {
    size_t sent = 0;
    for (int tries = 0; sent < bytes.size() && tries < 1000; ++tries) {
      const ssize_t n =
          ::send(client.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  // Stores and hands on a message; caller holds mutex_.
  void route(const std::string &topic, const std::string &payload, bool retain) {
    if (retain) {
      if (payload.empty())
        retained_.erase(topic);
      else
        retained_[topic] = payload;
    }
    for (auto &client : clients_)
      for (const std::string &filter : client->filters)
        if (filterMatches(filter, topic)) {
          send(*client, publishPacket(topic, payload, false));
          break;
        }
  }

  // One whole packet of client; false ends the connection (will or not).
  bool handle(Client &client, uint8_t first, std::string_view body, bool *clean) {
    auto u16 = [&](size_t at) {
      return at + 1 < body.size()
                 ? static_cast<size_t>(static_cast<uint8_t>(body[at]) << 8 |
                                       static_cast<uint8_t>(body[at + 1]))
                 : 0;
    };
    auto str = [&](size_t &at) {
      const size_t n = u16(at);
      const std::string s(body.substr(std::min(at + 2, body.size()), n));
      at += 2 + n;
      return s;
    };
    std::lock_guard<std::mutex> lock(mutex_);
    if (client.answered) return true;
    switch (first >> 4) {
      case 1: {  // CONNECT
        size_t at = 0;
        str(at);  // "MQTT"
        const uint8_t level = at < body.size() ? static_cast<uint8_t>(body[at]) : 0;
        levels_.push_back(level);
        if (!answer_.empty()) {
          send(client, answer_);
          client.answered = true;
          return true;
        }
        if (level != 4 || unspoken_ == Unspoken::ClosedAll) {
          if (unspoken_ == Unspoken::Refused)
            send(client, packet(0x20, std::string("\0\1", 2)));
          *clean = true;
          return false;
        }
        const uint8_t flags =
            at + 1 < body.size() ? static_cast<uint8_t>(body[at + 1]) : 0;
        at += 4;  // level, flags, keep-alive
        str(at);  // client id
        if (flags & 0x04) {
          client.will = true;
          client.willRetain = (flags & 0x20) != 0;
          client.willTopic = str(at);
          client.willPayload = str(at);
        }
        send(client, packet(0x20, std::string("\0\0", 2)));
        return true;
      }
      case 3: {  // PUBLISH
        const int qos = (first >> 1) & 3;
        size_t at = 0;
        const std::string topic = str(at);
        const size_t id = qos > 0 ? u16(at) : 0;
        if (qos > 0) at += 2;
        route(topic, std::string(body.substr(std::min(at, body.size()))), first & 1);
        if (qos > 0)
          send(client, packet(0x40, std::string{static_cast<char>(id >> 8),
                                                static_cast<char>(id & 0xFF)}));
        for (const std::string &held : client.held) send(client, held);
        heldBack_ += client.held.size();
        client.held.clear();
        return true;
      }
      case 8: {  // SUBSCRIBE
        size_t at = 2;
        std::string granted;
        while (at < body.size()) {
          const std::string filter = str(at);
          const int qos = at < body.size() ? body[at] & 3 : 0;
          ++at;
          granted += static_cast<char>(qos > 1 ? 1 : qos);
          client.filters.push_back(filter);
          for (const auto &[topic, payload] : retained_)
            if (filterMatches(filter, topic))
              client.held.push_back(publishPacket(topic, payload, true));
        }
        send(client, packet(0x90, std::string(body.substr(0, 2)) + granted));
        return true;
      }
      case 10: {  // UNSUBSCRIBE
        size_t at = 2;
        while (at < body.size()) {
          const std::string filter = str(at);
          std::erase(client.filters, filter);
        }
        send(client, packet(0xB0, std::string(body.substr(0, 2))));
        return true;
      }
      case 12:  // PINGREQ
        send(client, packet(0xD0, ""));
        return true;
      case 14:  // DISCONNECT
        *clean = true;
        return false;
      default:  // PUBACK and the rest: nothing to do
        return true;
    }
  }

  // Reads what client sent; false when its connection is to end.
  bool readFrom(Client &client, bool *clean) {
    char buffer[8192];
    const ssize_t n = recv(client.fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    client.in.append(buffer, static_cast<size_t>(n));
    for (;;) {
      if (client.in.size() < 2) return true;
      size_t length = 0, at = 1;
      bool whole = false;
      for (int shift = 0; at < client.in.size() && at <= 4 && !whole; shift += 7) {
        const uint8_t byte = static_cast<uint8_t>(client.in[at++]);
        length |= static_cast<size_t>(byte & 0x7F) << shift;
        whole = (byte & 0x80) == 0;
      }
      if (!whole) return at <= 4;  // more to come, or no length at all
      if (client.in.size() < at + length) return true;
      const uint8_t first = static_cast<uint8_t>(client.in[0]);
      const std::string body = client.in.substr(at, length);
      client.in.erase(0, at + length);
      if (!handle(client, first, body, clean)) return false;
    }
  }

  void run() {
    // 100 ms a pass, ten minutes at most.
    for (int pass = 0; pass < 6000 && !stopping_; ++pass) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const auto &client : clients_) fds.push_back({client->fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 100) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          auto client = std::make_unique<Client>();
          client->fd = fd;
          std::lock_guard<std::mutex> lock(mutex_);
          clients_.push_back(std::move(client));
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Client *client = nullptr;
        for (const auto &c : clients_)
          if (c->fd == fds[i].fd) client = c.get();
        bool clean = false;
        if (client == nullptr || readFrom(*client, &clean)) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        close(client->fd);
        const Client gone = *client;
        std::erase_if(clients_, [&](const auto &c) { return c.get() == client; });
        if (!clean && gone.will) route(gone.willTopic, gone.willPayload, gone.willRetain);
      }
    }
  }

  int listener_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::map<std::string, std::string> retained_;
  std::atomic<unsigned long> heldBack_{0};
  std::vector<int> levels_;
  std::string answer_;
  std::atomic<Unspoken> unspoken_{Unspoken::Refused};
};

}  // namespace xapmqtttest
