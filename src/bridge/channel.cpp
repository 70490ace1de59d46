/*
 * Matches queued messages with the page's open fetch. A reply waits in m_waiting only while the
 * queue is empty and the stream is open, so a later send or close answers it at once. Each method
 * changes the state and builds the answer under m_mutex, then calls the reply after releasing it,
 * so a reply that calls the channel again does not find it locked.
 */
#include "bridge/channel.h"

#include <utility>

namespace corvanta::bridge {

std::string Channel::batch(std::deque<nlohmann::json>& queue, bool closed) {
  nlohmann::json messages = nlohmann::json::array();
  for (auto& message : queue) messages.push_back(std::move(message));
  queue.clear();
  return nlohmann::json{{"messages", std::move(messages)}, {"closed", closed}}.dump();
}

namespace {

std::uint64_t chunk_length(const nlohmann::json& message) {
  if (!message.is_object()) return 0;
  auto data = message.find("data");
  if (data == message.end() || !data->is_object()) return 0;
  auto length = data->find("chunkLength");
  return length != data->end() && length->is_number_unsigned() ? length->get<std::uint64_t>() : 0;
}

}  // namespace

void Channel::send(nlohmann::json message, Delivery delivery) {
  std::optional<platform::BridgeReply> waiting;
  std::string answer;
  {
    MutexLock lock(m_mutex);
    if (m_closed) return;
    if (delivery == Delivery::Progress && m_tail_is_progress) {
      // The flag is set only while a progress message ends the queue, so back() exists. Lengths 10
      // and 5 leave one message with 15; the new message's other fields are dropped.
      nlohmann::json& tail = m_queue.back();
      tail["data"]["chunkLength"] = chunk_length(tail) + chunk_length(message);
      return;
    }
    // Progress and Final messages still go in when the queue is full.
    if (delivery == Delivery::Ordinary && m_queue.size() >= kMaxQueued) return;
    m_queue.push_back(std::move(message));
    m_tail_is_progress = delivery == Delivery::Progress;
    if (m_waiting) {
      waiting = std::exchange(m_waiting, std::nullopt);
      answer = batch(m_queue, false);
      m_tail_is_progress = false;
    }
  }
  if (waiting) (*waiting)(std::move(answer));
}

void Channel::close() {
  std::optional<platform::BridgeReply> waiting;
  std::string answer;
  {
    MutexLock lock(m_mutex);
    if (m_closed) return;
    // With no fetch waiting, the next one takes the remaining messages and the closed flag
    // together.
    m_closed = true;
    if (m_waiting) {
      waiting = std::exchange(m_waiting, std::nullopt);
      answer = batch(m_queue, true);
      m_tail_is_progress = false;
    }
  }
  if (waiting) (*waiting)(std::move(answer));
}

void Channel::fetch(platform::BridgeReply reply) {
  std::optional<platform::BridgeReply> older;
  std::string answer;
  {
    MutexLock lock(m_mutex);
    if (!m_queue.empty() || m_closed) {
      answer = batch(m_queue, m_closed);
      m_tail_is_progress = false;
    } else {
      older = std::exchange(m_waiting, std::move(reply));
    }
  }
  if (older) (*older)(std::string(R"({"messages":[],"closed":false})"));
  // A batch is never an empty text, so an empty `answer` means that `reply` was moved into
  // m_waiting.
  if (!answer.empty()) reply(std::move(answer));
}

bool Channel::closed() const {
  MutexLock lock(m_mutex);
  return m_closed;
}

}  // namespace corvanta::bridge
