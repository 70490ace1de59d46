/*
 * Pins down which plugin operations a page may call. A table is built from a spec, and a lookup
 * then combines an operation key with a requester: the origin of its page, its address, its window
 * and its webview. The first tests compare the built-in table with a full list written out here,
 * so a grant added or removed there must be changed here too. The later ones check origin
 * classification and small tables made for remote patterns, denied keys and malformed patterns.
 */
#include "bridge/grant_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace corvanta::bridge {
namespace {

// Builds keys in the table's own form: service "app" and operation "version" give
// "plugin:app|version".
std::vector<std::string> keys_of(const std::string& service, const std::vector<std::string>& ops) {
  std::vector<std::string> out;
  for (const auto& op : ops) out.push_back("plugin:" + service + "|" + op);
  return out;
}

// The operations pages from the app origin in the main window may use, service by service.
const std::vector<std::pair<std::string, std::vector<std::string>>>& expected_grants() {
  // Built once on the first call, so the reference handed out stays valid for the whole run.
  static const std::vector<std::pair<std::string, std::vector<std::string>>> grants = {
      {"app",
       {"version", "name", "identifier", "bundle_type", "register_listener", "remove_listener",
        "supports_multiple_windows", "runtime_version"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu",
       {"new",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "get",
        "popup",
        "create_default",
        "set_as_app_menu",
        "set_as_window_menu",
        "text",
        "set_text",
        "is_enabled",
        "set_enabled",
        "set_accelerator",
        "set_as_windows_menu_for_nsapp",
        "set_as_help_menu_for_nsapp",
        "is_checked",
        "set_checked",
        "set_icon"}},
      {"path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"}},
      {"resources", {"close"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
        "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
        "set_show_menu_on_left_click"}},
      {"webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"window", {"get_all_windows",    "scale_factor",
                  "inner_position",     "outer_position",
                  "inner_size",         "outer_size",
                  "is_fullscreen",      "is_minimized",
                  "is_maximized",       "is_focused",
                  "is_decorated",       "is_resizable",
                  "is_maximizable",     "is_minimizable",
                  "is_closable",        "is_visible",
                  "is_enabled",         "title",
                  "current_monitor",    "primary_monitor",
                  "monitor_from_point", "available_monitors",
                  "cursor_position",    "theme",
                  "is_always_on_top",   "activity_name",
                  "scene_identifier",   "internal_toggle_maximize"}},
      {"process", {"exit", "restart"}},
      {"updater", {"check", "download", "install", "download_and_install"}},
  };
  return grants;
}

GrantTable builtin() {
  auto table = GrantTable::create(builtin_grant_spec());
  // The error message is read only when the expectation fails, since a table that was built has no
  // error to ask for.
  EXPECT_TRUE(table.has_value()) << table.error().message;
  return std::move(*table);
}

TEST(GrantTable, BuiltinTableHoldsExactlyTheGrantedKeysOfEachService) {
  const GrantTable table = builtin();
  std::set<std::string> expected;
  for (const auto& [service, ops] : expected_grants()) {
    const auto keys = keys_of(service, ops);
    expected.insert(keys.begin(), keys.end());
  }
  // The sum over the services is 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28 + 2 + 4 = 98. A name listed
  // twice above would shrink the set and show up here.
  ASSERT_EQ(expected.size(), 98u);
  const auto actual = table.keys();
  EXPECT_EQ(std::set<std::string>(actual.begin(), actual.end()), expected);
  // Turning the keys into a set hides duplicates, so the table's own size is compared as well.
  EXPECT_EQ(table.size(), 98u);
  EXPECT_TRUE(table.denied().empty());
}

