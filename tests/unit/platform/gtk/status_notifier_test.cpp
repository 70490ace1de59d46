// The D-Bus tray item, the shell's and pages' alike, against a private session bus. The test plays
// the watcher and the host on a connection of its own; everything runs on the default GLib main
// context of the test thread, so every exchange is driven by pumping that context with a deadline.

#include "platform/gtk/status_notifier.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/status_notifier_protocol.h"

// POSIX leaves this declaration to the program. It is passed to posix_spawnp so that the bus
// daemon inherits the test's environment.
extern char** environ;

namespace corvanta::platform {
namespace {

namespace fs = std::filesystem;
namespace sni = platform::sni;
using gtk::GErrorPtr;
using gtk::GObjectPtr;
using namespace std::chrono_literals;

// Gives up one reference, so a VariantPtr must be handed a reference it owns. The getters and
// finish functions used here return such references; the floating results of g_variant_new go
// straight into the calls that consume them.
struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

constexpr auto kDeadline = 5s;

// Pumps the default main context until `done` holds or the deadline passes.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kDeadline) {
  // The timer writes to this flag on the stack, so its source must be gone before the function
  // returns.
  bool expired = false;
  // Besides setting the flag, the timer wakes the blocking iteration below, which could otherwise
  // sleep for ever when no other source becomes ready.
  const guint timer = g_timeout_add(
      static_cast<guint>(limit.count()),
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  // A timer that has fired has already removed itself through G_SOURCE_REMOVE. Removing it a
  // second time would log a critical message, which the fixture makes fatal.
  if (!expired) g_source_remove(timer);
  // Asks once more instead of returning !expired, so a condition that came true in the same
  // iteration as the timeout still counts.
  return done();
}

// Lets already queued work run, for checks that something did NOT happen.
void settle() {
  // The condition never holds, so this pumps for the full 200 ms. The false result is expected and
  // ignored.
  run_until([] { return false; }, 200ms);
}

// The outcome of one call: `value` holds the reply, or it is null and `error` holds the message.
struct Reply {
  VariantPtr value;
  std::string error;
};

// An asynchronous call completed by pumping the loop, so the in-process item can answer it.
Reply call(GDBusConnection* bus, const std::string& destination, const char* path,
           const char* interface, const char* method, GVariant* parameters) {
  // Shared with the callback through a raw pointer. It lives on this stack frame, so the callback
  // has to run before the function returns.
  struct Pending {
    bool done = false;
    Reply reply;
  } pending;
  // The D-Bus timeout of 3000 ms is shorter than the 10 s pump below. A peer that never answers
  // therefore still ends in the callback, as an error, while `pending` is alive.
  g_dbus_connection_call(
      bus, destination.c_str(), path, interface, method, parameters, nullptr,
      G_DBUS_CALL_FLAGS_NONE, 3000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        GErrorPtr error;
        // The finish function returns a reference owned by the caller, or null with the error set,
        // so the message is read only in the null case.
        p->reply.value.reset(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
        if (!p->reply.value) p->reply.error = error.message();
        p->done = true;
      },
      &pending);
  if (!run_until([&] { return pending.done; }, 10s)) {
    // Only a callback that never ran fails the test here. An ordinary D-Bus error comes back in
    // `Reply::error`, because some tests expect the call to fail.
    ADD_FAILURE() << method << " got no answer";
    return {nullptr, "no answer"};
  }
  // The explicit move is needed: a member of a local is not moved implicitly on return, and a
  // Reply cannot be copied because it owns its variant.
  return std::move(pending.reply);
}

Reply call_bus(GDBusConnection* bus, const char* method, GVariant* parameters) {
  return call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
              parameters);
}

bool name_has_owner(GDBusConnection* bus, const std::string& name) {
  Reply reply = call_bus(bus, "NameHasOwner", g_variant_new("(s)", name.c_str()));
  // The "b" format writes a gboolean, which has the size of an int, so a C++ bool must not be
  // passed here. A failed call leaves it FALSE and reads as "not owned".
  gboolean owned = FALSE;
  if (reply.value) g_variant_get(reply.value.get(), "(b)", &owned);
  return owned;
}

// A session bus of the test's own, so no desktop's watcher or items interfere.
class PrivateBus {
 public:
  PrivateBus() {
    // mkdtemp replaces the six X characters in place, so the path needs a writable buffer.
    // Afterwards `pattern` holds the real directory name.
    std::string pattern = (fs::temp_directory_path() / "corvanta-dbus-XXXXXX").string();
    // This and the other early exits of the constructor leave the address empty, which is how
    // SetUpTestSuite notices that there is no bus.
    if (!mkdtemp(pattern.data())) return;
    m_dir = pattern;
    const fs::path config = m_dir / "session.conf";
    // The temporary stream is closed at the end of this statement, so the configuration is
    // complete on disk before the daemon reads it. The daemon puts its socket in the same
    // directory, so removing the directory clears both.
    std::ofstream(config)
        << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)"
        << m_dir.string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    int out[2];
    // Both ends are closed in the child on exec. The copy that dup2 makes as its standard output
    // does not carry the flag, so only that one stays open there.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string config_arg = "--config-file=" + config.string();
    // --nofork keeps the daemon in the spawned process, so `m_pid` is the process to stop later.
    // The argument strings, `config_arg` among them, must live until the spawn call returns.
    std::vector<char*> argv = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--nofork"),
                               const_cast<char*>("--print-address"), config_arg.data(), nullptr};
    const int spawned =
        posix_spawnp(&m_pid, "dbus-daemon", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its write end. While it stayed open, a daemon that died early would
    // never show up as end of file on the read end.
    close(out[1]);
    if (spawned != 0) {
      // After a failed spawn the pid is unspecified. The -1 keeps the destructor from signalling
      // or waiting for anything.
      m_pid = -1;
      close(out[0]);
      return;
    }
    // The daemon prints its address once it listens; give it ten seconds.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      // Polling in steps of 100 ms lets the loop check its deadline even when the daemon prints
      // nothing. A timeout or an interrupted poll simply goes round again.
      pollfd fd{out[0], POLLIN, 0};
      if (poll(&fd, 1, 100) <= 0) continue;
      char buffer[512];
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      // End of file or a read error means that no address will come, so the wait ends early.
      if (n <= 0) break;
      // The address may arrive in pieces, so they are collected until a newline is seen.
      line.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    // The newline is cut off. A line that never got its newline is treated as no address, since it
    // may be incomplete.
    if (auto end = line.find('\n'); end != std::string::npos) m_address = line.substr(0, end);
  }

