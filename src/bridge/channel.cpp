#include "bridge/channel.h"

#include <utility>

namespace corvanta::bridge {

std::string Channel::batch(std::deque<nlohmann::json>& queue, bool closed) {
  nlohmann::json messages = nlohmann::json::array();
  for (auto& message : queue) messages.push_back(std::move(message));
  queue.clear();
  return nlohmann::json{{"messages", std::move(messages)}, {"closed", closed}}.dump();
}

void Channel::send(nlohmann::json message) {
  std::optional<platform::BridgeReply> waiting;
  std::string answer;
  {
    std::lock_guard lock(m_mutex);
    if (m_closed) return;
    m_queue.push_back(std::move(message));
    if (m_waiting) {
      waiting = std::exchange(m_waiting, std::nullopt);
      answer = batch(m_queue, false);
    } else if (m_queue.size() > kMaxQueued) {
      m_queue.clear();
      m_closed = true;
    }
  }
  if (waiting) (*waiting)(std::move(answer));
}

void Channel::close() {
  std::optional<platform::BridgeReply> waiting;
  std::string answer;
  {
    std::lock_guard lock(m_mutex);
    if (m_closed) return;
    m_closed = true;
    if (m_waiting) {
      waiting = std::exchange(m_waiting, std::nullopt);
      answer = batch(m_queue, true);
    }
  }
  if (waiting) (*waiting)(std::move(answer));
}

void Channel::fetch(platform::BridgeReply reply) {
  std::optional<platform::BridgeReply> older;
  std::string answer;
  {
    std::lock_guard lock(m_mutex);
    if (!m_queue.empty() || m_closed) {
      answer = batch(m_queue, m_closed);
    } else {
      older = std::exchange(m_waiting, std::move(reply));
    }
  }
  if (older) (*older)(std::string(R"({"messages":[],"closed":false})"));
  if (!answer.empty()) reply(std::move(answer));
}

bool Channel::closed() const {
  std::lock_guard lock(m_mutex);
  return m_closed;
}

}  // namespace corvanta::bridge
