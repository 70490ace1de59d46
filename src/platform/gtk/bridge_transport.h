#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_compat.h"
#include "platform/gtk/task_queue.h"
#include "platform/platform.h"

// How a page reaches the shell's bridge. The page posts one JSON object per call through the
// script message handler "corvanta", which answers with a promise:
//
//   window.webkit.messageHandlers.corvanta.postMessage({"key": "<command>", "args": <any JSON>})
//     resolves with the handler's value (any JSON value),
//     rejects with an Error whose message is the handler's error text. The engine always wraps
//     the text in an Error; the bridge script hands `error.message` on as the plain-text error.
//
// "args" may be left out and then reads as {}. A message speaks for the page only with the
// page's token ("token"): the top frame's bridge script asks for it once per document with the
// key "__corvanta_page_token", before any child frame exists, and the first such request of a
// document is the only one answered. A child frame, which never receives the token, is marked
// as such and refused by the bridge.
//
// "args" may be left out and then reads as {}. Anything that is not such an object is refused
// with "invalid bridge message" before the handler sees it. Values cross only as JSON text
// (serialised by the engine, parsed by nlohmann::json); nothing a page sends is run as script.
namespace corvanta::platform::gtk {

inline constexpr const char* kBridgeHandlerName = "corvanta";
inline constexpr const char* kInvalidBridgeMessage = "invalid bridge message";
inline constexpr std::string_view kPageTokenKey = "__corvanta_page_token";

struct BridgeMessage {
  std::string key;
  std::string args_json;
  std::string token;
};

// The token of the document a web view shows now. UI thread.
class PageToken {
 public:
  // A new document: no token handed out yet.
  void reset() {
    m_token.clear();
    m_issued = false;
  }
  // The document's token on its first request; nothing afterwards.
  std::optional<std::string> issue();
  bool matches(std::string_view token) const;

 private:
  std::string m_token;
  bool m_issued = false;
};

// Reads a posted message; nothing when it does not have the shape above.
std::optional<BridgeMessage> parse_bridge_message(JSCValue* value);

// The replies a window still owes its page. UI thread only; replies left when it goes away
// are rejected, so no page promise is left hanging by a closed window.
class PendingReplies {
 public:
  PendingReplies() = default;
  PendingReplies(const PendingReplies&) = delete;
  PendingReplies& operator=(const PendingReplies&) = delete;
  ~PendingReplies();

  std::uint64_t add(WebKitScriptMessageReply* reply, JSCContext* context);
  void complete(std::uint64_t id, const Result<std::string>& value);

 private:
  struct ReplyUnref {
    void operator()(WebKitScriptMessageReply* reply) const;
  };
  struct Entry {
    std::unique_ptr<WebKitScriptMessageReply, ReplyUnref> reply;
    GObjectPtr<JSCContext> context;
  };

  std::uint64_t m_next_id = 1;
  std::map<std::uint64_t, Entry> m_entries;
};

// A reply callable once from any thread; it hops to the UI thread through `tasks`. When it is
// dropped without being called, the page's promise is rejected instead of left pending.
BridgeReply make_bridge_reply(std::shared_ptr<TaskQueue> tasks,
                              std::weak_ptr<PendingReplies> replies, std::uint64_t id);

}  // namespace corvanta::platform::gtk