  ~PrivateBus() {
    // The check matters because kill with -1 would signal every process the user is allowed to
    // signal. Waiting afterwards reaps the daemon and makes sure it is gone before its directory
    // is removed.
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
    std::error_code ignored;
    // The overload with an error code does not report failures by throwing, which a destructor
    // could not pass on.
    if (!m_dir.empty()) fs::remove_all(m_dir, ignored);
  }

  const std::string& address() const { return m_address; }

 private:
  fs::path m_dir;
  pid_t m_pid = -1;
  std::string m_address;
};

// GDBus checks incoming calls against this description before it calls the handlers below. That is
// why method_call does not look at the method name and get_property has just two names to tell
// apart.
constexpr const char kWatcherIntrospection[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

// `service` is the argument the item passed, and `sender` is the unique connection name the bus
// put on the message. Together they show which connection registered which name.
struct Registration {
  std::string service;
  std::string sender;
};

// The watcher side, on a connection of its own, recording what items register.
class FakeWatcher {
 public:
  // The object is exported before the name is requested, so an item that calls as soon as the name
  // appears finds it in place. The constructor pumps the main context while it waits for the bus
  // to answer.
  explicit FakeWatcher(GDBusConnection* bus) : m_bus(bus) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherIntrospection, nullptr);
    // The handlers are lambdas without captures, as C function pointers require. The watcher
    // reaches them through the user data pointer instead.
    static const GDBusInterfaceVTable vtable = {
        .method_call =
            [](GDBusConnection*, const char* sender, const char*, const char*, const char*,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
              // "&s" borrows the string from the parameters without copying it. The copy is made
              // when the Registration is stored, so the record outlives the call.
              const char* service = nullptr;
              g_variant_get(parameters, "(&s)", &service);
              static_cast<FakeWatcher*>(self)->registrations.push_back({service, sender});
              g_dbus_method_invocation_return_value(invocation, nullptr);
            },
        .get_property = [](GDBusConnection*, const char*, const char*, const char*,
                           const char* name, GError**, gpointer) -> GVariant* {
          // The only other readable property is IsStatusNotifierHostRegistered, so every other
          // name gets TRUE: the watcher claims that a host is there to show items.
          if (std::string_view(name) == "ProtocolVersion") return g_variant_new_int32(0);
          return g_variant_new_boolean(TRUE);
        },
        .set_property = nullptr,
        .padding = {},
    };
    // Registers the address of this object, so a FakeWatcher must not move while it is exported.
    // The destructor takes the registration back.
    m_registration = g_dbus_connection_register_object(bus, sni::kWatcherPath, node->interfaces[0],
                                                       &vtable, this, nullptr, nullptr);
    // The registration keeps its own reference to the interface description, so the parsed node
    // can be released here.
    g_dbus_node_info_unref(node);
    // In D-Bus, flag 4 means not to queue for a name that is taken, and result 1 means the caller
    // is now its primary owner. If another connection held the name, `owned` would be false at
    // once instead of the watcher waiting in line.
    Reply reply = call_bus(bus, "RequestName", g_variant_new("(su)", sni::kWatcherName, 4u));
    guint32 result = 0;
    if (reply.value) g_variant_get(reply.value.get(), "(u)", &result);
    owned = m_registration != 0 && result == 1;
  }

  ~FakeWatcher() {
    if (m_registration) g_dbus_connection_unregister_object(m_bus, m_registration);
    // This is a full round trip, so a successful release is complete when the destructor returns.
    // Tests that play a restart rely on it, because the next watcher does not queue for the name.
    call_bus(m_bus, "ReleaseName", g_variant_new("(s)", sni::kWatcherName));
  }

  bool owned = false;
  std::vector<Registration> registrations;

 private:
  // Borrowed from the fixture. The watcher uses it in its destructor, so it must be destroyed
  // before the host connection is closed.
  GDBusConnection* m_bus;
  guint m_registration = 0;
};

// What the handlers were given. A menu choice adds one element to both menu_ids and menu_tokens,
// so equal indexes belong together. The handlers keep a reference to this object, so tests declare
// it before the item.
struct Recorded {
  std::vector<std::string> menu_ids;
  std::vector<std::string> menu_tokens;
  std::vector<TrayEvent> events;
};

// Menu entries with their keys; the handler reports the id of the chosen key.
std::optional<platform::MenuEntry> menu_of(
    std::vector<std::tuple<std::uint64_t, std::string, std::string, bool>> items) {
  platform::MenuEntry menu{.kind = platform::MenuEntry::Kind::Menu};
  for (auto& [key, id, label, enabled] : items)
    menu.children.push_back({.kind = platform::MenuEntry::Kind::Item,
                             .key = key,
                             .id = id,
                             .text = label,
                             .enabled = enabled});
  return menu;
}

// The handler receives an entry's numeric key, so `ids` has to repeat the keys given to menu_of. A
// key that is not in the map is recorded as "?" and makes the later comparison fail instead of
// passing unnoticed.
TrayMenuHandler recording_menu(Recorded& recorded, std::map<std::uint64_t, std::string> ids) {
  return [&recorded, ids](std::uint64_t key, const std::string& token) {
    auto it = ids.find(key);
    recorded.menu_ids.push_back(it == ids.end() ? "?" : it->second);
    recorded.menu_tokens.push_back(token);
  };
}

// Every byte is zero except in the first and last pixel. Their four bytes all differ, so a wrong
// channel order shows, and the last pixel shows whether the conversion reaches the end of the 32 *
// 32 * 4 = 4096 bytes.
Image test_icon() {
  Image icon{.width = 32, .height = 32, .rgba = std::vector<std::uint8_t>(32 * 32 * 4, 0)};
  const std::uint8_t first[] = {0x11, 0x22, 0x33, 0x44};
  const std::uint8_t last[] = {0xaa, 0xbb, 0xcc, 0xdd};
  std::copy(std::begin(first), std::end(first), icon.rgba.begin());
  std::copy(std::begin(last), std::end(last), icon.rgba.end() - 4);
  return icon;
}

// The common starting point, which tests change before creating the item. Keys 1 and 2 occur in
// both the menu and the handler's map, so a test that replaces the menu and checks choices must
// replace the handler too.
TrayOptions tray_options(Recorded& recorded, Image icon = test_icon()) {
  return TrayOptions{
      .id = "main-tray",
      .state = {.icon = std::move(icon),
                .icon_is_template = false,
                .menu = menu_of({{1, "show", "Show Corvanta", true}, {2, "quit", "Quit", true}}),
                .menu_on_left_click = false},
      .on_event = [&recorded](const TrayEvent& event) { recorded.events.push_back(event); },
      .on_menu = recording_menu(recorded, {{1, "show"}, {2, "quit"}}),
  };
}

