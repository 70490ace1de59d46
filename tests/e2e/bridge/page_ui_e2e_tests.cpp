// Images, menus and tray items as a page of the app origin builds them, through the headless
// shell: what the page gets back, what the platform is told, and what reaches the page when the
// user chooses an entry or clicks a tray item.
#include <gtest/gtest.h>
#include <png.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "headless_session.h"

namespace corvanta::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A request carries its own address, so a test plays the app's page or the server's page by
// choosing one of these.
constexpr const char* kLocal = "corvanta://localhost/splash.html";
constexpr const char* kServer = "http://127.0.0.1:4890/";

// The form in which a page hands a channel to a command: channel(3) is "__CHANNEL__:3". Messages
// sent on it are read with fetch(3).
std::string channel(int id) {
  return "__CHANNEL__:" + std::to_string(id);
}

// Sends requests as a page would and collects the answers. send_invoke and result are the two
// halves of a request, kept apart so that a test can act while an answer is outstanding; call and
// error join them for requests that must succeed or must fail. What the platform was told is read
// separately, with next_op.
class PageUiE2e : public ShellSessionTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_shell()); }

  // Returns at once with the id to pass to result. Nothing is checked here, not even that an
  // answer comes.
  int send_invoke(const std::string& key, const json& args, const std::string& url = kLocal) {
    const int id = ++m_next_id;
    m_session->send({{"op", "invoke"},
                     {"url", url},
                     {"label", "main"},
                     {"key", key},
                     {"args", args},
                     {"id", id}});
    return id;
  }
  json result(int id) {
    // Matching by id lets answers arrive in any order. On a timeout the test is marked as failed
    // and goes on with an empty object.
    auto answer = m_session->wait_for(
        [&](const json& r) { return is_op(r, "invoke-result") && r.value("id", -1) == id; }, 10s);
    EXPECT_TRUE(answer.has_value()) << "no answer to request " << id;
    return answer.value_or(json::object());
  }
  // The value of a request that must succeed.
  json call(const std::string& key, const json& args = json::object()) {
    // An answer without "ok" counts as a failure. The value is null for commands that return
    // nothing.
    const json answer = result(send_invoke(key, args));
    EXPECT_EQ(answer.value("ok", false), true) << key << ": " << answer.dump();
    return answer.value("value", json());
  }
  std::string error(const std::string& key, const json& args, const std::string& url = kLocal) {
    const json answer = result(send_invoke(key, args, url));
    // The default of true makes a missing answer fail here, since an empty object has no "ok".
    EXPECT_EQ(answer.value("ok", true), false) << key << ": " << answer.dump();
    return answer.value("error", "");
  }
  // Starts reading a channel; the answer arrives once something is sent on it.
  int fetch(int channel_id) {
    // The request stays open until then, so call this first, cause the message, and pass the
    // returned id to messages. A request is answered once, so a further message needs another
    // fetch.
    return send_invoke("__corvanta_channel_fetch", {{"id", channel_id}});
  }
  // Indexing the temporary yields null when a field is absent, so a missing answer ends in a
  // failed comparison in the caller.
  json messages(int fetch_id) { return result(fetch_id)["value"]["messages"]; }

  // The next record of `op` after the last one this returned. Records come before the answer of
  // the request that caused them, so this keeps its own place in the history.
  json next_op(const std::string& op) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      // The history is searched before the deadline is looked at, so records already there are
      // found however late the call comes.
      const auto& history = m_session->history();
      // Records of other kinds are passed over for good. Tests must therefore ask for records in
      // the order the shell writes them: asking for a later kind first loses the earlier ones.
      for (; m_op_cursor < history.size(); ++m_op_cursor)
        if (is_op(history[m_op_cursor], op)) return history[m_op_cursor++];
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no " << op;
        return json::object();
      }
      // The predicate never matches, so this spends up to 100 ms letting the session take in more
      // records before the next search.
      m_session->wait_for([](const json&) { return false; }, 100ms);
    }
  }

  // [rid, id] of a new menu resource.
  json make(const std::string& kind, const json& options, int handler = 0) {
    json args = {{"kind", kind}, {"options", options}};
    // Zero means no handler, which is why the channels in these tests are numbered from 1.
    if (handler) args["handler"] = channel(handler);
    return call("plugin:menu|new", args);
  }

  int m_next_id = 0;
  // Index of the first record next_op has not looked at. It is shared by all kinds of record and
  // never moves back.
  std::size_t m_op_cursor = 0;
};

