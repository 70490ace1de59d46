/*
 * Stands in for a desktop by writing window, tray and dialog operations as JSON records and taking
 * user actions as JSON lines. A signal thread and an input thread hand their work to the UI thread
 * through post(), and pump_until() runs it one task at a time. A parsed action reaches perform(),
 * which looks up its "op" in a table; the handler found there changes state, calls the shell's
 * callbacks or emits records. m_mutex guards the queue and the loop flags, while m_out_mutex
 * separately keeps records whole, so emit() works from any thread. create_platform() has to run
 * before other threads start, and run() then makes its caller the UI thread.
 */
#include "platform/headless/headless_platform.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "base/base64.h"
#include "base/termination_signals.h"
#include "platform/headless/headless_menus.h"
#include "platform/headless/headless_page_tray.h"
#include "platform/headless/headless_window.h"
#include "platform/window_system.h"

namespace corvanta::platform {

using nlohmann::json;

namespace {

// The switch has no default, so a compiler can warn about an unhandled enumerator; a value outside
// the enum is reported as "info".
std::string_view level_name(DiagnosticLevel level) {
  switch (level) {
    case DiagnosticLevel::Error: return "error";
    case DiagnosticLevel::Warning: return "warning";
    case DiagnosticLevel::Info: return "info";
    case DiagnosticLevel::Debug: return "debug";
  }
  return "info";
}

// An unknown value becomes "error" here, unlike in level_name(), where it becomes "info".
std::string_view dialog_level_name(DialogLevel level) {
  switch (level) {
    case DialogLevel::Info: return "info";
    case DialogLevel::Warning: return "warning";
    case DialogLevel::Error: return "error";
  }
  return "error";
}

// write() may accept part of the data, so the loop goes on with the rest: if 60 of 100 bytes are
// taken, remove_prefix() leaves 40 for the next call. A zero return or an error other than EINTR
// drops what is left, and the caller is not told.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // Interrupted by a signal before a byte was written, so the same data is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

HeadlessPlatform::HeadlessPlatform(int out_fd, int in_fd) : m_out_fd(out_fd), m_in_fd(in_fd) {}

HeadlessPlatform::~HeadlessPlatform() = default;

void HeadlessPlatform::emit(const json& record) {
  // With indent -1 the record stays on one line, and line breaks inside strings are escaped, so
  // one line is one record. The replace handler turns invalid UTF-8 into U+FFFD; by default dump()
  // would throw.
  std::string line = record.dump(-1, ' ', false, json::error_handler_t::replace);
  line += '\n';
  // Taken after the record is serialized, so other threads wait for the write alone. The newline
  // is already part of the line, so no other record can come between the two.
  MutexLock lock(m_out_mutex);
  write_all(m_out_fd, line);
}

// Stores the handlers and claims the thread before the helper threads start, because the tasks
// they post use both. Returns after quit(), once the tasks still queued have been taken out unrun.
void HeadlessPlatform::run(LoopHandlers handlers) {
  m_handlers = std::move(handlers);
  m_ui_thread.claim();

  // Termination requests arrive as posted tasks, so they are handled between dispatches like
  // any other event. The signals were blocked in every thread by create_platform().
  std::thread([this] {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : kTerminationSignals) sigaddset(&set, signal_number);
    int signal_number = 0;
    // sigwait() takes a pending signal synchronously, so this is ordinary thread code and may lock
    // and allocate, which a signal handler may not. The loop goes on after the first signal, so a
    // second one posts on_terminate again.
    while (sigwait(&set, &signal_number) == 0) {
      post([this] {
        emit({{"op", "signal"}});
        if (m_handlers.on_terminate) m_handlers.on_terminate();
      });
    }
  }).detach();
  // A negative descriptor means no scripted input, and no reader is started. The thread is
  // detached because it may still be blocked in read() when run() returns.
  if (m_in_fd >= 0) std::thread([this] { read_actions(m_in_fd); }).detach();

  emit({{"op", "ready"}});
  if (m_handlers.on_ready) m_handlers.on_ready();
  // The predicate is never true, so this outermost pump ends through m_quit alone.
  pump_until([] { return false; });