Result<std::unique_ptr<Tray>> create_item(TrayOptions options, gtk::ItemIdentity identity = {}) {
  return gtk::create_status_notifier(std::move(options), std::move(identity));
}

// The initial values are those the menu protocol gives to a property that is left out of a reply,
// so menu_layout overwrites only what was sent.
struct ShownEntry {
  gint32 id = 0;
  std::string label;
  bool enabled = true;
  bool visible = true;
  std::string type = "standard";
  bool has_submenu = false;
};

// Two connections meet on one private bus: the process's shared session connection, opened once
// for the suite, and a host connection made afresh for each test. Since both are served by this
// thread, a test must wait by pumping and never block on the item.
class StatusNotifierTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One bus serves the whole suite, because the shared session connection is opened once from
    // the environment and stays with that bus for as long as it is referenced.
    s_bus = new PrivateBus();
    ASSERT_FALSE(s_bus->address().empty()) << "dbus-daemon did not start";
    // Before anything in the process opens the shared session connection.
    setenv("DBUS_SESSION_BUS_ADDRESS", s_bus->address().c_str(), 1);
    GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(shared, nullptr);
    // The daemon goes away before the process ends; that must not end the process.
    g_dbus_connection_set_exit_on_close(shared, FALSE);
    s_item_bus = shared;
    // A critical from GLib or the menu library is a defect of the item.
    g_log_set_always_fatal(
        static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
  }

  // SniHostTest inherits this pair of functions, so it runs once for each of the two suites.
  // Dropping the shared connection and clearing both pointers lets the second suite start with a
  // bus of its own.
  static void TearDownTestSuite() {
    if (s_item_bus) g_object_unref(s_item_bus);
    s_item_bus = nullptr;
    delete s_bus;
    s_bus = nullptr;
  }

  void SetUp() override {
    // Null when the suite's set-up stopped at one of its assertions, which only leave that
    // function.
    ASSERT_NE(s_item_bus, nullptr);
    GErrorPtr error;
    // Opened by address because g_bus_get_sync would hand back the shared connection. The message
    // bus flag makes it introduce itself to the daemon and receive a unique name, without which it
    // could not take part in bus traffic.
    m_host = GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
        s_bus->address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error.out()));
    ASSERT_TRUE(m_host) << error.message();
    g_dbus_connection_set_exit_on_close(m_host.get(), FALSE);
  }

  void TearDown() override {
    // TearDown also runs after a failed SetUp, so the connection may be missing.
    if (m_host) g_dbus_connection_close_sync(m_host.get(), nullptr, nullptr);
  }

  GDBusConnection* host() const { return m_host.get(); }

  std::unique_ptr<FakeWatcher> start_watcher() {
    auto watcher = std::make_unique<FakeWatcher>(host());
    EXPECT_TRUE(watcher->owned);
    return watcher;
  }

  // Creates the item and waits until the watcher has heard of it.
  std::unique_ptr<Tray> create_registered(FakeWatcher& watcher, TrayOptions options,
                                          gtk::ItemIdentity identity = {}) {
    auto item = create_item(std::move(options), std::move(identity));
    EXPECT_TRUE(item) << (item ? "" : item.error().message);
    // The failure is already recorded at this point. Callers check the returned pointer with an
    // assertion of their own before they use it.
    if (!item) return nullptr;
    // Waits for the count to grow, not for the list to be non-empty, because the watcher may
    // already hold registrations from earlier items of the same test.
    const std::size_t before = watcher.registrations.size();
    EXPECT_TRUE(run_until([&] { return watcher.registrations.size() > before; }));
    return std::move(*item);
  }

  // Returns the newest registration. A test with several items must read it before it creates the
  // next one, or index `registrations` itself.
  std::string item_service(const FakeWatcher& watcher) const {
    return watcher.registrations.empty() ? "" : watcher.registrations.back().service;
  }

  VariantPtr item_property(const std::string& service, const char* name) {
    // Get answers with a variant inside a tuple. The "v" format unwraps it and hands out a new
    // reference, which the returned pointer takes over.
    Reply reply = call(host(), service, sni::kItemPath, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", sni::kItemInterface, name));
    EXPECT_TRUE(reply.value) << name << ": " << reply.error;
    if (!reply.value) return nullptr;
    GVariant* inner = nullptr;
    g_variant_get(reply.value.get(), "(v)", &inner);
    return VariantPtr(inner);
  }

  std::vector<ShownEntry> menu_layout(const std::string& service) {
    // Asks for the menu from the root (0), to any depth (-1), with an empty list of names, which
    // stands for all properties. "@as" inserts the ready-made array as it is.
    Reply reply = call(host(), service, sni::kMenuPath, sni::kMenuInterface, "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    EXPECT_TRUE(reply.value) << reply.error;
    std::vector<ShownEntry> entries;
    if (!reply.value) return entries;
    // The reply is a revision number followed by the root node, and a node is (id, properties,
    // children). Index 1 therefore picks the root and index 2 its children. The root itself is not
    // returned as an entry.
    VariantPtr root(g_variant_get_child_value(reply.value.get(), 1));
    VariantPtr children(g_variant_get_child_value(root.get(), 2));
    for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
      VariantPtr boxed(g_variant_get_child_value(children.get(), i));
      // Children travel as an array of variants, so each has to be unwrapped before its three
      // fields can be read.
      VariantPtr child(g_variant_get_variant(boxed.get()));
      ShownEntry entry;
      VariantPtr props(g_variant_get_child_value(child.get(), 1));
      VariantPtr grandchildren(g_variant_get_child_value(child.get(), 2));
      g_variant_get_child(child.get(), 0, "i", &entry.id);
      const char* text = nullptr;
      gboolean flag = TRUE;
      // A lookup that finds nothing returns FALSE, and the default in ShownEntry stands. The text
      // is borrowed from `props` and copied on assignment.
      if (g_variant_lookup(props.get(), "label", "&s", &text)) entry.label = text;
      if (g_variant_lookup(props.get(), "type", "&s", &text)) entry.type = text;
      if (g_variant_lookup(props.get(), "enabled", "b", &flag)) entry.enabled = flag;
      flag = TRUE;
      if (g_variant_lookup(props.get(), "visible", "b", &flag)) entry.visible = flag;
      // Either sign is enough: the property that announces a submenu, or children that are
      // actually there.
      entry.has_submenu = g_variant_lookup(props.get(), "children-display", "&s", &text) ||
                          g_variant_n_children(grandchildren.get()) > 0;
      entries.push_back(entry);
    }
    return entries;
  }

  // Plays a host reporting a click on entry `id`. The reply only says that the event was received,
  // so tests wait separately for the handler.
  Reply menu_event(const std::string& service, gint32 id) {
    return call(host(), service, sni::kMenuPath, sni::kMenuInterface, "Event",
                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  }

  static PrivateBus* s_bus;
  static GDBusConnection* s_item_bus;

 private:
  GObjectPtr<GDBusConnection> m_host;
};

PrivateBus* StatusNotifierTest::s_bus = nullptr;
GDBusConnection* StatusNotifierTest::s_item_bus = nullptr;

TEST_F(StatusNotifierTest, RegistersItsOwnBusNameWithTheWatcher) {
  auto watcher = start_watcher();
  Recorded recorded;
  auto item = create_registered(*watcher, tray_options(recorded));
  ASSERT_TRUE(item);
  ASSERT_EQ(watcher->registrations.size(), 1u);

  const Registration& registration = watcher->registrations.front();
  // The name must hold this process's id and a number, so process 1234 could register
  // org.kde.StatusNotifierItem-1234-1. The dots are escaped and regex_match covers the whole
  // string, so extra text on either side fails.
  const std::regex expected(fmt::format(R"(org\.kde\.StatusNotifierItem-{}-\d+)", getpid()));
  EXPECT_TRUE(std::regex_match(registration.service, expected)) << registration.service;
  // A connection of the item's own, not the process's shared one.
  EXPECT_NE(registration.sender, g_dbus_connection_get_unique_name(s_item_bus));

  // Asks the bus who owns the registered name, to show that it belongs to the same connection that
  // called the watcher.
  Reply owner =
      call_bus(host(), "GetNameOwner", g_variant_new("(s)", registration.service.c_str()));
  ASSERT_TRUE(owner.value) << owner.error;
  const char* unique = nullptr;
  g_variant_get(owner.value.get(), "(&s)", &unique);
  EXPECT_EQ(unique, registration.sender);
}

// Each item has its own connection, so the shell's item and pages' items are shown side by side,
// each under a fresh name with its own menu.
TEST_F(StatusNotifierTest, SeveralItemsAtOnceEachUnderAFreshName) {
  auto watcher = start_watcher();
  Recorded recorded;
  auto first = create_registered(*watcher, tray_options(recorded));
  ASSERT_TRUE(first);
  auto options = tray_options(recorded);
  options.id = "page-item";
  options.state.menu = menu_of({{7, "only", "Only", true}});
  auto second = create_registered(*watcher, std::move(options));
  ASSERT_TRUE(second);
  ASSERT_EQ(watcher->registrations.size(), 2u);
  EXPECT_NE(watcher->registrations[0].service, watcher->registrations[1].service);
  EXPECT_EQ(menu_layout(watcher->registrations[0].service).size(), 2u);
  EXPECT_EQ(menu_layout(watcher->registrations[1].service).size(), 1u);

  // The first item gives up its name before the third is made. The comparison of registrations 0
  // and 2 then shows that a freed name is not handed out again.
  first.reset();
  auto third = create_registered(*watcher, tray_options(recorded));
  ASSERT_TRUE(third);
  ASSERT_EQ(watcher->registrations.size(), 3u);
  EXPECT_NE(watcher->registrations[0].service, watcher->registrations[2].service);
  // item_service returns the newest registration, here the third item's, which has the two
  // standard entries again.
  EXPECT_EQ(menu_layout(item_service(*watcher)).size(), 2u);
}

TEST_F(StatusNotifierTest, ExportsTheItemProperties) {
  auto watcher = start_watcher();
  Recorded recorded;
  auto item = create_registered(*watcher, tray_options(recorded));
  ASSERT_TRUE(item);
  const std::string service = item_service(*watcher);

  const struct {
    const char* name;
    const char* value;
  } strings[] = {{"Category", "ApplicationStatus"},
                 {"Id", "main-tray"},
                 {"Status", "Active"},
                 {"IconThemePath", ""}};
  for (const auto& expected : strings) {
    VariantPtr value = item_property(service, expected.name);
    ASSERT_TRUE(value);
    EXPECT_STREQ(g_variant_get_string(value.get(), nullptr), expected.value) << expected.name;
  }

  VariantPtr is_menu = item_property(service, "ItemIsMenu");
  ASSERT_TRUE(is_menu);
  EXPECT_FALSE(g_variant_get_boolean(is_menu.get())) << "a primary click must reach Activate";

  VariantPtr menu = item_property(service, "Menu");
  ASSERT_TRUE(menu);
  // g_variant_get_string accepts plain strings as well as object paths, so the text comparison
  // alone would not notice a wrong type.
  EXPECT_TRUE(g_variant_is_of_type(menu.get(), G_VARIANT_TYPE_OBJECT_PATH));
  EXPECT_STREQ(g_variant_get_string(menu.get(), nullptr), sni::kMenuPath);

  VariantPtr tooltip = item_property(service, "ToolTip");
  ASSERT_TRUE(tooltip);
  const char *icon_name = nullptr, *title = nullptr, *text = nullptr;
  GVariantIter* pixmaps = nullptr;
  // No tooltip was set, but the property must still have its full structure with empty parts. The
  // three texts are borrowed from `tooltip`; the iterator is allocated and has to be freed.
  g_variant_get(tooltip.get(), "(&sa(iiay)&s&s)", &icon_name, &pixmaps, &title, &text);
  EXPECT_STREQ(icon_name, "");
  EXPECT_STREQ(title, "");
  EXPECT_STREQ(text, "");
  EXPECT_EQ(g_variant_iter_n_children(pixmaps), 0u);
  g_variant_iter_free(pixmaps);
}

TEST_F(StatusNotifierTest, IconPixmapIsArgbInNetworkByteOrder) {
  auto watcher = start_watcher();
  Recorded recorded;
  auto item = create_registered(*watcher, tray_options(recorded));
  ASSERT_TRUE(item);

  VariantPtr pixmaps = item_property(item_service(*watcher), "IconPixmap");
  ASSERT_TRUE(pixmaps);
  ASSERT_EQ(g_variant_n_children(pixmaps.get()), 1u);
  gint32 width = 0, height = 0;
  GVariant* data = nullptr;
  // "@ay" returns the byte array as a variant of its own with a new reference, which `bytes` takes
  // over. The data pointer read from it below is valid only as long as `bytes` lives.
  g_variant_get_child(pixmaps.get(), 0, "(ii@ay)", &width, &height, &data);
  VariantPtr bytes(data);
  EXPECT_EQ(width, 32);
  EXPECT_EQ(height, 32);
  gsize size = 0;
  const auto* argb = static_cast<const std::uint8_t*>(
      g_variant_get_fixed_array(bytes.get(), &size, sizeof(std::uint8_t)));
  ASSERT_EQ(size, 4096u);
  // RGBA 11 22 33 44 becomes alpha first: 44 11 22 33.
  EXPECT_EQ(std::vector<std::uint8_t>(argb, argb + 4),
            (std::vector<std::uint8_t>{0x44, 0x11, 0x22, 0x33}));
  // The last pixel, RGBA aa bb cc dd, must arrive as dd aa bb cc, so the conversion has to run to
  // the end of the buffer.
  EXPECT_EQ(std::vector<std::uint8_t>(argb + size - 4, argb + size),
            (std::vector<std::uint8_t>{0xdd, 0xaa, 0xbb, 0xcc}));
}

TEST_F(StatusNotifierTest, IconsOfEverySize) {
  const struct {
    std::uint32_t width, height;
    std::size_t bytes;
    bool accepted;
    std::size_t pixmaps;
  } cases[] = {
      {0, 0, 0, true, 0},            // no default icon: an empty image, no pixmap
      {16, 8, 16 * 8 * 4, true, 1},  // not square
      {32, 32, 100, false, 0},       // data shorter than the size says
      {0, 0, 4, false, 0},           // data without a size
  };
  auto watcher = start_watcher();
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{} with {} bytes", c.width, c.height, c.bytes));
    Recorded recorded;
    auto options = tray_options(recorded, Image{.width = c.width,
                                                .height = c.height,
                                                .rgba = std::vector<std::uint8_t>(c.bytes, 0x7f)});
    // A bad image is refused at creation, so nothing will register. create_registered would record
    // a failure here, which is why create_item is called directly.
    if (!c.accepted) {
      auto item = create_item(std::move(options));
      ASSERT_FALSE(item);
      EXPECT_EQ(item.error().kind, Error::Kind::InvalidInput);
      continue;
    }
    // The 16 by 8 icon passes with 16 * 8 * 4 = 512 bytes. The empty one is accepted too, but the
    // host must then see no pixmap at all, not one of size zero.
    auto item = create_registered(*watcher, std::move(options));
    ASSERT_TRUE(item);
    VariantPtr pixmaps = item_property(item_service(*watcher), "IconPixmap");
    ASSERT_TRUE(pixmaps);
    EXPECT_EQ(g_variant_n_children(pixmaps.get()), c.pixmaps);
  }
}

