// The page bridge's half in the web process. WebKit loads this module into every web process of
// the shell's web context. It gives every frame the port `window.webkit.messageHandlers.corvanta`
// and carries what a page posts to the shell in a user message (its key, and its arguments as
// JSON text), together with the token of the main frame's document; script values stay in this
// process, so the shell never runs a script engine of its own.
//
// Which frame is asking is decided here, where it is known: only the main frame's port sends the
// document's token, and only while that document is the main frame's current one. Child frames
// send no token. The shell hands each committed document one token, asked for when the main
// frame's window object is made for it (before any of the document's scripts run).

#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bridge_limits.h"
#include "platform/gtk/bridge_protocol.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/web_extension/page_port.h"

namespace corvanta::platform::gtk::extension {
namespace {

constexpr const char* kInvalidMessage = "invalid bridge message";
constexpr const char* kInvalidReply = "invalid bridge reply";
constexpr const char* kStateKey = "corvanta-page-bridge";

// A posted message that waits for the shell's reply: the two ends of the page's promise.
struct Call {
  GObjectPtr<JSCValue> resolve;
  GObjectPtr<JSCValue> reject;
};

void clear_exception(JSCValue* value) {
  if (JSCContext* context = jsc_value_get_context(value)) jsc_context_clear_exception(context);
}

void settle(const Call& call, bool ok, const char* text) {
  if (!ok) {
    GObjectPtr<JSCValue>::adopt(
        jsc_value_function_call(call.reject.get(), G_TYPE_STRING, text, G_TYPE_NONE));
    clear_exception(call.reject.get());
    return;
  }
  JSCContext* context = jsc_value_get_context(call.resolve.get());
  // The shell checked that this is JSON; it is parsed as data, never run.
  auto value = GObjectPtr<JSCValue>::adopt(jsc_value_new_from_json(context, text));
  if (!value || jsc_context_get_exception(context)) {
    jsc_context_clear_exception(context);
    return settle(call, false, kInvalidReply);
  }
  GObjectPtr<JSCValue>::adopt(
      jsc_value_function_call(call.resolve.get(), JSC_TYPE_VALUE, value.get(), G_TYPE_NONE));
  jsc_context_clear_exception(context);
}

// One message a page posted, as it crosses to the shell: the key apart from the arguments, so
// the shell can refuse a request by its key, its token and its page without reading the
// arguments.
struct Posted {
  std::string key;
  std::string args_json;
};

// Reads {key: string, args: any}; nothing for any other shape. Missing arguments, and
// arguments without a JSON form (undefined, a function), read as {}.
std::optional<Posted> read_posted(JSCValue* message) {
  if (!jsc_value_is_object(message) || jsc_value_is_array(message)) return std::nullopt;
  auto key = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(message, "key"));
  clear_exception(message);
  if (!key || !jsc_value_is_string(key.get())) return std::nullopt;
  // As bytes: the text may hold a zero, which a C string would silently cut.
  std::unique_ptr<GBytes, decltype(&g_bytes_unref)> bytes(jsc_value_to_string_as_bytes(key.get()),
                                                          &g_bytes_unref);
  clear_exception(message);
  if (!bytes) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  const std::string_view text(data ? data : "", size);
  // A key crosses as a GVariant string: UTF-8 without zeros. No key of any operation is
  // anything else.
  if (text.find('\0') != std::string_view::npos ||
      !g_utf8_validate_len(text.data(), static_cast<gssize>(text.size()), nullptr))
    return std::nullopt;
  Posted posted{.key = std::string(text), .args_json = "{}"};
  auto args = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(message, "args"));
  clear_exception(message);
  if (args && !jsc_value_is_undefined(args.get())) {
    std::string json = take_string(jsc_value_to_json(args.get(), 0));
    clear_exception(message);
    if (!json.empty()) posted.args_json = std::move(json);
  }
  return posted;
}

// Reads a kReplyType answer; false with the error text when it is not one.
bool read_reply(WebKitUserMessage* reply, std::string& text) {
  GVariant* parameters = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::kReplyType))) {
    text = kInvalidReply;
    return false;
  }
  gboolean ok = FALSE;
  const char* value = nullptr;
  g_variant_get(parameters, "(b&s)", &ok, &value);
  text = value;
  return ok;
}

// The main frame's current document: its number in this process, and the token the shell gave
// it. Requests posted before the shell answered wait here.
struct Document {
  enum class Token { Asked, Given, Refused };
  std::uint64_t number = 0;
  Token state = Token::Asked;
  std::string token;
  std::vector<std::pair<Posted, std::unique_ptr<Call>>> waiting;
};