  // Declared outside the locked block so that the tasks are destroyed after m_mutex is released.
  // Destroying a task can run destructors of what it captured, and one that calls post() would
  // need the same mutex.
  std::deque<std::function<void()>> dropped;
  {
    MutexLock lock(m_mutex);
    // Set in the same locked section as the swap: a concurrent post() either gets its task into
    // the swapped queue or sees m_ended, so none is left behind in m_queue.
    m_ended = true;
    dropped.swap(m_queue);
  }
  emit({{"op", "loop-ended"}});
}

// Used by run() and, nested inside a running task, by show_message_dialog(). Quitting wins over
// queued tasks, and since m_quit is not reset, the nested pumps and the outer one return one after
// another.
void HeadlessPlatform::pump_until(const std::function<bool()>& done) {
  for (;;) {
    std::function<void()> task;
    {
      MutexLock lock(m_mutex);
      // done() is evaluated with m_mutex held, so it must not call post() or quit(). The one
      // condition that changes, a dialog's flag, is set by a task on this thread and is therefore
      // seen on the next pass without a notification.
      lock.wait(m_wake, [&]() REQUIRES(m_mutex) { return m_quit || !m_queue.empty() || done(); });
      if (m_quit || done()) return;
      // Moved out of the queue so that it runs, and is later destroyed, without the lock. The task
      // can then post more work or start a nested pump.
      task = std::move(m_queue.front());
      m_queue.pop_front();
    }
    task();
  }
}

// Takes effect when the running task returns to its pump; tasks still in the queue at that point
// are not run.
void HeadlessPlatform::quit() {
  CORVANTA_ASSERT_UI_THREAD(m_ui_thread.is_current());
  MutexLock lock(m_mutex);
  m_quit = true;
  m_wake.notify_all();
}

// May be called from any thread. Tasks run in the order posted, and those posted before run() wait
// in the queue until the loop starts.
void HeadlessPlatform::post(std::function<void()> task) {
  MutexLock lock(m_mutex);
  // After the loop has ended nothing would take the task off the queue, so it is discarded instead
  // of stored.
  if (m_ended) {
    lock.unlock();
    return;  // `task` is destroyed here, unrun
  }
  m_queue.push_back(std::move(task));
  m_wake.notify_one();
}

bool HeadlessPlatform::on_ui_thread() const {
  return m_ui_thread.is_current();
}

// The window is stored in m_windows before its first commit(), so a page handler called from there
// can already find it by label. The "window" record goes out before that, ahead of records the
// handler causes. The returned pointer is not owning and stays valid until destroy_window() erases
// the window.
Result<Window*> HeadlessPlatform::create_window(WindowOptions options) {
  CORVANTA_ASSERT_UI_THREAD(m_ui_thread.is_current());
  // Labels are unique because a duplicate is refused here, before a record is written.
  // find_window() and destroy_window() rely on this when they stop at the first match.
  if (find_window(options.label))
    return fail(Error::Kind::InvalidInput, "a window with this label exists");
  auto window = std::make_unique<HeadlessWindow>(*this, std::move(options));
  // Read from the window from here on, because the options parameter has been moved from.
  const auto& o = window->options();
  json record = {{"op", "window"},
                 {"label", o.label},
                 {"visible", o.visible},
                 {"url", o.url},
                 {"title", o.title},
                 {"width", o.width},
                 {"height", o.height},
                 {"resizable", o.resizable},
                 {"maximizable", o.maximizable},
                 {"minimizable", o.minimizable},
                 {"closable", o.closable},
                 {"decorations", o.decorations},
                 {"devtools", o.devtools},
                 {"zoom_hotkeys", o.zoom_hotkeys},
                 {"scheme", o.scheme},
                 {"init_script", !o.init_script.empty()}};
  // An unset size or position is written as null, a set one as a pair: 800 by 600 becomes
  // [800,600].
  record["min_size"] = o.min_size ? json::array({o.min_size->first, o.min_size->second}) : json();
  record["max_size"] = o.max_size ? json::array({o.max_size->first, o.max_size->second}) : json();
  record["position"] = o.position ? json::array({o.position->first, o.position->second}) : json();
  record["maximized"] = o.maximized;
  emit(record);
  m_windows.push_back(std::move(window));
  // Without a URL there is no document yet, so no Committed event is sent and the page number
  // stays 0.
  if (!m_windows.back()->url().empty()) m_windows.back()->commit();
  return m_windows.back().get();
}

Window* HeadlessPlatform::find_window(std::string_view label) {
  CORVANTA_ASSERT_UI_THREAD(m_ui_thread.is_current());
  for (auto& window : m_windows)
    if (window->label() == label) return window.get();
  return nullptr;
}

// Gives a snapshot in creation order. The pointers do not own the windows, so one becomes invalid
// when its window is destroyed.
std::vector<Window*> HeadlessPlatform::windows() {
  CORVANTA_ASSERT_UI_THREAD(m_ui_thread.is_current());
  std::vector<Window*> all;
  for (auto& window : m_windows) all.push_back(window.get());
  return all;
}

Result<void> HeadlessPlatform::create_tray(TrayOptions options) {
  CORVANTA_ASSERT_UI_THREAD(m_ui_thread.is_current());
  // Lets tests see the shell run on without a tray.
  if (const char* fail_tray = std::getenv("CORVANTA_HEADLESS_TRAY_FAIL"); fail_tray && *fail_tray)
    return fail(Error::Kind::Unsupported, "no status area available (headless)");
  const TrayState& state = options.state;
  // Lists the top-level entries alone; a submenu's own children do not appear in the record.
  json menu = json::array();
  if (state.menu)
    for (const auto& item : state.menu->children)
      menu.push_back({{"id", item.id}, {"label", item.text}, {"enabled", item.enabled}});
  emit({{"op", "tray"},
        {"id", options.id},
        {"icon", headless::icon_json(state.icon, state.icon_is_template)},
        {"icon_name", state.icon_name},
        {"menu", menu},
        {"menu_on_left_click", state.menu_on_left_click}});
  // Moved last, because state refers into options and the record above still reads it. There is
  // one such tray, so a second call replaces the first.
  m_tray = std::move(options);
  return {};
}

Result<std::unique_ptr<Tray>> HeadlessPlatform::create_page_tray(TrayOptions options) {
  CORVANTA_ASSERT_UI_THREAD(m_ui_thread.is_current());
  const TrayState& state = options.state;
  // RGBA takes four bytes per pixel, so a 16 by 16 icon must have 1024 bytes; an empty icon is
  // accepted as none. The size_t operand makes the multiplication run in size_t.
  if (!state.icon.rgba.empty() &&
      state.icon.rgba.size() != std::size_t{state.icon.width} * state.icon.height * 4)
    return fail(Error::Kind::InvalidInput, "tray icon data does not match its size");
  return std::unique_ptr<Tray>(std::make_unique<HeadlessPageTray>(*this, std::move(options)));
}

HeadlessPlatform::HeadlessPageTray* HeadlessPlatform::page_tray_of(const json& action) {
  const std::string id = action.value("id", "");
  // The newest item with the id: pages of different origins may reuse one.
  auto it = std::find_if(m_page_trays.rbegin(), m_page_trays.rend(),
                         [&](const HeadlessPageTray* tray) { return tray->options().id == id; });
  if (it != m_page_trays.rend()) return *it;
  emit({{"op", "no-such-item"}, {"action", action}});
  return nullptr;
}

void HeadlessPlatform::click_page_tray(const json& action) {
  auto* tray = page_tray_of(action);
  if (!tray) return;
  // A copy: the handler may end the item.
  if (auto handler = tray->options().on_event) handler(tray_event_of(action));
}

// A missing menu or entry is answered with a no-such-item record, while a disabled entry is found
// but has no effect and gives no record.
void HeadlessPlatform::choose_page_tray_entry(const json& action) {
  auto* tray = page_tray_of(action);
  if (!tray) return;
  const TrayOptions& options = tray->options();
  const MenuEntry* entry = options.state.menu
                               ? headless::find_entry(*options.state.menu, action.value("item", ""))
                               : nullptr;
  if (!entry) {
    emit({{"op", "no-such-item"}, {"action", action}});
    return;
  }
  // The handler is copied into a local first, since options lives inside the item, which the
  // handler may end.
  if (auto handler = options.on_menu; entry->enabled && handler)
    handler(entry->key, action.value("token", ""));
}

// Blocks its caller but keeps the UI thread working by pumping tasks in a nested loop. Returns 0
// once dismissed, or -1 if the loop was told to quit while the dialog was still open.
int HeadlessPlatform::show_message_dialog(const MessageDialog& dialog) {
  CORVANTA_ASSERT_UI_THREAD(m_ui_thread.is_current());
  emit({{"op", "dialog"},
        {"title", dialog.title},
        {"message", dialog.message},
        {"level", dialog_level_name(dialog.level)},
        {"buttons", dialog.buttons},
        {"parent", dialog.parent.empty() ? json() : json(dialog.parent)}});
  // The shared pointer also serves as the dialog's identity: std::erase() below compares pointers,
  // not the bools, so it removes this dialog even when others hold the same value.
  auto dismissed = std::make_shared<bool>(false);
  m_dialogs.push_back(dismissed);
  pump_until([&] { return *dismissed; });
  std::erase(m_dialogs, dismissed);
  return *dismissed ? 0 : -1;
}

// Records the request and reports success; nothing is opened.
Result<void> HeadlessPlatform::open_uri(const std::string& uri) {
  CORVANTA_ASSERT_UI_THREAD(m_ui_thread.is_current());
  emit({{"op", "open-uri"}, {"uri", uri}});
  return {};
}

// The order matters: on_closing gets the final state and the page gets its Closed event while the
// window still exists, and on_window_destroyed runs once it is gone from m_windows. The label is
// read after the erase, so it must not refer to the window's own options; callers pass a copy.
void HeadlessPlatform::destroy_window(const std::string& label) {
  auto it = std::find_if(m_windows.begin(), m_windows.end(),
                         [&](const auto& window) { return window->label() == label; });
  // An unknown label is ignored, so a second close of the same window does nothing.
  if (it == m_windows.end()) return;
  if (const auto& closing = (*it)->options().on_closing) closing((*it)->state());
  (*it)->tell({.kind = PageEvent::Kind::Closed});
  m_windows.erase(it);
  emit({{"op", "destroyed"}, {"label", label}});
  if (m_handlers.on_window_destroyed) m_handlers.on_window_destroyed(label);
}

// Missing or unknown values fall back to the commonest event: an action with just its "op" becomes
// a left click with the button up. "kind":"hover" would also be a click.
TrayEvent HeadlessPlatform::tray_event_of(const json& action) {
  TrayEvent event;
  const std::string kind = action.value("kind", "click");
  event.kind = kind == "double-click" ? TrayEvent::Kind::DoubleClick
               : kind == "enter"      ? TrayEvent::Kind::Enter
               : kind == "move"       ? TrayEvent::Kind::Move
               : kind == "leave"      ? TrayEvent::Kind::Leave
                                      : TrayEvent::Kind::Click;
  const std::string button = action.value("button", "left");
  event.button = button == "right"    ? MouseButton::Right
                 : button == "middle" ? MouseButton::Middle
                                      : MouseButton::Left;
  event.state = action.value("state", "up") == "down" ? ButtonState::Down : ButtonState::Up;
  event.activation_token = action.value("token", "");
  return event;
}

HeadlessPlatform::HeadlessWindow* HeadlessPlatform::window_of(const json& action) {
  // The downcast holds because m_windows contains HeadlessWindow objects alone; a null result
  // stays null.
  return static_cast<HeadlessWindow*>(find_window(action.value("label", "main")));
}

// The table's lambdas capture nothing, so they convert to plain function pointers and get the
// platform as an argument. Being inside a member function, they can reach private members.
void HeadlessPlatform::perform(const json& action) {
  CORVANTA_ASSERT_UI_THREAD(m_ui_thread.is_current());
  using Run = void (*)(HeadlessPlatform&, const json&);
  // The actions of docs/headless-protocol.md, in its order.
  static const std::array<std::pair<std::string_view, Run>, 19> kActions = {{
      {"close-window",
       [](HeadlessPlatform& p, const json& a) { p.destroy_window(a.value("label", "main")); }},
      {"minimize",
       [](HeadlessPlatform& p, const json& a) {
         if (auto* window = p.window_of(a)) window->minimize();
       }},
      {"tray-click",
       [](HeadlessPlatform& p, const json& a) {
         // Without a tray or a handler the click is ignored, with no record.
         if (p.m_tray && p.m_tray->on_event) p.m_tray->on_event(tray_event_of(a));
       }},
      {"tray-menu",
       [](HeadlessPlatform& p, const json& a) {
         // Only an entry with exactly this id is chosen; any other id chooses nothing, as a
         // status area can only offer the entries there are.
         if (!p.m_tray || !p.m_tray->on_menu || !p.m_tray->state.menu) return;
         const MenuEntry* entry = headless::find_entry(*p.m_tray->state.menu, a.value("id", ""));
         if (entry && entry->enabled) p.m_tray->on_menu(entry->key, a.value("token", ""));
       }},
      {"menu-click",
       [](HeadlessPlatform& p, const json& a) {
         auto* window = p.window_of(a);
         // choose() also returns true for a disabled entry, so this record means that the window
         // is missing or that neither of its menus has the id.
         if (!window || !window->choose(a.value("id", "")))
           p.emit({{"op", "no-such-item"}, {"action", a}});
       }},
      {"page-tray-click", [](HeadlessPlatform& p, const json& a) { p.click_page_tray(a); }},
      {"page-tray-menu", [](HeadlessPlatform& p, const json& a) { p.choose_page_tray_entry(a); }},
      {"dismiss-dialog",
       [](HeadlessPlatform& p, const json&) {
         // The last flag belongs to the innermost dialog. Setting it only marks the dialog; its
         // pump_until() returns after this task does. With B opened on top of A, the first
         // dismissal ends B and the next one ends A.
         if (p.m_dialogs.empty()) return;
         *p.m_dialogs.back() = true;
         p.emit({{"op", "dialog-dismissed"}});
       }},
      {"app-quit",
       [](HeadlessPlatform& p, const json&) {
         // The standard application menu's Quit: the loop ends without an exit request.
         if (p.m_handlers.on_terminate) p.m_handlers.on_terminate();
       }},
      {"fetch", [](HeadlessPlatform& p, const json& a) { p.fetch(a); }},
      {"invoke", [](HeadlessPlatform& p, const json& a) { p.invoke(a); }},
      {"get-state", [](HeadlessPlatform& p, const json&) { p.report_state(); }},
      {"reload",
       [](HeadlessPlatform& p, const json& a) {
         // A reload keeps the URL but counts as a new document, so the page number goes up.
         if (auto* window = p.window_of(a)) window->commit();
       }},
      {"page-navigate",
       [](HeadlessPlatform& p, const json& a) {
         // The page itself goes somewhere (a link, location.href, window.open with
         // "new_window").
         if (auto* window = p.window_of(a))
           window->page_navigate(a.value("url", ""), a.value("new_window", false));
       }},
      {"drag", [](HeadlessPlatform& p, const json& a) { p.drag(a); }},
      {"set-desktop", [](HeadlessPlatform& p, const json& a) { p.set_desktop(a); }},
      {"window-focus", [](HeadlessPlatform& p, const json& a) { p.focus_window(a); }},
      {"window-place",
       [](HeadlessPlatform& p, const json& a) {
         if (auto* window = p.window_of(a)) window->place(a);
       }},
      {"resume",
       [](HeadlessPlatform& p, const json&) {
         if (p.m_app_events) p.m_app_events({.kind = AppEvent::Kind::Resumed});
       }},
  }};
  // A missing "op" becomes an empty string, which matches no entry. The array size must equal the
  // number of entries: a spare slot would hold an empty name and a null function, and such an
  // action would then match it and call null.
  const std::string op = action.value("op", "");
  const auto* entry = std::find_if(kActions.begin(), kActions.end(),
                                   [&](const auto& candidate) { return candidate.first == op; });
  if (entry == kActions.end()) {
    emit({{"op", "unknown-action"}, {"action", action}});
    return;
  }
  entry->second(*this, action);
}

void HeadlessPlatform::fetch(const json& action) {
  const std::string url = action.value("url", "");
  const auto colon = url.find(':');
  const std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
  for (auto& window : m_windows) {
    const auto& o = window->options();
    if (o.scheme != scheme || !o.scheme_handler) continue;
    SchemeResponse response = o.scheme_handler(url);
    json headers = json::object();
    for (const auto& [name, value] : response.headers) headers[name] = value;
    // The body may be arbitrary bytes, which a JSON string cannot carry, and emit() would replace
    // invalid UTF-8; base64 keeps it exact.
    emit({{"op", "response"},
          {"url", url},
          {"status", response.status},
          {"headers", headers},
          {"body_base64", encode_base64(response.body)}});
    return;
  }
  emit({{"op", "response"}, {"url", url}, {"status", 0}, {"error", "no handler for this scheme"}});
}

void HeadlessPlatform::invoke(const json& action) {
  auto* window = window_of(action);
  if (!window || !window->options().bridge_handler) {
    emit({{"op", "invoke-result"}, {"ok", false}, {"error", "no bridge in this window"}});
    return;
  }
  // A string key is passed as it is, other values as their JSON text: 42 becomes "42" and a
  // missing key "null". URL, page number and frame default to the window's current document, but
  // an action can override them, for example to send a request under an earlier page number.
  BridgeRequest request{
      .key = action.contains("key") && action["key"].is_string()
                 ? action["key"].get<std::string>()
                 : action.value("key", json()).dump(),
      .args_json = action.value("args", json::object()).dump(),
      .page_url = action.value("url", window->url()),
      .window_label = window->label(),
      .webview_label = window->label(),
      .page = action.value("page", window->page()),
      .top_frame = action.value("frame", "top") == "top",
  };
  json id = action.value("id", json());
  // The id is captured by value because the bridge may answer after this function has returned and
  // the action is gone. The reply touches no window, just emit(), which does its own locking.
  window->options().bridge_handler(request, [this, id](Result<std::string> value) {
    json record = {{"op", "invoke-result"}, {"ok", value.has_value()}};
    if (!id.is_null()) record["id"] = id;
    if (value) {
      // The answer is JSON text, so it is parsed to appear as a value: [1,2] is recorded as an
      // array, not as a quoted string.
      record["value"] = json::parse(*value, nullptr, false);
    } else {
      record["error"] = value.error().message;
    }
    emit(record);
  });
}

void HeadlessPlatform::report_state() {
  json windows = json::array();
  for (auto& window : m_windows) {
    auto s = window->state();
    windows.push_back({{"label", window->label()},
                       {"url", window->url()},
                       {"visible", s.visible},
                       {"minimized", s.minimized},
                       {"focused", s.focused},
                       {"maximized", s.maximized},
                       {"title", s.title}});
  }
  // "tray" tells of the shell's own tray, not of page tray items, and "dialogs" counts the dialogs
  // still waiting in show_message_dialog().
  emit({{"op", "state"},
        {"application", m_application_name},
        {"application_id", m_application_id},
        {"windows", windows},
        {"tray", m_tray.has_value()},
        {"dialogs", m_dialogs.size()}});
}

void HeadlessPlatform::drag(const json& action) {
  auto* window = window_of(action);
  if (!window) return;
  const std::string kind = action.value("kind", "drop");
  // An unknown or missing kind means a drop, so an action with nothing but paths drops them at
  // 0,0. tell() adds the window's label and page number.
  PageEvent event{.kind = kind == "enter"   ? PageEvent::Kind::DragEnter
                          : kind == "over"  ? PageEvent::Kind::DragOver
                          : kind == "leave" ? PageEvent::Kind::DragLeave
                                            : PageEvent::Kind::Drop,
                  .paths = action.value("paths", std::vector<std::string>()),
                  .x = action.value("x", 0.0),
                  .y = action.value("y", 0.0)};
  window->tell(std::move(event));
}

// Each key is handled on its own, and an absent one leaves that part of the desktop unchanged.
void HeadlessPlatform::set_desktop(const json& action) {
  if (auto it = action.find("monitors"); it != action.end() && it->is_array()) {
    // The list is replaced, not merged, so a script has to name the monitors it wants to keep.
    m_monitors.clear();
    for (const json& m : *it) {
      // The work area defaults to the full monitor: with x 1920 and width 1280 and no work keys,
      // work_x is 1920 and work_width 1280.
      m_monitors.push_back({.name = m.value("name", ""),
                            .x = m.value("x", 0),
                            .y = m.value("y", 0),
                            .width = m.value("width", 0),
                            .height = m.value("height", 0),
                            .work_x = m.value("work_x", m.value("x", 0)),
                            .work_y = m.value("work_y", m.value("y", 0)),
                            .work_width = m.value("work_width", m.value("width", 0)),
                            .work_height = m.value("work_height", m.value("height", 0)),
                            .scale_factor = m.value("scale_factor", 1.0),
                            .primary = m.value("primary", false)});
    }
  }
  if (auto it = action.find("cursor"); it != action.end()) {
    // A two-element array sets the position; another value, such as null, means that the position
    // is unknown.
    m_cursor = it->is_array() && it->size() == 2
                   ? std::optional(std::pair((*it)[0].get<double>(), (*it)[1].get<double>()))
                   : std::nullopt;
  }
  // Naming the current theme again raises no event. m_theme is updated before the handler is
  // called, so a handler that asks theme() gets the new value.
  if (auto it = action.find("theme"); it != action.end() && it->is_string() && *it != m_theme) {
    m_theme = it->get<std::string>();
    if (m_app_events) m_app_events({.kind = AppEvent::Kind::ThemeChanged, .theme = m_theme});
  }
}

// Sets the flag before raising the event, so the handler sees the new state. The flags of other
// windows are left alone.
void HeadlessPlatform::focus_window(const json& action) {
  auto* window = window_of(action);
  if (!window) return;
  const bool focused = action.value("focused", true);
  window->set_focused(focused);
  if (m_app_events)
    m_app_events({.kind = focused ? AppEvent::Kind::WindowFocused : AppEvent::Kind::WindowBlurred,
                  .window_label = window->label()});
}

// Runs on the input thread, which parses lines but leaves their execution to the UI thread. A line
// may be split over several reads, so its beginning waits in buffer until the newline arrives;
// text with no newline at end of input is not run.
void HeadlessPlatform::read_actions(int fd) {
  // An action is a bridge request at most, plus its envelope. A longer line is dropped as it
  // arrives, never held or parsed, and answered as the bridge answers a request over its cap.
  constexpr std::size_t kMaxActionBytes = kMaxBridgeRequestBytes + (64u << 10);
  std::string buffer;
  bool skipping = false;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // no more actions; the shell runs on
    std::string_view data(chunk, static_cast<std::size_t>(n));
    while (!data.empty()) {
      const std::size_t newline = data.find('\n');
      const std::string_view piece = data.substr(0, newline);
      // From "ab\ncd" the first pass takes "ab" and leaves "cd"; the second finds no newline, puts
      // "cd" in the buffer and goes back to reading.
      data.remove_prefix(newline == std::string_view::npos ? data.size() : newline + 1);
      if (!skipping) buffer.append(piece);
      // Checked after the append, so the buffer can pass the limit by at most one chunk before it
      // is released.
      if (!skipping && buffer.size() > kMaxActionBytes) {
        skipping = true;
        // Swapping with an empty string gives the memory back, whereas clear() would usually keep
        // the capacity.
        std::string().swap(buffer);
      }
      if (newline == std::string_view::npos) break;
      // The newline that ends an oversized line is reached: it is answered once, and the next line
      // is read normally.
      if (skipping) {
        skipping = false;
        emit({{"op", "invoke-result"}, {"ok", false}, {"error", kBridgeRequestTooLarge}});
        continue;
      }
      // Exceptions are turned off, so malformed text comes back as a discarded value. An empty
      // line counts as malformed too and gets a bad-action record.
      json action = json::parse(buffer, nullptr, false);
      if (action.is_discarded() || !action.is_object()) {
        emit({{"op", "bad-action"}, {"line", buffer}});
      } else {
        // The queue is first in, first out, so actions are performed in the order of their lines.
        post([this, action = std::move(action)] { perform(action); });
      }
      buffer.clear();
    }
  }
}