TEST_F(StatusNotifierTest, MenuHoldsExactlyTheTwoCommands) {
  auto watcher = start_watcher();
  Recorded recorded;
  auto item = create_registered(*watcher, tray_options(recorded));
  ASSERT_TRUE(item);

  const auto entries = menu_layout(item_service(*watcher));
  ASSERT_EQ(entries.size(), 2u);
  const char* labels[] = {"Show Corvanta", "Quit"};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(labels[i]);
    EXPECT_EQ(entries[i].label, labels[i]);
    EXPECT_EQ(entries[i].type, "standard");
    EXPECT_TRUE(entries[i].enabled);
    EXPECT_TRUE(entries[i].visible);
    EXPECT_FALSE(entries[i].has_submenu);
  }
}

TEST_F(StatusNotifierTest, LabelsAreShownLiterallyAndDisabledEntriesDoNothing) {
  auto watcher = start_watcher();
  Recorded recorded;
  auto options = tray_options(recorded);
  options.state.menu = menu_of({{11, "save_as", "Save_As", true}, {12, "off", "Off", false}});
  // The disabled entry is in the map as well, so an unwanted call would be recorded as "off" and
  // not just as an unknown key.
  options.on_menu = recording_menu(recorded, {{11, "save_as"}, {12, "off"}});
  auto item = create_registered(*watcher, std::move(options));
  ASSERT_TRUE(item);

  const auto entries = menu_layout(item_service(*watcher));
  ASSERT_EQ(entries.size(), 2u);
  // A lone underscore would mark an access key and vanish from the label.
  EXPECT_EQ(entries[0].label, "Save__As");
  EXPECT_FALSE(entries[1].enabled);

  // The event is sent although the entry is disabled. The call itself must still be answered; only
  // the handler has to stay silent, and settle gives a late call time to show up.
  ASSERT_TRUE(menu_event(item_service(*watcher), entries[1].id).value);
  settle();
  EXPECT_TRUE(recorded.menu_ids.empty());
}