class Extension;

// What a frame's port knows about its frame.
struct Port {
  Extension* extension;
  std::uint64_t page_id;
  bool main_frame;
  std::uint64_t document;  // for the main frame: the document the port was made for
};

struct DocumentAnswer {
  Extension* extension;
  std::uint64_t page_id;
  std::uint64_t document;
};

class Extension {
 public:
  explicit Extension(WebKitWebExtension* extension) : m_extension(extension) {}

  void window_object_cleared(WebKitWebPage* page, WebKitFrame* frame, WebKitScriptWorld* world) {
    auto context =
        GObjectPtr<JSCContext>::adopt(webkit_frame_get_js_context_for_script_world(frame, world));
    if (!context) return;
    const std::uint64_t page_id = webkit_web_page_get_id(page);
    const bool main_frame = webkit_frame_is_main_frame(frame);
    std::uint64_t document = 0;
    if (main_frame) document = new_document(page, frame);

    const std::string_view script = page_port_script();
    auto define = GObjectPtr<JSCValue>::adopt(jsc_context_evaluate_with_source_uri(
        context.get(), script.data(), static_cast<gssize>(script.size()), "corvanta://page-port.js",
        1));
    if (!define || !jsc_value_is_function(define.get())) {
      jsc_context_clear_exception(context.get());
      return;
    }
    auto* port = new Port{this, page_id, main_frame, document};
    auto send = GObjectPtr<JSCValue>::adopt(jsc_value_new_function(
        context.get(), nullptr, G_CALLBACK(on_port_send), port,
        [](gpointer data) { delete static_cast<Port*>(data); }, G_TYPE_NONE, 3, JSC_TYPE_VALUE,
        JSC_TYPE_VALUE, JSC_TYPE_VALUE));
    GObjectPtr<JSCValue>::adopt(
        jsc_value_function_call(define.get(), JSC_TYPE_VALUE, send.get(), G_TYPE_NONE));
    jsc_context_clear_exception(context.get());
  }

  void page_gone(std::uint64_t page_id) { m_documents.erase(page_id); }

  static gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), protocol::kEvaluateMessage) != 0)
      return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::kEvaluateType))) {
      reply(message, false, "invalid script");
      return TRUE;
    }
    // Deprecated as the web process may one day not hold the main frame; with one web process
    // per page, as this shell runs, it always does.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    WebKitFrame* main_frame = webkit_web_page_get_main_frame(page);
