#include "platform/gtk/bridge_transport.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "platform/gtk/bridge_protocol.h"

namespace corvanta::platform::gtk {

namespace {

// Shared by every copy of one BridgeReply: the first call wins, and the last copy to go
// rejects the promise if nobody called it.
class ReplyOnce {
 public:
  ReplyOnce(std::shared_ptr<TaskQueue> tasks, std::weak_ptr<PendingReplies> replies,
            std::uint64_t id)
      : m_tasks(std::move(tasks)), m_replies(std::move(replies)), m_id(id) {}
  ReplyOnce(const ReplyOnce&) = delete;
  ReplyOnce& operator=(const ReplyOnce&) = delete;
  ~ReplyOnce() {
    if (!m_used.load()) send(fail("the request was dropped without an answer"));
  }

  void send(Result<std::string> value) {
    if (m_used.exchange(true)) return;
    m_tasks->post([replies = m_replies, id = m_id, value = std::move(value)] {
      if (auto pending = replies.lock()) pending->complete(id, value);
    });
  }

 private:
  std::shared_ptr<TaskQueue> m_tasks;
  std::weak_ptr<PendingReplies> m_replies;
  std::uint64_t m_id;
  std::atomic<bool> m_used{false};
};

}  // namespace

void send_reply(WebKitUserMessage* message, bool ok, const std::string& text) {
  webkit_user_message_send_reply(
      message, webkit_user_message_new(protocol::kReplyMessage,
                                       g_variant_new(protocol::kReplyType, ok, text.c_str())));
}

std::optional<std::string> PageToken::issue() {
  if (m_issued) return std::nullopt;
  m_issued = true;
  // 256 bits from the kernel's random source, as text a page can send back.
  unsigned char bytes[32];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // no token: nothing from this document is trusted
    filled += static_cast<std::size_t>(n);
  }
  std::string token;
  for (unsigned char byte : bytes) token += fmt::format("{:02x}", byte);
  m_token = std::move(token);
  return m_token;
}

bool PageToken::matches(std::string_view token) const {
  if (m_token.empty() || token.size() != m_token.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < token.size(); ++i)
    difference |= static_cast<unsigned char>(token[i] ^ m_token[i]);
  return difference == 0;
}

PendingReplies::~PendingReplies() {
  for (auto& [id, message] : m_entries) send_reply(message.get(), false, "the window was closed");
}

std::uint64_t PendingReplies::add(WebKitUserMessage* message) {
  std::uint64_t id = m_next_id++;
  m_entries.emplace(id, GObjectPtr<WebKitUserMessage>::retain(message));
  return id;
}

void PendingReplies::complete(std::uint64_t id, const Result<std::string>& value) {
  auto it = m_entries.find(id);
  if (it == m_entries.end()) return;
  GObjectPtr<WebKitUserMessage> message = std::move(it->second);
  m_entries.erase(it);

  if (!value) return send_reply(message.get(), false, value.error().message);
  // The page builds its value from this text with a JSON reader, never by running it; text that
  // is not JSON is refused here, where the handler that made it is known.
  if (!nlohmann::json::accept(*value))
    return send_reply(message.get(), false, "invalid bridge reply");
  send_reply(message.get(), true, *value);
}

BridgeReply make_bridge_reply(std::shared_ptr<TaskQueue> tasks,
                              std::weak_ptr<PendingReplies> replies, std::uint64_t id) {
  auto once = std::make_shared<ReplyOnce>(std::move(tasks), std::move(replies), id);
  return [once](Result<std::string> value) { once->send(std::move(value)); };
}

}  // namespace corvanta::platform::gtk