TEST_F(StatusNotifierTest, ChoosingAnEntryReportsItsExactId) {
  auto watcher = start_watcher();
  Recorded recorded;
  auto item = create_registered(*watcher, tray_options(recorded));
  ASSERT_TRUE(item);
  const std::string service = item_service(*watcher);
  const auto entries = menu_layout(service);
  ASSERT_EQ(entries.size(), 2u);

  // The first entry comes up again at the end, to show that it can still be chosen after another
  // one was.
  const struct {
    const char* label;
    const char* id;
  } cases[] = {{"Show Corvanta", "show"}, {"Quit", "quit"}, {"Show Corvanta", "show"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto entry = std::find_if(entries.begin(), entries.end(),
                                    [&](const ShownEntry& e) { return e.label == c.label; });
    ASSERT_NE(entry, entries.end());
    recorded.menu_ids.clear();
    Reply reply = menu_event(service, entry->id);
    ASSERT_TRUE(reply.value) << reply.error;
    // Waits for the first report, then settles so that a second report of the same choice would be
    // recorded too. The comparison with a one-element list would catch it.
    ASSERT_TRUE(run_until([&] { return !recorded.menu_ids.empty(); }));
    settle();
    EXPECT_EQ(recorded.menu_ids, std::vector<std::string>{c.id});
  }
  EXPECT_TRUE(recorded.events.empty()) << "choosing a menu entry is not a click on the icon";
}

TEST_F(StatusNotifierTest, ActivationMethodsDeliverCompletedClicks) {
  auto watcher = start_watcher();
  Recorded recorded;
  auto item = create_registered(*watcher, tray_options(recorded));
  ASSERT_TRUE(item);
  const std::string service = item_service(*watcher);

  // The arguments are built by a function because a new variant is floating and the call consumes
  // it, so each call needs a fresh one. A row without a button expects no event.
  const struct {
    const char* method;
    GVariant* (*parameters)();
    std::optional<MouseButton> button;
  } cases[] = {
      {"Activate", [] { return g_variant_new("(ii)", 10, 20); }, MouseButton::Left},
      {"SecondaryActivate", [] { return g_variant_new("(ii)", 10, 20); }, MouseButton::Middle},
      {"ContextMenu", [] { return g_variant_new("(ii)", 10, 20); }, MouseButton::Right},
      {"Scroll", [] { return g_variant_new("(is)", 120, "vertical"); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    recorded.events.clear();
    Reply reply =
        call(host(), service, sni::kItemPath, sni::kItemInterface, c.method, c.parameters());
    ASSERT_TRUE(reply.value) << reply.error;
    settle();
    if (!c.button) {
      EXPECT_TRUE(recorded.events.empty());
      continue;
    }
    // D-Bus reports a click as one call, while the handler gets two events in order: the button
    // going down, then up.
    ASSERT_EQ(recorded.events.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(recorded.events[i].kind, TrayEvent::Kind::Click);
      EXPECT_EQ(recorded.events[i].button, *c.button);
    }
    EXPECT_EQ(recorded.events[0].state, ButtonState::Down);
    EXPECT_EQ(recorded.events[1].state, ButtonState::Up);
  }
  EXPECT_TRUE(recorded.menu_ids.empty());
}

// A host hands a token over before it activates the item; the release of that click, or the
// next menu choice, carries it, and only once.
TEST_F(StatusNotifierTest, AnActivationTokenGoesWithTheNextClickOrChoice) {
  auto watcher = start_watcher();
  Recorded recorded;
  auto item = create_registered(*watcher, tray_options(recorded));
  ASSERT_TRUE(item);
  const std::string service = item_service(*watcher);
  // An assertion that fails inside these lambdas leaves only the lambda, and the test itself goes
  // on.
  const auto provide = [&](const char* token) {
    Reply reply = call(host(), service, sni::kItemPath, sni::kItemInterface,
                       "ProvideXdgActivationToken", g_variant_new("(s)", token));
    ASSERT_TRUE(reply.value) << reply.error;
  };
  const auto activate = [&] {
    Reply reply = call(host(), service, sni::kItemPath, sni::kItemInterface, "Activate",
                       g_variant_new("(ii)", 0, 0));
    ASSERT_TRUE(reply.value) << reply.error;
    settle();
  };

  // The first click records events 0 (down, no token) and 1 (up, "click-token"). The second
  // records 2 and 3, and event 3 must carry no token.
  provide("click-token");
  activate();
  ASSERT_EQ(recorded.events.size(), 2u);
  EXPECT_EQ(recorded.events[0].activation_token, "");
  EXPECT_EQ(recorded.events[1].state, ButtonState::Up);
  EXPECT_EQ(recorded.events[1].activation_token, "click-token");
  activate();
  ASSERT_EQ(recorded.events.size(), 4u);
  EXPECT_EQ(recorded.events[3].activation_token, "") << "a token is used once";

  // Reading the menu between the hand-over and the choice must not use up the token.
  provide("menu-token");
  const auto entries = menu_layout(service);
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_TRUE(menu_event(service, entries[0].id).value);
  ASSERT_TRUE(run_until([&] { return !recorded.menu_ids.empty(); }));
  EXPECT_EQ(recorded.menu_ids, std::vector<std::string>{"show"});
  EXPECT_EQ(recorded.menu_tokens, std::vector<std::string>{"menu-token"});
}

// The application's own item names the application by its id and sends its icon at every size a
// host draws, from the bundle's icons, so no host scales a small one up.
TEST_F(StatusNotifierTest, TheApplicationsItemCarriesTheAppIdAndItsIconAtEverySize) {
  std::vector<GObjectPtr<GdkPixbuf>> icons;
  // Four square icons go in, but seven sizes are expected below: 24, 48 and 96 have no source of
  // their own and must be derived.
  for (int size : {16, 32, 64, 128}) {
    auto icon =
        GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size));
    // The fill colour is RGBA, so 0x336699ff is red 33, green 66, blue 99, alpha ff. In the
    // exported order each pixel must start with alpha: ff 33 66 99.
    gdk_pixbuf_fill(icon.get(), 0x336699ffu);
    icons.push_back(std::move(icon));
  }
  // The pixmaps are computed once when the lambda is made and copied into each identity, so all
  // items below start from the same application icon.
  const auto identity = [pixmaps = gtk::app_icon_pixmaps(icons)](std::string exported_id) {
    return gtk::ItemIdentity{
        .exported_id = std::move(exported_id), .app_id = "com.example.app", .app_pixmaps = pixmaps};
  };
  auto watcher = start_watcher();
  Recorded recorded;
  auto options = tray_options(recorded);
  options.state.icon_name = "com.example.app";
  auto item = create_registered(*watcher, std::move(options), identity("com.example.app"));
  ASSERT_TRUE(item);
  const std::string service = item_service(*watcher);

  // The identity's exported id takes the place of "main-tray", the id in the options.
  VariantPtr id = item_property(service, "Id");
  ASSERT_TRUE(id);
  EXPECT_STREQ(g_variant_get_string(id.get(), nullptr), "com.example.app");
  // No display here, so no icon theme that could hold the name: pixels only.
  VariantPtr name = item_property(service, "IconName");
  ASSERT_TRUE(name);
  EXPECT_STREQ(g_variant_get_string(name.get(), nullptr), "");

  VariantPtr pixmaps = item_property(service, "IconPixmap");
  ASSERT_TRUE(pixmaps);
  std::vector<int> sizes;
  for (gsize i = 0; i < g_variant_n_children(pixmaps.get()); ++i) {
    gint32 width = 0, height = 0;
    GVariant* data = nullptr;
    g_variant_get_child(pixmaps.get(), i, "(ii@ay)", &width, &height, &data);
    VariantPtr bytes(data);
    EXPECT_EQ(width, height);
    gsize size = 0;
    const auto* argb = static_cast<const std::uint8_t*>(
        g_variant_get_fixed_array(bytes.get(), &size, sizeof(std::uint8_t)));
    ASSERT_EQ(size, std::size_t(width) * std::size_t(height) * 4);
    EXPECT_EQ(std::vector<std::uint8_t>(argb, argb + 4),
              (std::vector<std::uint8_t>{0xff, 0x33, 0x66, 0x99}));
    sizes.push_back(width);
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 96, 128}));

  // Items given the bundle's icon folder. The application's icon goes out by name as well, with
  // the folder for hosts to search: no icon theme is asked. A page's item that names some other
  // icon keeps its own pixels, and the folder is not its.
  const auto register_named = [&](std::string id, std::string icon_name, gtk::ItemIdentity made) {
    // `made` was passed by value, so the folder is set for this one item only.
    made.icon_theme_path = "/opt/example/icons";
    auto options = tray_options(recorded);
    options.id = std::move(id);
    options.state.icon_name = std::move(icon_name);
    auto registered = create_registered(*watcher, std::move(options), std::move(made));
    EXPECT_TRUE(registered);
    // The item is handed back along with its name because it must stay alive while its properties
    // are read. The name is read right after registering, while it is still the newest.
    return std::pair{std::move(registered), item_service(*watcher)};
  };
  const auto text_property = [&](const std::string& service, const char* name) {
    VariantPtr value = item_property(service, name);
    // A missing property gets a text of its own, since an empty string is a valid answer that some
    // checks below expect.
    return value ? std::string(g_variant_get_string(value.get(), nullptr)) : "<missing>";
  };
  const auto [bundled_item, bundled] =
      register_named("bundled-item", "com.example.app", identity("bundled-item"));
  EXPECT_EQ(text_property(bundled, "IconName"), "com.example.app");
  EXPECT_EQ(text_property(bundled, "IconThemePath"), "/opt/example/icons");

  const auto [page_item, page] = register_named("page-item", "some-other-icon", identity(""));
  VariantPtr page_pixmaps = item_property(page, "IconPixmap");
  ASSERT_TRUE(page_pixmaps);
  // One pixmap means that the page's own 32 by 32 icon was sent; the application's icon would have
  // given seven.
  EXPECT_EQ(g_variant_n_children(page_pixmaps.get()), 1u);
  EXPECT_EQ(text_property(page, "IconName"), "");
  EXPECT_EQ(text_property(page, "IconThemePath"), "");
}