// Encodes straight RGBA pixels, row after row without padding; `rgba` must hold width * height * 4
// bytes.
std::vector<std::uint8_t> encode_png(std::uint32_t width, std::uint32_t height,
                                     const std::vector<std::uint8_t>& rgba) {
  // Zeroed first because libpng's simplified API expects unused fields to be empty, and it rejects
  // an image whose version is not set.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // A libpng macro that takes the structure and the size themselves, not pointers. It writes no
  // image data and just stores the number of bytes needed in `size`.
  EXPECT_TRUE(png_image_write_get_memory_size(image, size, 0, rgba.data(), 0, nullptr));
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr));
  // The second call sets `size` to the bytes really written, so the buffer is cut to that.
  out.resize(size);
  return out;
}

TEST_F(PageUiE2e, WindowMenuWithSubmenuAndCheckItemReportsChoicesToThePage) {
  // Items are made before the menus that hold them, because a menu names its entries by resource
  // id. Element 0 of each result is that id, element 1 the item's own id. Both items here report
  // to channel 1.
  const json check = make(
      "Check", {{"id", "check"}, {"text", "Check me"}, {"accelerator", "CmdOrCtrl+Shift+K"}}, 1);
  const json hello = make("MenuItem", {{"id", "hello"}, {"text", "Hello"}}, 1);
  const json copy = make("Predefined", {{"id", "copy"}, {"item", "Copy"}});
  const json sub = make(
      "Submenu",
      {{"id", "sub"}, {"text", "More"}, {"items", {{check[0], "Check"}, {hello[0], "MenuItem"}}}});
  const json bar =
      make("Menu", {{"id", "bar"}, {"items", {{sub[0], "Submenu"}, {copy[0], "Predefined"}}}});
  EXPECT_EQ(check[1], "check");

  EXPECT_EQ(call("plugin:menu|set_as_window_menu", {{"rid", bar[0]}}), json());
  json shown = next_op("menu-bar");
  EXPECT_EQ(shown["label"], "main");
  // A reference into `shown`, so `shown` must not be assigned again while `more` is in use.
  const json& more = shown["menu"]["children"][0];
  EXPECT_EQ(more["text"], "More");
  EXPECT_EQ(more["children"][0]["kind"], "check");
  EXPECT_EQ(more["children"][0]["checked"], false);
  // The accelerator is translated for the platform: "CmdOrCtrl+Shift+K" becomes the GTK form, with
  // Control for CmdOrCtrl and a lower-case key.
  EXPECT_EQ(more["children"][0]["accelerator"], "<Control><Shift>k");
  EXPECT_EQ(shown["menu"]["children"][1]["text"], "Copy");

  // Choosing the check item reaches the page with its id, and the item is checked.
  int reading = fetch(1);
  m_session->send({{"op", "menu-click"}, {"id", "check"}});
  EXPECT_EQ(messages(reading), json::array({"check"}));
  // The click changed the item's state, so the shell sends the menu bar again; the same state is
  // then read back through the bridge.
  EXPECT_EQ(next_op("menu-bar")["menu"]["children"][0]["children"][0]["checked"], true);
  EXPECT_EQ(call("plugin:menu|is_checked", {{"rid", check[0]}, {"kind", "Check"}}), true);

  reading = fetch(1);
  m_session->send({{"op", "menu-click"}, {"id", "hello"}});
  EXPECT_EQ(messages(reading), json::array({"hello"}));

  // The predefined item acts in the web view.
  m_session->send({{"op", "menu-click"}, {"id", "copy"}});
  // This item was made without a handler, so its effect is looked for in the platform records and
  // not on a channel.
  json edit = next_op("edit-command");
  EXPECT_EQ(edit["command"], "copy");
  EXPECT_EQ(edit["label"], "main");

  // Changes to a shown menu show at once; the tree reads back with the same handles.
  call("plugin:menu|set_text", {{"rid", hello[0]}, {"text", "Hi"}});
  EXPECT_EQ(next_op("menu-bar")["menu"]["children"][0]["children"][1]["text"], "Hi");
  EXPECT_EQ(call("plugin:menu|text", {{"rid", hello[0]}}), "Hi");
  // Entries come back as pairs of resource id and kind, with the ids the page was given when it
  // made them.
  EXPECT_EQ(call("plugin:menu|items", {{"rid", sub[0]}}),
            json::array({{check[0], "Check"}, {hello[0], "MenuItem"}}));
  // Asked of the bar, yet found inside the submenu: the search by id goes down into nested menus.
  EXPECT_EQ(call("plugin:menu|get", {{"rid", bar[0]}, {"id", "hello"}}),
            json::array({hello[0], "MenuItem"}));
  call("plugin:menu|set_enabled", {{"rid", hello[0]}, {"enabled", false}});
  EXPECT_EQ(next_op("menu-bar")["menu"]["children"][0]["children"][1]["enabled"], false);
  // Positions count from 0, so 1 is the second entry. The removed entry is returned as a pair, and
  // the bar shown next has one child left in the submenu.
  EXPECT_EQ(call("plugin:menu|remove_at", {{"rid", sub[0]}, {"position", 1}}),
            json::array({hello[0], "MenuItem"}));
  EXPECT_EQ(next_op("menu-bar")["menu"]["children"][0]["children"].size(), 1u);

  // Clear errors for what cannot be.
  EXPECT_EQ(error("plugin:menu|set_accelerator", {{"rid", check[0]}, {"accelerator", "Ctrl+Nope"}}),
            "invalid accelerator \"Ctrl+Nope\": unknown key \"Nope\"");
  // The kind sent by the page is compared with what the resource really is, and a mismatch is
  // named in the error.
  EXPECT_EQ(error("plugin:menu|is_checked", {{"rid", sub[0]}, {"kind", "Check"}}),
            "the resource " + sub[0].dump() + " is a Submenu, not a Check");
  EXPECT_EQ(error("plugin:menu|append", {{"rid", sub[0]}, {"items", {{bar[0], "Menu"}}}}),
            "a menu cannot be an item; use a submenu");
  for (const char* key :
       {"plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_as_help_menu_for_nsapp"})
    EXPECT_EQ(error(key, {{"rid", sub[0]}}), "not supported on this platform");
  // Closing a resource ends its id, so later calls with it are refused.
  call("plugin:resources|close", {{"rid", check[0]}});
  EXPECT_EQ(error("plugin:menu|text", {{"rid", check[0]}}),
            "The resource id " + check[0].dump() + " is invalid.");
}

