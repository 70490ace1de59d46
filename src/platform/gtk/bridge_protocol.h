#pragma once

// What the shell (the UI process) and its web-process extension say to each other about the
// page bridge. Everything crosses as WebKit user messages whose parameters are plain GVariant
// data (strings and booleans); no script value ever reaches the UI process.
//
// From the web process to the window (webkit_web_page_send_message_to_view):
//   kDocumentMessage  "s"    the main frame has a new document at this address; asks for the
//                            document's token. Reply kReplyType: the token, or why there is none.
//   kRequestMessage   "(sss)" one message a page posted: its key, its arguments as JSON text,
//                            and the token of the sending document: the main frame's current
//                            token, empty for every other frame. The key crosses apart so that
//                            the shell refuses a request without a token or a grant before it
//                            reads the arguments. Reply kReplyType: the value as JSON text, or
//                            the error.
// From the window to its page (webkit_web_view_send_message_to_page):
//   kEvaluateMessage  "s"    a script to run in the main frame's page world. Reply kReplyType:
//                            its value as JSON text ("null" when it has none), or the exception.
namespace corvanta::platform::gtk::protocol {

inline constexpr const char* kDocumentMessage = "corvanta.document";
inline constexpr const char* kRequestMessage = "corvanta.request";
inline constexpr const char* kEvaluateMessage = "corvanta.evaluate";
inline constexpr const char* kReplyMessage = "corvanta.reply";

inline constexpr const char* kDocumentType = "s";
inline constexpr const char* kRequestType = "(sss)";
inline constexpr const char* kEvaluateType = "s";
// (true, value as JSON text) or (false, error text).
inline constexpr const char* kReplyType = "(bs)";

// The extension's folder beside the executable that starts the web context. WebKit loads every
// module in it into each web process.
inline constexpr const char* kExtensionFolder = "webkit-extension";
inline constexpr const char* kExtensionModule = "libcorvanta-page-bridge.so";

}  // namespace corvanta::platform::gtk::protocol