TEST_F(StatusNotifierTest, AHandlerMayDestroyTheItem) {
  auto watcher = start_watcher();
  Recorded recorded;
  // Declared before the handler that captures it by reference, and filled only after the options
  // have been moved away. The handler can then destroy the very item that is calling it.
  std::unique_ptr<Tray> item;
  auto options = tray_options(recorded);
  options.on_event = [&](const TrayEvent& event) {
    recorded.events.push_back(event);
    item.reset();
  };
  item = create_registered(*watcher, std::move(options));
  ASSERT_TRUE(item);
  const std::string service = item_service(*watcher);

  Reply reply = call(host(), service, sni::kItemPath, sni::kItemInterface, "Activate",
                     g_variant_new("(ii)", 0, 0));
  // The host still gets its answer although the item was destroyed while it handled the call.
  ASSERT_TRUE(reply.value) << reply.error;
  settle();
  EXPECT_FALSE(item);
  // Activate would normally deliver two events. The handler destroys the item on the first, so the
  // second must not come.
  ASSERT_EQ(recorded.events.size(), 1u) << "nothing reaches a handler after the item is gone";
  EXPECT_FALSE(name_has_owner(host(), service));
}

TEST_F(StatusNotifierTest, DestroyingTheItemWithdrawsIt) {
  auto watcher = start_watcher();
  Recorded recorded;
  auto item = create_registered(*watcher, tray_options(recorded));
  ASSERT_TRUE(item);
  const std::string service = item_service(*watcher);
  // Calls to the item's own name fail as soon as that name is released. The unique connection name
  // still reaches any object left exported, so the calls below can tell whether one is.
  const std::string unique = watcher->registrations.back().sender;
  ASSERT_TRUE(name_has_owner(host(), service));

  item.reset();
  EXPECT_FALSE(name_has_owner(host(), service));
  // Nothing stays behind on the item's connection either.
  EXPECT_FALSE(call(host(), unique, sni::kItemPath, "org.freedesktop.DBus.Properties", "GetAll",
                    g_variant_new("(s)", sni::kItemInterface))
                   .value);
  EXPECT_FALSE(call(host(), unique, sni::kMenuPath, sni::kMenuInterface, "GetLayout",
                    g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)))
                   .value);
}