TEST_F(PageUiE2e, PageTrayItemIsItsOwnItemAndReportsClicksAndMenuChoices) {
  // Menu choices go to channel 2 and clicks on the tray item to channel 3, so the test can tell
  // which of the two was reported.
  const json hello = make("MenuItem", {{"id", "tray-hello"}, {"text", "Hello"}}, 2);
  const json menu = make("Menu", {{"items", {{hello[0], "MenuItem"}}}});
  // Four pixels of four bytes each make the 16 values the size check asks for.
  const json icon = call("plugin:image|new",
                         {{"rgba", std::vector<int>(2 * 2 * 4, 200)}, {"width", 2}, {"height", 2}});
  const json tray = call("plugin:tray|new", {{"options",
                                              {{"id", "page-tray"},
                                               {"icon", icon},
                                               {"tooltip", "Tip"},
                                               {"menu", menu[0]},
                                               {"menuOnLeftClick", false}}},
                                             {"handler", channel(3)}});
  EXPECT_EQ(tray[1], "page-tray");
  json created = next_op("page-tray");
  EXPECT_EQ(created["id"], "page-tray");
  EXPECT_EQ(created["icon"]["width"], 2);
  EXPECT_EQ(created["tooltip"], "Tip");
  // Sent as menuOnLeftClick by the page and recorded as menu_on_left_click.
  EXPECT_EQ(created["menu_on_left_click"], false);
  EXPECT_EQ(created["menu"]["children"][0]["id"], "tray-hello");

  // The event arrives in the page's spelling: the button "right" is reported as "Right", with the
  // state "Up".
  int reading = fetch(3);
  m_session->send({{"op", "page-tray-click"}, {"id", "page-tray"}, {"button", "right"}});
  EXPECT_EQ(
      messages(reading),
      json::array(
          {{{"type", "Click"}, {"id", "page-tray"}, {"button", "Right"}, {"buttonState", "Up"}}}));
  reading = fetch(2);
  m_session->send({{"op", "page-tray-menu"}, {"id", "page-tray"}, {"item", "tray-hello"}});
  EXPECT_EQ(messages(reading), json::array({"tray-hello"}));

  // Each change gives one update record, and the next four steps read them in the order of the
  // calls.
  call("plugin:tray|set_title", {{"rid", tray[0]}, {"title", "Busy"}});
  EXPECT_EQ(next_op("page-tray-update")["title"], "Busy");
  call("plugin:tray|set_icon_as_template", {{"rid", tray[0]}, {"asTemplate", true}});
  EXPECT_EQ(next_op("page-tray-update")["icon"]["template"], true);
  call("plugin:tray|set_visible", {{"rid", tray[0]}, {"visible", false}});
  EXPECT_EQ(next_op("page-tray-update")["visible"], false);
  // The text belongs to a menu item and not to the tray item, but the tray shows that menu, so the
  // change is sent on as a tray update.
  call("plugin:menu|set_text", {{"rid", hello[0]}, {"text", "Hi"}});
  EXPECT_EQ(next_op("page-tray-update")["menu"]["children"][0]["text"], "Hi");

  // Ids name only the page's own items: the shell's tray is out of reach.
  EXPECT_EQ(call("plugin:tray|get_by_id", {{"id", "page-tray"}}), tray[0]);
  // The lookup answers null, the same as for an id that does not exist, while removal gives an
  // error.
  EXPECT_EQ(call("plugin:tray|get_by_id", {{"id", "main-tray"}}), json());
  EXPECT_EQ(error("plugin:tray|remove_by_id", {{"id", "main-tray"}}),
            "no tray item with the id \"main-tray\"");
  EXPECT_EQ(error("plugin:tray|new", {{"options", {{"id", "page-tray"}}}}),
            "a tray item with the id \"page-tray\" exists");
  // Without an id, items are numbered.
  EXPECT_EQ(call("plugin:tray|new", json::object())[1], "1");
  EXPECT_EQ(call("plugin:tray|new", {{"options", {{"id", ""}}}})[1], "2");

  call("plugin:tray|remove_by_id", {{"id", "page-tray"}});
  EXPECT_EQ(next_op("page-tray-removed")["id"], "page-tray");
  // Removal by id takes away both ways to the item: the lookup finds nothing, and the old resource
  // id is no longer valid.
  EXPECT_EQ(call("plugin:tray|get_by_id", {{"id", "page-tray"}}), json());
  EXPECT_EQ(error("plugin:tray|set_title", {{"rid", tray[0]}, {"title", "x"}}),
            "The resource id " + tray[0].dump() + " is invalid.");
  // The shell's own tray still quits the application (TearDown relies on it).
}