#pragma GCC diagnostic pop
    auto context = GObjectPtr<JSCContext>::adopt(webkit_frame_get_js_context(main_frame));
    gsize length = 0;
    const char* script = g_variant_get_string(parameters, &length);
    auto value = GObjectPtr<JSCValue>::adopt(
        jsc_context_evaluate(context.get(), script, static_cast<gssize>(length)));
    if (JSCException* exception = jsc_context_get_exception(context.get())) {
      const std::string text = take_string(jsc_exception_to_string(exception));
      jsc_context_clear_exception(context.get());
      reply(message, false, text.c_str());
      return TRUE;
    }
    // undefined and functions have no JSON form; they read as null.
    std::string json = value ? take_string(jsc_value_to_json(value.get(), 0)) : std::string();
    jsc_context_clear_exception(context.get());
    reply(message, true, json.empty() ? "null" : json.c_str());
    return TRUE;
  }

 private:
  static void reply(WebKitUserMessage* message, bool ok, const char* text) {
    webkit_user_message_send_reply(
        message,
        webkit_user_message_new(protocol::kReplyMessage,
                                g_variant_new(protocol::kReplyType, ok ? TRUE : FALSE, text)));
  }

  std::uint64_t new_document(WebKitWebPage* page, WebKitFrame* frame) {
    const std::uint64_t page_id = webkit_web_page_get_id(page);
    Document& current = m_documents[page_id];
    // Whatever the last document still had waiting goes out without a token: it is no longer
    // the main frame's document, so it speaks for nobody.
    for (auto& [posted, call] : std::exchange(current.waiting, {}))
      send_request(page, posted, "", std::move(call));
    current = Document{.number = ++m_next_document};

    const char* uri = webkit_frame_get_uri(frame);
    webkit_web_page_send_message_to_view(
        page,
        webkit_user_message_new(protocol::kDocumentMessage,
                                g_variant_new(protocol::kDocumentType, uri ? uri : "")),
        nullptr, on_document_answer, new DocumentAnswer{this, page_id, current.number});
    return current.number;
  }

  static void on_document_answer(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<DocumentAnswer> answer(static_cast<DocumentAnswer*>(data));
    auto reply = GObjectPtr<WebKitUserMessage>::adopt(
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr));
    std::string token;
    const bool given = read_reply(reply.get(), token);
    Extension& self = *answer->extension;
    auto it = self.m_documents.find(answer->page_id);
    if (it == self.m_documents.end() || it->second.number != answer->document) return;
    Document& document = it->second;
    document.state = given ? Document::Token::Given : Document::Token::Refused;
    if (given) document.token = std::move(token);
    WebKitWebPage* page = WEBKIT_WEB_PAGE(source);
    for (auto& [posted, call] : std::exchange(document.waiting, {}))
      self.send_request(page, posted, document.token, std::move(call));
  }

  static void on_port_send(JSCValue* message, JSCValue* resolve, JSCValue* reject, gpointer data) {
    const Port& port = *static_cast<Port*>(data);
    if (!jsc_value_is_function(resolve) || !jsc_value_is_function(reject)) return;
    auto call = std::make_unique<Call>(
        Call{GObjectPtr<JSCValue>::retain(resolve), GObjectPtr<JSCValue>::retain(reject)});
    std::optional<Posted> posted = read_posted(message);
    if (!posted) return settle(*call, false, kInvalidMessage);
    // The engine holds the value already; the text is the only copy a request makes, and an
    // oversized one goes no further than this process.
    if (posted->key.size() + posted->args_json.size() > kMaxBridgeRequestBytes)
      return settle(*call, false, std::string(kBridgeRequestTooLarge).c_str());
    Extension& self = *port.extension;
    WebKitWebPage* page = webkit_web_extension_get_page(self.m_extension, port.page_id);
    if (!page) return settle(*call, false, "the page has gone");

    auto it = port.main_frame ? self.m_documents.find(port.page_id) : self.m_documents.end();
    if (it == self.m_documents.end() || it->second.number != port.document)
      return self.send_request(page, *posted, "", std::move(call));
    Document& document = it->second;
    switch (document.state) {
      case Document::Token::Asked:
        document.waiting.emplace_back(std::move(*posted), std::move(call));
        return;
      case Document::Token::Given:
        return self.send_request(page, *posted, document.token, std::move(call));
      case Document::Token::Refused: return self.send_request(page, *posted, "", std::move(call));
    }
  }

  void send_request(WebKitWebPage* page, const Posted& posted, const std::string& token,
                    std::unique_ptr<Call> call) {
    webkit_web_page_send_message_to_view(
        page,
        webkit_user_message_new(protocol::kRequestMessage,
                                g_variant_new(protocol::kRequestType, posted.key.c_str(),
                                              posted.args_json.c_str(), token.c_str())),
        nullptr, on_request_answer, call.release());
  }

  static void on_request_answer(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Call> call(static_cast<Call*>(data));
    GErrorPtr error;
    auto reply = GObjectPtr<WebKitUserMessage>::adopt(
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, error.out()));
    if (!reply) return settle(*call, false, error ? error.message().c_str() : kInvalidReply);
    std::string text;
    const bool ok = read_reply(reply.get(), text);
    settle(*call, ok, text.c_str());
  }

  WebKitWebExtension* m_extension;
  std::map<std::uint64_t, Document> m_documents;
  std::uint64_t m_next_document = 0;
};

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer self) {
  static_cast<Extension*>(self)->window_object_cleared(page, frame, world);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer self) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(Extension::on_page_message), self);
  struct Gone {
    Extension* extension;
    std::uint64_t page_id;
  };
  g_object_weak_ref(
      G_OBJECT(page),
      [](gpointer data, GObject*) {
        std::unique_ptr<Gone> gone(static_cast<Gone*>(data));
        gone->extension->page_gone(gone->page_id);
      },
      new Gone{static_cast<Extension*>(self), webkit_web_page_get_id(page)});
}

}  // namespace
}  // namespace corvanta::platform::gtk::extension

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension);

// The entry point WebKit calls once per web process. The state lives as long as the extension
// object, which lives as long as the process.
extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  using corvanta::platform::gtk::extension::Extension;
  auto* self = new Extension(extension);
  g_object_set_data_full(G_OBJECT(extension), corvanta::platform::gtk::extension::kStateKey, self,
                         [](gpointer data) { delete static_cast<Extension*>(data); });
  g_signal_connect(extension, "page-created",
                   G_CALLBACK(corvanta::platform::gtk::extension::on_page_created), self);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(corvanta::platform::gtk::extension::on_window_object_cleared), self);
}