// The shell autostarts before the panel, and panels restart: an item made with no watcher on the
// bus registers as soon as one appears and again with every new one, for the shell's item and a
// page's alike, and answers every item property meanwhile.
TEST_F(StatusNotifierTest, RegistersWhenAWatcherAppearsAndAgainAfterARestart) {
  Recorded recorded;
  // The options are kept in the table and copied for each item, because create_item takes them by
  // value and the table is const.
  const struct {
    const char* name;
    TrayOptions options;
    std::size_t menu_entries;
  } cases[] = {{"the shell's item", tray_options(recorded), 2},
               {"a page's item without icon or menu",
                {.id = "page-item", .state = {.tooltip = "from a page"}},
                0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto item = create_item(c.options);
    ASSERT_TRUE(item) << item.error().message;
    // Gives the item time to start with no watcher on the bus, so the registration below must come
    // from noticing one later.
    settle();

    auto watcher = start_watcher();
    ASSERT_TRUE(run_until([&] { return !watcher->registrations.empty(); }));
    const std::string service = item_service(*watcher);
    // The page's item has no menu, but it must still answer the layout request, with no entries.
    EXPECT_EQ(menu_layout(service).size(), c.menu_entries);
    for (const char* name : {"IconThemePath", "IconName", "Title", "ToolTip", "Menu"})
      EXPECT_TRUE(item_property(service, name)) << name;

    // Plays a panel restart. The old watcher releases its name on destruction, and the new one
    // starts with an empty list, so whatever it holds was registered again.
    watcher.reset();
    auto restarted = start_watcher();
    ASSERT_TRUE(run_until([&] { return !restarted->registrations.empty(); }));
    EXPECT_EQ(restarted->registrations.front().service, service);
    // `item` is a Result, and the arrow reaches the unique_ptr inside it, so this destroys the
    // tray.
    item->reset();
    EXPECT_TRUE(run_until([&] { return !name_has_owner(host(), service); }));
  }
}

// The tool that tests and the demo use to click the tray, against the real item.
class SniHostTest : public StatusNotifierTest {
 protected:
  static fs::path tool() { return fs::path(CORVANTA_SOURCE_DIR) / "tools" / "sni-host"; }

  // Runs the tool to completion while this thread keeps serving the item.
  std::string run_tool(std::vector<std::string> args) {
    const std::string program = tool().string();
    // The array only borrows its strings, so `program` and `args` must outlive the launch. The
    // null at the end marks where the arguments stop.
    std::vector<const char*> argv = {program.c_str()};
    for (const auto& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    GErrorPtr error;
    auto process = GObjectPtr<GSubprocess>::adopt(
        g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, error.out()));
    EXPECT_TRUE(process) << error.message();
    if (!process) return "";
    struct Pending {
      bool done = false;
      std::string out;
      bool ok = false;
    } pending;
    // Has to be asynchronous: the tool calls an item served by this thread, so a blocking wait
    // would leave the tool without answers.
    g_subprocess_communicate_utf8_async(
        process.get(), nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          char* out = nullptr;
          p->ok = g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &out, nullptr,
                                                       nullptr);
          p->out = gtk::take_string(out);
          p->done = true;
        },
        &pending);
    if (!run_until([&] { return pending.done; }, 20s)) {
      g_subprocess_force_exit(process.get());
      ADD_FAILURE() << "sni-host did not finish";
      return "";
    }
    EXPECT_TRUE(g_subprocess_get_successful(process.get())) << pending.out;
    return pending.out;
  }
};