TEST_F(PageUiE2e, ImageFromPngBytesReadsBackSizeAndPixels) {
  // Six pixels of four bytes for an image of 2 by 3. Several have an alpha below 255, so colours
  // multiplied by alpha along the way would not read back the same.
  const std::vector<std::uint8_t> pixels = {255, 0,  0,  255, 0, 255, 0, 128, 0, 0, 255, 255,
                                            10,  20, 30, 40,  1, 2,   3, 4,   5, 6, 7,   8};
  // JSON has no byte type, so the file's bytes travel as an array of numbers.
  const json rid = call("plugin:image|from_bytes", {{"bytes", encode_png(2, 3, pixels)}});
  EXPECT_EQ(call("plugin:image|size", {{"rid", rid}}), (json{{"width", 2}, {"height", 3}}));
  EXPECT_EQ(call("plugin:image|rgba", {{"rid", rid}}), json(pixels));

  const json raw = call("plugin:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  EXPECT_EQ(call("plugin:image|rgba", {{"rid", raw}}), json({1, 2, 3, 4}));

  EXPECT_EQ(error("plugin:image|from_bytes", {{"bytes", {1, 2, 3}}}),
            "unsupported image format: expected PNG or ICO data");
  // The length must fit the size given: 1 * 1 * 4 is 4 bytes, and three are sent.
  EXPECT_EQ(error("plugin:image|new", {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}}),
            "the RGBA data has 3 bytes, a 1x1 image needs 4");
  // 300 does not fit in a byte, so the argument is refused before the data is looked at as an
  // image.
  EXPECT_EQ(error("plugin:image|from_bytes", {{"bytes", {1, 300}}}),
            "invalid argument `bytes`: expected an array of bytes");
  // Just the start of the message is compared, so a reason may follow the path.
  EXPECT_NE(error("plugin:image|from_path", {{"path", "/nonexistent/icon.png"}})
                .find("cannot read the image /nonexistent/icon.png"),
            std::string::npos);
  // The image path of a file the test wrote.
  const auto png = encode_png(1, 1, {9, 8, 7, 6});
  const auto path = m_folder.dir() / "icon.png";
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_TRUE(file);
  std::fwrite(png.data(), 1, png.size(), file);
  // Closing writes out what stdio still buffers; the shell must find the complete file when it
  // opens it.
  std::fclose(file);
  const json from_path = call("plugin:image|from_path", {{"path", path.string()}});
  EXPECT_EQ(call("plugin:image|rgba", {{"rid", from_path}}), json({9, 8, 7, 6}));
}

