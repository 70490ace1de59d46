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

// How a page reaches the shell's bridge. Every frame has the port
// `window.webkit.messageHandlers.corvanta` (defined by the web-process extension, see
// web_extension/ and bridge_protocol.h); a page posts one JSON object per call through it and gets
// a promise:
//
//   window.webkit.messageHandlers.corvanta.postMessage({"key": "<command>", "args": <any JSON>})
//     resolves with the handler's value (any JSON value),
//     rejects with an Error whose message is the handler's error text; the bridge script hands
//     `error.message` on as the plain-text error.
//
// The extension reads the key in the web process, turns the arguments into JSON text and sends
// both here with the token of the sending document: the token the shell gave the main frame's
// current document, or nothing for any other frame or document. Only a message with the current
// token speaks for the page; the rest are marked as such and refused by the bridge. The shell
// answers the first token request of each committed document only, and only for the address it
// committed; a page that asks for the token itself ("__corvanta_page_token") is told the page
// has it.
//
// "args" may be left out and then reads as {}. Anything that is not such an object is refused
// by the extension with "invalid bridge message". The arguments are not read here: the bridge
// refuses a request by its key, token, page and window first, and parses the arguments
// (nlohmann::json) only for a request it runs, so a page without a grant cannot make this
// process read megabytes per request. Values cross only as JSON text (in the page read by the
// engine's JSON reader); nothing a page sends is run as script, and no script value exists in
// this process.
namespace corvanta::platform::gtk {

inline constexpr const char* kBridgeHandlerName = "corvanta";
inline constexpr const char* kInvalidBridgeMessage = "invalid bridge message";
inline constexpr std::string_view kPageTokenKey = "__corvanta_page_token";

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

// Answers a message of the web-process extension (bridge_protocol.h: kReplyType).
void send_reply(WebKitUserMessage* message, bool ok, const std::string& text);

// The replies a window still owes its page. UI thread only; replies left when it goes away
// are rejected, so no page promise is left hanging by a closed window.
class PendingReplies {
 public:
  PendingReplies() = default;
  PendingReplies(const PendingReplies&) = delete;
  PendingReplies& operator=(const PendingReplies&) = delete;
  ~PendingReplies();

  std::uint64_t add(WebKitUserMessage* message);
  void complete(std::uint64_t id, const Result<std::string>& value);

 private:
  std::uint64_t m_next_id = 1;
  std::map<std::uint64_t, GObjectPtr<WebKitUserMessage>> m_entries;
};

// A reply callable once from any thread; it hops to the UI thread through `tasks`. When it is
// dropped without being called, the page's promise is rejected instead of left pending.
BridgeReply make_bridge_reply(std::shared_ptr<TaskQueue> tasks,
                              std::weak_ptr<PendingReplies> replies, std::uint64_t id);

}  // namespace corvanta::platform::gtk