// The returned function may be called from any thread, since emit() locks the output. It holds a
// plain pointer to this platform and must not be called after the platform is gone.
std::function<void(const DiagnosticRecord&)> HeadlessPlatform::diagnostic_sink() {
  return [this](const DiagnosticRecord& record) {
    emit({{"op", "log"},
          {"level", level_name(record.level)},
          {"target", record.target},
          {"message", record.message}});
  };
}

void HeadlessPlatform::set_application_identity(const ApplicationIdentity& identity) {
  CORVANTA_ASSERT_UI_THREAD(m_ui_thread.is_current());
  m_application_name = identity.name;
  m_application_id = identity.id;
}

// Records the code and does nothing else; it neither stops the loop nor ends the process.
void HeadlessPlatform::will_exit(int code) {
  emit({{"op", "exit"}, {"code", code}});
}

// There is no display to connect to, so this succeeds without doing anything.
Result<void> open_window_system(Platform&) {
  return {};
}

std::unique_ptr<Platform> create_platform() {
  // Block the termination signals in every thread the process will create, so that only the
  // loop's signal thread takes them (children get their own mask back when spawned).
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : kTerminationSignals) sigaddset(&set, signal_number);
  // Changes the calling thread's mask, which later threads inherit. A thread started earlier could
  // still receive a termination signal and let its default action end the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return std::make_unique<HeadlessPlatform>(STDERR_FILENO, STDIN_FILENO);
}

}  // namespace corvanta::platform