// The shell's peak resident memory so far, in bytes.
std::size_t peak_memory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The line reads like "VmHWM: 12345 kB". stoull skips the blanks after the six-character label
  // and stops at the unit, so the number is in kibibytes: 12345 becomes 12641280 bytes.
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  ADD_FAILURE() << "no VmHWM for " << pid;
  return 0;
}

// A text the desktop shows may have 4096 bytes of UTF-8 (2048 two-byte characters), not one
// more; a longer one is refused, not cut.
TEST_F(PageUiE2e, TextsTheDesktopShowsHaveAMaximumLength) {
  // `fits` is 2048 * 2 = 4096 bytes and `over` is 4097. Two-byte characters show that bytes are
  // counted: counted as characters, both would be far below the limit.
  std::string fits, over;
  for (int i = 0; i < 2048; ++i) fits += "\xc3\xa9";  // é
  over = fits + "x";
  const json item = make("MenuItem", {{"text", "Hi"}});
  const json tray = call("plugin:tray|new", {{"options", {{"id", "bounded"}}}});
  // One place where a page can pass a text: the command, the argument name the error must give,
  // and a function that builds the arguments around the text.
  struct Case {
    std::string key;
    std::string argument;
    std::function<json(const std::string&)> args;
  };
  const std::vector<Case> cases = {
      {"plugin:menu|new", "text",
       [](auto& t) {
         return json{{"kind", "MenuItem"}, {"options", {{"text", t}}}};
       }},
      {"plugin:menu|new", "comments",
       [](auto& t) {
         // The text sits several levels deep here, yet the error names the innermost field alone.
         return json{{"kind", "Predefined"},
                     {"options", {{"item", {{"About", {{"name", "App"}, {"comments", t}}}}}}}};
       }},
      {"plugin:menu|set_text", "text",
       [&](auto& t) {
         return json{{"rid", item[0]}, {"text", t}};
       }},
      {"plugin:tray|new", "tooltip",
       [](auto& t) {
         return json{{"options", {{"tooltip", t}}}};
       }},
      {"plugin:tray|new", "title",
       [](auto& t) {
         return json{{"options", {{"title", t}}}};
       }},
      {"plugin:tray|set_tooltip", "tooltip",
       [&](auto& t) {
         return json{{"rid", tray[0]}, {"tooltip", t}};
       }},
      {"plugin:tray|set_title", "title",
       [&](auto& t) {
         return json{{"rid", tray[0]}, {"title", t}};
       }},
  };
  for (const Case& c : cases) {
    // Names the case in failure messages, since each round fails at the same source lines.
    SCOPED_TRACE(c.key + " " + c.argument);
    call(c.key, c.args(fits));
    EXPECT_EQ(error(c.key, c.args(over)),
              "invalid argument `" + c.argument + "`: expected a text of at most 4096 bytes");
  }
  // The last text accepted for this item is still whole, so the refused one neither replaced nor
  // shortened it.
  EXPECT_EQ(call("plugin:menu|text", {{"rid", item[0]}}), fits);
}