TEST(GrantTable, EveryKeyHasOneLocalGrantForTheMainWindowOnly) {
  const GrantTable table = builtin();
  for (const auto& key : table.keys()) {
    SCOPED_TRACE(key);
    const auto* grants = table.grants(key);
    // An unknown key gives a null pointer, so this has to stop the test before the pointer is
    // used.
    ASSERT_NE(grants, nullptr);
    ASSERT_EQ(grants->size(), 1u);
    const OperationGrant& grant = grants->front();
    EXPECT_EQ(grant.origin, PageOrigin::Local);
    EXPECT_TRUE(grant.remote_patterns.empty());
    EXPECT_EQ(grant.window_patterns, std::vector<std::string>{"main"});
    // With no webview pattern the window alone decides, which is why a webview named "other"
    // passes in the main window further down.
    EXPECT_TRUE(grant.webview_patterns.empty());
    EXPECT_FALSE(grant.scope.has_value());
  }
}

// The exact comparison above covers this too, but these checks do not depend on the expected list:
// adding such an operation to both the spec and that list still fails here.
TEST(GrantTable, NoDialogShellOrWindowChangingOperationIsGranted) {
  const GrantTable table = builtin();
  for (const auto& key : table.keys()) {
    EXPECT_FALSE(key.starts_with("plugin:dialog|")) << key;
    EXPECT_FALSE(key.starts_with("plugin:shell|")) << key;
  }
  const std::vector<std::string> changing = {
      "plugin:window|show",
      "plugin:window|hide",
      "plugin:window|close",
      "plugin:window|destroy",
      "plugin:window|create",
      "plugin:window|set_focus",
      "plugin:window|set_size",
      "plugin:window|set_position",
      "plugin:window|minimize",
      "plugin:window|maximize",
      "plugin:window|unminimize",
      "plugin:window|set_title",
      "plugin:window|toggle_maximize",
      "plugin:window|set_fullscreen",
      "plugin:window|center",
      "plugin:webview|create_webview",
      "plugin:webview|webview_close",
      "plugin:webview|set_webview_zoom",
      "plugin:webview|set_webview_size",
      "plugin:webview|webview_hide",
      "plugin:webview|webview_show",
      "plugin:dialog|open",
      "plugin:dialog|save",
      "plugin:dialog|message",
      "plugin:shell|open",
      "plugin:shell|execute",
      "plugin:shell|spawn",
      "plugin:shell|kill",
      "plugin:shell|stdin_write",
      "plugin:app|show",
      "plugin:app|hide",
  };
  // Null means that the key has no grant at all, so no requester could pass, whatever its origin
  // or window.
  for (const auto& key : changing) EXPECT_EQ(table.grants(key), nullptr) << key;
}

TEST(GrantTable, OnlyLocalPagesInTheMainWindowPass) {
  const GrantTable table = builtin();
  struct Case {
    const char* url;
    const char* window;
    const char* webview;
    bool allowed;
  };
  // Window names are compared exactly: a capital letter, a trailing space or an empty name is a
  // different window. The fourth row has a good address and webview and fails on its window alone.
  const Case cases[] = {
      {"corvanta://localhost/splash.html", "main", "main", true},
      {"corvanta://localhost/", "main", "other", true},
      {"http://127.0.0.1:4890/", "main", "main", false},
      {"corvanta://localhost/splash.html", "other", "main", false},
      {"corvanta://localhost/splash.html", "Main", "Main", false},
      {"corvanta://localhost/splash.html", "main ", "main ", false},
      {"corvanta://localhost/splash.html", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " in " + c.window);
    // The origin comes from the same address that is passed along, so the two cannot disagree.
    const Requester who{classify_origin(c.url), c.url, c.window, c.webview};
    EXPECT_EQ(table.find("plugin:app|version", who) != nullptr, c.allowed);
  }
  const Requester local{PageOrigin::Local, "corvanta://localhost/", "main", "main"};
  // The requester is one that passes for "plugin:app|version", so each null here is due to the
  // key. Keys are looked up whole, without trimming, case folding or prefix matching.
  for (const char* key : {"plugin:app|version ", "plugin:App|version", "plugin:app|version|x",
                          "plugin:app|Version", "", "plugin:", "plugin:app|", "app|version",
                          "plugin:nothing|version", "plugin:dialog|open", "plugin:shell|open"})
    EXPECT_EQ(table.find(key, local), nullptr) << key;
}

