#include "platform/gtk/bridge_transport.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <nlohmann/json.hpp>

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

std::optional<BridgeMessage> parse_bridge_message(JSCValue* value) {
  if (!value || !jsc_value_is_object(value)) return std::nullopt;
  std::string text = take_string(jsc_value_to_json(value, 0));
  if (JSCContext* context = jsc_value_get_context(value)) jsc_context_clear_exception(context);
  auto message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return std::nullopt;
  auto key = message.find("key");
  if (key == message.end() || !key->is_string()) return std::nullopt;
  auto args = message.find("args");
  auto token = message.find("token");
  return BridgeMessage{
      .key = key->get<std::string>(),
      .args_json = args == message.end() ? "{}" : args->dump(),
      .token = token != message.end() && token->is_string() ? token->get<std::string>() : "",
  };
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

void PendingReplies::ReplyUnref::operator()(WebKitScriptMessageReply* reply) const {
  webkit_script_message_reply_unref(reply);
}

PendingReplies::~PendingReplies() {
  for (auto& [id, entry] : m_entries)
    webkit_script_message_reply_return_error_message(entry.reply.get(), "the window was closed");
}

std::uint64_t PendingReplies::add(WebKitScriptMessageReply* reply, JSCContext* context) {
  std::uint64_t id = m_next_id++;
  m_entries.emplace(id, Entry{std::unique_ptr<WebKitScriptMessageReply, ReplyUnref>(
                                  webkit_script_message_reply_ref(reply)),
                              GObjectPtr<JSCContext>::retain(context)});
  return id;
}

void PendingReplies::complete(std::uint64_t id, const Result<std::string>& value) {
  auto it = m_entries.find(id);
  if (it == m_entries.end()) return;
  Entry entry = std::move(it->second);
  m_entries.erase(it);

  if (!value) {
    webkit_script_message_reply_return_error_message(entry.reply.get(),
                                                     value.error().message.c_str());
    return;
  }
  // The handler's text is checked as JSON first; the engine then builds the value from JSON,
  // never by running it.
  if (!nlohmann::json::accept(*value)) {
    webkit_script_message_reply_return_error_message(entry.reply.get(), "invalid bridge reply");
    return;
  }
  auto result =
      GObjectPtr<JSCValue>::adopt(jsc_value_new_from_json(entry.context.get(), value->c_str()));
  if (!result) {
    jsc_context_clear_exception(entry.context.get());
    webkit_script_message_reply_return_error_message(entry.reply.get(), "invalid bridge reply");
    return;
  }
  webkit_script_message_reply_return_value(entry.reply.get(), result.get());
}

BridgeReply make_bridge_reply(std::shared_ptr<TaskQueue> tasks,
                              std::weak_ptr<PendingReplies> replies, std::uint64_t id) {
  auto once = std::make_shared<ReplyOnce>(std::move(tasks), std::move(replies), id);
  return [once](Result<std::string> value) { once->send(std::move(value)); };
}

}  // namespace corvanta::platform::gtk