// A request may be 16 MiB of JSON text. A larger one is refused before it is parsed: one a
// little over the cap by the bridge, one far over it while it is still being read, without the
// shell ever holding it. The shell goes on answering afterwards.
TEST_F(PageUiE2e, ARequestOverTheCapIsRefusedWithoutBeingHeld) {
  constexpr std::size_t kCap = std::size_t{16} << 20;
  const std::string too_large = "the bridge request is larger than 16 MiB (16777216 bytes)";
  // Measured before the large request is sent, so that the growth it causes can be worked out. The
  // peak never falls, so the later difference cannot go below zero.
  const std::size_t peak_before = peak_memory(m_session->pid());
  const std::size_t huge = std::size_t{128} << 20;
  // Sent directly and not with send_invoke, because the answer cannot be matched by id.
  m_session->send({{"op", "invoke"},
                   {"url", kLocal},
                   {"label", "main"},
                   {"key", "plugin:app|version"},
                   {"args", {{"pad", std::string(huge, 'a')}}},
                   {"id", 1000}});
  // The request is refused before its JSON is parsed, so its id is unknown and the answer carries
  // none; that absence is what identifies it.
  auto refused = m_session->wait_for(
      [](const json& r) { return is_op(r, "invoke-result") && !r.contains("id"); }, 30s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value("ok", true), false);
  EXPECT_EQ(refused->value("error", ""), too_large);
  // Half of 128 MiB leaves 64 MiB for ordinary growth, while keeping the whole line would go well
  // past it.
  EXPECT_LT(peak_memory(m_session->pid()) - peak_before, huge / 2)
      << "the shell held the oversized line";
  EXPECT_EQ(call("plugin:app|version"), "2.0.8");

  // The JSON text of the key and arguments: `{"pad":"…"}` around the padding.
  const std::string key = "plugin:app|version";
  // The key has 18 bytes and the empty object around the padding 10, so 28 in all. Padding of
  // 16777216 - 28 = 16777188 bytes then lands exactly on the cap.
  const std::size_t envelope = key.size() + std::string(R"({"pad":""})").size();
  EXPECT_EQ(call(key, {{"pad", std::string(kCap - envelope, 'a')}}), "2.0.8");
  // One byte more is refused. This time the answer is found by its id, because the line was short
  // enough for the shell to read in full.
  EXPECT_EQ(error(key, {{"pad", std::string(kCap - envelope + 1, 'a')}}), too_large);
}

TEST_F(PageUiE2e, ContextMenuAndPredefinedQuitUseTheShellsExitPath) {
  const json quit = make("Predefined", {{"id", "quit"}, {"item", "Quit"}});
  const json menu = make("Menu", {{"items", {{quit[0], "Predefined"}}}});
  call("plugin:menu|popup", {{"rid", menu[0]}, {"at", {{"x", 10}, {"y", 20}}}});
  json popup = next_op("popup");
  EXPECT_EQ(popup["at"], (json{{"x", 10}, {"y", 20}}));
  EXPECT_EQ(popup["menu"]["children"][0]["text"], "Quit");
  // Coordinates far off any screen are clamped, not wrapped.
  call("plugin:menu|popup", {{"rid", menu[0]}, {"at", {{"x", 1e300}, {"y", -1e300}}}});
  EXPECT_EQ(next_op("popup")["at"], (json{{"x", 1000000}, {"y", -1000000}}));
  m_session->send({{"op", "menu-click"}, {"id", "quit"}});
  auto exit = m_session->wait_for_op("exit", 15s);
  ASSERT_TRUE(exit);
  // A quit chosen by the user ends with code 0, both in the record and as the status of the
  // process.
  EXPECT_EQ((*exit)["code"], 0);
  EXPECT_EQ(m_session->wait_exit(10s), 0);
  // The log line shows that the quit went through the step that stops the server, and did not just
  // end the process.
  bool signalled = false;
  for (const auto& record : m_session->history())
    if (is_op(record, "log") &&
        record.value("message", "").starts_with("[sidecar] shutdown signal sent to pid"))
      signalled = true;
  EXPECT_TRUE(signalled) << "quitting from a page's menu stops the server";
}

