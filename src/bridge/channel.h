#pragma once

#include <cstddef>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/thread_safety.h"
#include "platform/platform.h"

namespace corvanta::bridge {

// A stream of messages from the shell to one page-side channel. The page keeps one fetch
// request open per channel (the bridge's internal fetch key); each fetch is answered with every
// message queued so far, in order, as soon as there is at least one, or with the end of the
// stream. Safe from any thread.
class Channel {
 public:
  // How a message may be treated when the page reads slower than the shell writes.
  enum class Delivery {
    // Dropped once kMaxQueued messages wait unread: a page that stops reading does not grow
    // the shell's memory.
    Ordinary,
    // {"data": {"chunkLength": n}, ...}: added into the progress message still waiting at the
    // end of the queue, so a slow reader gets the same total in fewer messages.
    Progress,
    // Always delivered (the end of a download, its outcome): there are only a few per stream.
    Final,
  };
  static constexpr std::size_t kMaxQueued = 4096;

  void send(nlohmann::json message, Delivery delivery = Delivery::Ordinary);
  // Ends the stream; the page's reader stops after the messages already queued.
  void close();
  // Answers now if there is something to say, else keeps `reply` for the next message. A fetch
  // that arrives while another waits answers the older one with nothing.
  void fetch(platform::BridgeReply reply);
  bool closed() const;

 private:
  static std::string batch(std::deque<nlohmann::json>& queue, bool closed);

  mutable Mutex m_mutex;
  std::deque<nlohmann::json> m_queue GUARDED_BY(m_mutex);
  // The last queued message is a progress message the page has not read yet.
  bool m_tail_is_progress GUARDED_BY(m_mutex) = false;
  bool m_closed GUARDED_BY(m_mutex) = false;
  std::optional<platform::BridgeReply> m_waiting GUARDED_BY(m_mutex);
};

}  // namespace corvanta::bridge