TEST_F(SniHostTest, ListsTheItemAndClicksIt) {
  auto watcher = start_watcher();
  // The test's watcher tells the item's name; the tool's own watcher takes over below.
  Recorded recorded;
  auto item = create_registered(*watcher, tray_options(recorded));
  ASSERT_TRUE(item);
  const std::string service = item_service(*watcher);
  // Frees the watcher's name for the tool, which needs it to receive the item's registration.
  watcher.reset();

  // The real watcher of the tool takes over and the item registers with it again.
  GErrorPtr error;
  const std::string program = tool().string();
  const char* serve_argv[] = {program.c_str(), "serve", nullptr};
  // Unlike the commands passed to run_tool, this process keeps running and prints records as it
  // goes. It is therefore read line by line and ended with a signal.
  auto serve = GObjectPtr<GSubprocess>::adopt(
      g_subprocess_newv(serve_argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE, error.out()));
  ASSERT_TRUE(serve) << error.message();
  auto lines = GObjectPtr<GDataInputStream>::adopt(
      g_data_input_stream_new(g_subprocess_get_stdout_pipe(serve.get())));

  // Reads the serve output until an "item" record for our service shows up.
  struct LineRead {
    bool done = false;
    bool eof = false;
    std::string line;
  };
  std::optional<nlohmann::json> described;
  bool eof = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Ends when the item has been described, when the tool closes its output, or at the deadline.
  // Records of other kinds and of other services are skipped.
  while (!described && !eof && std::chrono::steady_clock::now() < deadline) {
    LineRead read;
    g_data_input_stream_read_line_async(
        lines.get(), G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* r = static_cast<LineRead*>(data);
          char* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result,
                                                            nullptr, nullptr);
          // A null line means end of file. An empty line is not null, so the two stay
          // distinguishable.
          r->eof = line == nullptr;
          r->line = gtk::take_string(line);
          r->done = true;
        },
        &read);
    // The read must finish before `read` goes out of scope; the tool exits on SIGTERM at worst.
    if (!run_until([&] { return read.done; }, 10s)) {
      g_subprocess_force_exit(serve.get());
      // Killing the tool closes its end of the pipe, which completes the pending read. Pumping
      // again lets the callback run while `read` still exists.
      run_until([&] { return read.done; }, 10s);
      break;
    }
    eof = read.eof;
    // With exceptions turned off, text that is not JSON gives a discarded value. That is not an
    // object, so the line is ignored.
    auto record = nlohmann::json::parse(read.line, nullptr, false);
    if (record.is_object() && record.value("event", "") == "item" &&
        record.value("service", "") == service)
      described = record;
  }
  ASSERT_TRUE(described) << "sni-host never described the item";
  EXPECT_EQ((*described)["id"], "main-tray");
  EXPECT_EQ((*described)["item_is_menu"], false);
  ASSERT_EQ((*described)["menu"].size(), 2u);
  EXPECT_EQ((*described)["menu"][0]["label"], "Show Corvanta");
  EXPECT_EQ((*described)["menu"][1]["label"], "Quit");
  // 32 * 32 pixels of 4 bytes make 4096, and the first pixel is the alpha-first form of the test
  // icon's 11 22 33 44.
  EXPECT_EQ((*described)["icon"][0]["bytes"], 4096);
  EXPECT_EQ((*described)["icon"][0]["argb_first_pixel"], nlohmann::json({0x44, 0x11, 0x22, 0x33}));

  run_tool({"activate", "--item", "main-tray", "--wait", "5"});
  // Both halves of the click arrive while run_tool pumps the main context, so no further wait is
  // needed. The menu choice below may come later and is waited for.
  EXPECT_EQ(recorded.events.size(), 2u);
  run_tool({"menu-click", "Quit", "--item", "main-tray"});
  ASSERT_TRUE(run_until([&] { return !recorded.menu_ids.empty(); }));
  EXPECT_EQ(recorded.menu_ids, std::vector<std::string>{"quit"});

  g_subprocess_send_signal(serve.get(), SIGTERM);
  bool exited = false;
  // The wait is asynchronous like the rest, so a tool that ignored the signal would fail at the
  // deadline instead of hanging the test.
  g_subprocess_wait_async(
      serve.get(), nullptr,
      [](GObject*, GAsyncResult*, gpointer flag) { *static_cast<bool*>(flag) = true; }, &exited);
  EXPECT_TRUE(run_until([&] { return exited; }));
}

// Without a session bus at all the item cannot come into being; checked in a child process,
// because the shared connection of this process is already open.
TEST(StatusNotifierNoBus, CreationFailsWithAClearError) {
  // In this style the child starts the test binary anew and runs only this test, so it does not
  // inherit the open connection or GLib's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child sets its own environment, so the parent keeps its bus address. It exits with 1 if an
  // item was created after all; otherwise it prints the error and exits with 0. The test needs
  // both that status and the expected text on standard error.
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvanta-test-bus", 1);
        Recorded recorded;
        auto item = create_item(tray_options(recorded));
        if (item) std::_Exit(1);
        fprintf(stderr, "%s\n", item.error().message.c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "no session bus: ");
}

}  // namespace
}  // namespace corvanta::platform