TEST_F(PageUiE2e, DefaultMenuAndAppMenuShowInTheMainWindow) {
  const json menu = call("plugin:menu|create_default");
  call("plugin:menu|set_as_app_menu", {{"rid", menu[0]}});
  json shown = next_op("menu-bar");
  std::vector<std::string> titles;
  for (const json& entry : shown["menu"]["children"]) titles.push_back(entry["text"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"File", "Edit", "View", "Window", "Help"}));
  // The Window menu's Minimize minimizes the window the menu bar is in.
  const std::string minimize = shown["menu"]["children"][3]["children"][0]["id"];
  m_session->send({{"op", "menu-click"}, {"id", minimize}});
  EXPECT_EQ(next_op("minimize")["label"], "main");
}

TEST_F(PageUiE2e, MenuBarAndTrayItemsEndWithTheirPage) {
  const json menu = make("Menu", {{"id", "bar"}});
  call("plugin:menu|set_as_window_menu", {{"rid", menu[0]}});
  EXPECT_FALSE(next_op("menu-bar")["menu"].is_null());
  call("plugin:tray|new", {{"options", {{"id", "page-tray"}}}});
  // Waits until the item is shown, so that the removal looked for below is that of a visible item.
  next_op("page-tray");
  // The window's web view now shows a page of another origin, which the bridge hears of when
  // that page reads a channel: the local page's state ends, and with it what it showed.
  send_invoke("__corvanta_channel_fetch", {{"id", 1}}, kServer);
  // The menu bar must be cleared before the tray item is removed: next_op moves forward, so with
  // the opposite order the removal would be skipped here and missed below.
  EXPECT_TRUE(next_op("menu-bar")["menu"].is_null());
  EXPECT_EQ(next_op("page-tray-removed")["id"], "page-tray");
}

TEST_F(PageUiE2e, ServerPageIsRefusedTheSameCallsAndNothingShows) {
  // Made by the local page and never shown, so the calls below carry an existing resource id and
  // the refusal cannot be blamed on a bad one.
  const json menu = make("Menu", {{"id", "bar"}});
  const std::vector<std::pair<std::string, json>> calls = {
      {"plugin:menu|new", {{"kind", "Menu"}, {"options", json::object()}}},
      {"plugin:menu|set_as_window_menu", {{"rid", menu[0]}}},
      {"plugin:menu|popup", {{"rid", menu[0]}}},
      {"plugin:menu|create_default", json::object()},
      {"plugin:tray|new", {{"options", {{"id", "x"}}}}},
      {"plugin:tray|get_by_id", {{"id", "x"}}},
      {"plugin:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}}},
      {"plugin:image|from_bytes", {{"bytes", {1}}}},
      {"plugin:image|size", {{"rid", menu[0]}}},
  };
  // The calls come from the server's address, and the permission error must be given for each of
  // them whatever its arguments.
  for (const auto& [key, args] : calls)
    EXPECT_EQ(error(key, args, kServer), "Command " + key + " not allowed by ACL");
  // Waiting for an answer to a later request gives the shell time to write anything the refused
  // calls might have caused before the history is searched.
  m_session->send({{"op", "get-state"}});
  ASSERT_TRUE(m_session->wait_for_op("state", 10s));
  for (const auto& record : m_session->history())
    for (const char* op : {"menu-bar", "popup", "page-tray"})
      EXPECT_FALSE(is_op(record, op)) << record.dump();
}

}  // namespace
}  // namespace corvanta::testing
