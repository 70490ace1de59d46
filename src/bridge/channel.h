#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/platform.h"

namespace corvanta::bridge {

// A stream of messages from the shell to one page-side channel. The page keeps one fetch
// request open per channel (the bridge's internal fetch key); each fetch is answered with every
// message queued so far, in order, as soon as there is at least one, or with the end of the
// stream. Safe from any thread.
class Channel {
 public:
  // A page that stops reading loses its channel instead of growing the shell's memory.
  static constexpr std::size_t kMaxQueued = 4096;

  void send(nlohmann::json message);
  // Ends the stream; the page's reader stops after the messages already queued.
  void close();
  // Answers now if there is something to say, else keeps `reply` for the next message. A fetch
  // that arrives while another waits answers the older one with nothing.
  void fetch(platform::BridgeReply reply);
  bool closed() const;

 private:
  static std::string batch(std::deque<nlohmann::json>& queue, bool closed);

  mutable std::mutex m_mutex;
  std::deque<nlohmann::json> m_queue;
  bool m_closed = false;
  std::optional<platform::BridgeReply> m_waiting;
};

}  // namespace corvanta::bridge