TEST(GrantTable, AppOriginIsTheSchemeAndHostOnly) {
  struct Case {
    const char* url;
    PageOrigin origin;
  };
  // Scheme and host ignore case, and path, query and fragment play no part. The host must match in
  // full, so "localhost.example.com" is remote, as is the app address placed in another server's
  // path. Without the two slashes there is no host, so "corvanta:localhost/splash.html" is remote
  // too.
  const Case cases[] = {
      {"corvanta://localhost/splash.html", PageOrigin::Local},
      {"corvanta://localhost", PageOrigin::Local},
      {"CORVANTA://LocalHost/x?y#z", PageOrigin::Local},
      {"http://127.0.0.1:4890/", PageOrigin::Remote},
      {"http://127.0.0.1:4890/corvanta://localhost/", PageOrigin::Remote},
      {"http://localhost/", PageOrigin::Remote},
      {"https://localhost/", PageOrigin::Remote},
      {"corvanta://localhost.example.com/", PageOrigin::Remote},
      {"corvanta://127.0.0.1/", PageOrigin::Remote},
      {"corvanta://other/", PageOrigin::Remote},
      {"about:blank", PageOrigin::Remote},
      {"", PageOrigin::Remote},
      {"localhost", PageOrigin::Remote},
      {"corvanta:localhost/splash.html", PageOrigin::Remote},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_origin(c.url), c.origin) << c.url;
}

TEST(GrantTable, RemoteGrantsMatchTheirAddressPatternsOnly) {
  constexpr std::string_view remote[] = {"http://127.0.0.1:4890/**"};
  constexpr std::string_view windows[] = {"ma*"};
  constexpr std::string_view webviews[] = {"side"};
  // This key also has a local grant below whose window pattern fits "main". The null result for
  // local_main therefore shows that a denied entry wins over a grant.
  constexpr std::string_view denied[] = {"plugin:x|denied"};
  // The flag after the key grants local pages. It is followed by the remote address, window and
  // webview patterns.
  const GrantSpec grants[] = {
      {"plugin:x|remote", false, remote, windows, {}},
      {"plugin:x|local", true, {}, {}, webviews},
      {"plugin:x|denied", true, {}, windows, {}},
  };
  auto table = GrantTable::create(GrantTableSpec{grants, denied});
  ASSERT_TRUE(table.has_value());
  const Requester server{PageOrigin::Remote, "http://127.0.0.1:4890/app/page", "main", "x"};
  // Differs from server only in the port, 4891 instead of 4890, which is enough to miss the
  // address pattern.
  const Requester elsewhere{PageOrigin::Remote, "http://127.0.0.1:4891/", "main", "x"};
  const Requester local_main{PageOrigin::Local, "corvanta://localhost/", "main", "x"};
  const Requester local_side{PageOrigin::Local, "corvanta://localhost/", "other", "side"};
  EXPECT_NE(table->find("plugin:x|remote", server), nullptr);
  EXPECT_EQ(table->find("plugin:x|remote", elsewhere), nullptr);
  // The window "main" fits "ma*", but a grant for remote addresses alone does not extend to local
  // pages.
  EXPECT_EQ(table->find("plugin:x|remote", local_main), nullptr);
  EXPECT_EQ(table->find("plugin:x|local", local_main), nullptr);
  // The window is "other" and the grant names no window, so the match on webview "side" is
  // sufficient. With webview "x" the same key was refused above.
  EXPECT_NE(table->find("plugin:x|local", local_side), nullptr);
  EXPECT_EQ(table->find("plugin:x|local", server), nullptr);
  EXPECT_EQ(table->find("plugin:x|denied", local_main), nullptr);
}

// The bracket in "ma[in" is never closed. A direct glob match just returns false for such a
// pattern, whereas the table reports an error when it is built, so a typing mistake does not
// become a grant that silently never applies.
TEST(GrantTable, MalformedWindowPatternFailsTheBuildOfTheTable) {
  constexpr std::string_view windows[] = {"ma[in"};
  const GrantSpec grants[] = {{"plugin:x|y", true, {}, windows, {}}};
  EXPECT_FALSE(GrantTable::create(GrantTableSpec{grants, {}}).has_value());
}

}  // namespace
}  // namespace corvanta::bridge
