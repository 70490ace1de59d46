// The health gate against a local HTTP server on an ephemeral port, with short timings, and the
// output pump's reaction to the server's end.
#include "server/health_gate.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "app/tray.h"
#include "base/unique_fd.h"
#include "recording_platform.h"
#include "server/fatal_dialog.h"
#include "server/listener_owner.h"
#include "server/output_pump.h"
#include "server/sidecar_log.h"
#include "server/sidecar_state.h"

namespace corvanta {
namespace {

using namespace std::chrono_literals;
using testing::RecordingPlatform;
using testing::run_shell_with_task;

// A tiny HTTP server: answers every request with `status`, or with the bytes of `raw` (each
// string a write of its own, a short pause between them), or, when stalling, accepts and never
// answers. Counts the requests it has seen.
class TestServer {
 public:
  enum class Mode { Answer, Stall, Raw };

  TestServer(Mode mode, int status, std::vector<std::string> raw = {})
      : m_mode(mode), m_status(status), m_raw(std::move(raw)) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(m_listener, 64), 0);
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
  }

  ~TestServer() {
    m_stopping = true;
    ::shutdown(m_listener, SHUT_RDWR);
    m_thread.join();
    ::close(m_listener);
    for (int fd : m_held) ::close(fd);
  }

  int port() const { return m_port; }
  int requests() const { return m_requests; }
  // The first `count` requests are answered 503 (starting up) instead.
  void answer_503_first(int count) { m_not_ready_first = count; }
  std::string last_request_line() const {
    std::lock_guard lock(m_mutex);
    return m_last_request_line;
  }
  std::string url(const char* path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
  }

 private:
  void serve() {
    while (!m_stopping) {
      int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      char buffer[4096];
      ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n > 0) {
        ++m_requests;
        std::string request(buffer, static_cast<size_t>(n));
        std::lock_guard lock(m_mutex);
        m_last_request_line = request.substr(0, request.find("\r\n"));
      }
      if (m_mode == Mode::Stall) {
        m_held.push_back(client);
        continue;
      }
      if (m_mode == Mode::Raw) {
        for (const auto& piece : m_raw) {
          [[maybe_unused]] auto written = ::write(client, piece.data(), piece.size());
          std::this_thread::sleep_for(20ms);
        }
        m_held.push_back(client);
        continue;
      }
      // A body that never comes in full: the probe must not wait for it.
      const int status = m_requests <= m_not_ready_first ? 503 : m_status;
      std::string head = "HTTP/1.1 " + std::to_string(status) +
                         " Status\r\nContent-Length: 1000\r\nConnection: close\r\n\r\npartial";
      [[maybe_unused]] auto written = ::write(client, head.data(), head.size());
      m_held.push_back(client);
    }
  }

  Mode m_mode;
  int m_status;
  std::vector<std::string> m_raw;
  int m_listener = -1;
  int m_port = 0;
  std::thread m_thread;
  std::atomic<bool> m_stopping{false};
  std::atomic<int> m_requests{0};
  std::atomic<int> m_not_ready_first{0};
  std::vector<int> m_held;
  mutable std::mutex m_mutex;
  std::string m_last_request_line;
};

HealthGateSettings short_settings(const TestServer& server) {
  HealthGateSettings settings;
  settings.probe_url = server.url("/health");
  settings.handover_url = "http://127.0.0.1:" + std::to_string(server.port());
  settings.deadline = 1500ms;
  settings.probe_timeout = 300ms;
  settings.pause = 100ms;
  return settings;
}

TEST(HealthProbe, ReadsTheStatusOfTheHeadWithoutWaitingForTheBody) {
  TestServer server(TestServer::Mode::Answer, 204);
  auto probe = HealthProbe::create(2000ms);
  ASSERT_TRUE(probe);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe->status(server.url("/health")), 204);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST(HealthProbe, FailsOnStallAndRefusal) {
  TestServer stall(TestServer::Mode::Stall, 0);
  auto probe = HealthProbe::create(300ms);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->status(stall.url("/health")), std::nullopt);
  int port = 0;
  {
    TestServer closed(TestServer::Mode::Answer, 200);
    port = closed.port();
  }
  EXPECT_EQ(probe->status("http://127.0.0.1:" + std::to_string(port) + "/health"), std::nullopt);
}

TEST(HealthProbe, IgnoresProxyEnvironment) {
  TestServer server(TestServer::Mode::Answer, 200);
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  auto probe = HealthProbe::create(1000ms);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->status(server.url("/health")), 200);
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
}

// What the probe makes of the bytes a server sends: interim 1xx heads are skipped, a head may
// arrive in pieces or end in bare line feeds, and anything that is not an HTTP head, or a head
// that never ends, is no answer.
TEST(HealthProbe, ReadsOnlyTheFinalHead) {
  struct Case {
    std::vector<std::string> raw;
    std::optional<long> status;
  };
  const Case cases[] = {
      {{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n"}, 204},
      {{"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n", "HTTP/1.1 503 Busy\r\n\r\n"}, 503},
      {{"HTTP/1.1 2", "00 OK\r\nContent-Le", "ngth: 5\r\n", "\r\nhello"}, 200},
      {{"HTTP/1.0 200 OK\nContent-Length: 0\n\n"}, 200},
      {{"SSH-2.0-OpenSSH_9.2\r\n\r\n"}, std::nullopt},
      {{"HTTP/1.1 OK\r\n\r\n"}, std::nullopt},
      {{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"}, std::nullopt},
  };
  for (const auto& c : cases) {
    TestServer server(TestServer::Mode::Raw, 0, c.raw);
    auto probe = HealthProbe::create(400ms);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->status(server.url("/health")), c.status) << c.raw.front();
  }
}

TEST(HealthProbe, AsksForThePathAndQueryOfItsAddress) {
  TestServer server(TestServer::Mode::Answer, 200);
  auto probe = HealthProbe::create(1000ms);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->status(server.url("/health?ready=1")), 200);
  EXPECT_EQ(server.last_request_line(), "GET /health?ready=1 HTTP/1.1");
  EXPECT_EQ(probe->status("https://127.0.0.1:" + std::to_string(server.port()) + "/health"),
            std::nullopt);
  EXPECT_EQ(probe->status("not a url"), std::nullopt);
}

TEST(NormalizeUrl, GivesTheRootPath) {
  EXPECT_EQ(normalize_url("http://127.0.0.1:4890"), "http://127.0.0.1:4890/");
  EXPECT_FALSE(normalize_url("http://[::1"));
}

// A process (the child, or its child when `in_grandchild`) that listens on an ephemeral
// loopback port until it is killed.
class ListeningChild {
 public:
  explicit ListeningChild(bool in_grandchild) {
    int report[2];
    EXPECT_EQ(::pipe(report), 0);
    m_pid = ::fork();
    if (m_pid == 0) {
      if (in_grandchild && ::fork() != 0) {
        ::pause();
        ::_exit(0);
      }
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof address;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(fd, 4) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        ::_exit(1);
      const int values[2] = {ntohs(address.sin_port), ::getpid()};
      if (::write(report[1], values, sizeof values) != sizeof values) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    ::close(report[1]);
    int values[2] = {0, 0};
    EXPECT_EQ(::read(report[0], values, sizeof values), static_cast<ssize_t>(sizeof values));
    ::close(report[0]);
    m_port = static_cast<std::uint16_t>(values[0]);
    m_listener_pid = values[1];
  }
  ~ListeningChild() {
    if (m_listener_pid > 0) ::kill(m_listener_pid, SIGKILL);
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  pid_t pid() const { return m_pid; }
  std::uint16_t port() const { return m_port; }

 private:
  pid_t m_pid = -1;
  pid_t m_listener_pid = -1;
  std::uint16_t m_port = 0;
};

TEST(ListenerOwner, TellsTheServersProcessTreeFromAnyOtherProcess) {
  ListeningChild child(false);
  ListeningChild grandchild(true);
  // Listens in this test process; made after the children, which would otherwise hold it too.
  TestServer here(TestServer::Mode::Answer, 200);
  const auto port = [](int p) { return static_cast<std::uint16_t>(p); };

  EXPECT_EQ(loopback_listener_owner(child.port(), child.pid()), ListenerOwner::Ours);
  EXPECT_EQ(loopback_listener_owner(grandchild.port(), grandchild.pid()), ListenerOwner::Ours);
  EXPECT_EQ(loopback_listener_owner(port(here.port()), ::getpid()), ListenerOwner::Ours);
  EXPECT_EQ(loopback_listener_owner(port(here.port()), child.pid()), ListenerOwner::Foreign);
  EXPECT_EQ(loopback_listener_owner(child.port(), grandchild.pid()), ListenerOwner::Foreign);

  int closed_port = 0;
  {
    TestServer gone(TestServer::Mode::Answer, 200);
    closed_port = gone.port();
  }
  EXPECT_EQ(loopback_listener_owner(port(closed_port), child.pid()), ListenerOwner::None);
}

// A listener on every IPv6 address counts only when it also takes IPv4 connections: the kernel
// is asked for the IPv6-only mark, which the socket tables do not show.
TEST(ListenerOwner, CountsAnIpv6ListenerOnlyWhenItTakesIpv4Too) {
  // A process that holds none of the sockets below, as another user's server would not.
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::pause();
    ::_exit(0);
  }
  for (const bool ipv6_only : {true, false}) {
    UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    const int flag = ipv6_only ? 1 : 0;
    ASSERT_EQ(::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &flag, sizeof flag), 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd.get(), 4), 0);
    ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const auto port = ntohs(address.sin6_port);
    EXPECT_EQ(loopback_listener_owner(port, other),
              ipv6_only ? ListenerOwner::None : ListenerOwner::Foreign)
        << (ipv6_only ? "IPv6-only" : "dual-stack");
    EXPECT_EQ(loopback_listener_owner(port, ::getpid()),
              ipv6_only ? ListenerOwner::None : ListenerOwner::Ours);
  }
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

// Another process got the port first: it must not receive a single request, and the window is
// never handed to it.
TEST(HealthGateListener, AnswerFromAProcessOutsideTheServersTreeIsNotReady) {
  // The server first: a forked child would hold the other listener's descriptor too.
  ListeningChild server(false);
  TestServer foreign(TestServer::Mode::Answer, 200);
  auto settings = short_settings(foreign);
  settings.listener_is_ours = [&] {
    return loopback_listener_owner(static_cast<std::uint16_t>(foreign.port()), server.pid()) ==
           ListenerOwner::Ours;
  };
  auto log = std::make_shared<RecordingPlatform::Log>();
  const int code = run_shell_with_task(log, true, [settings](AppShell& app) {
    SidecarState server;
    await_sidecar_health(app, server, settings);
    app.request_exit(42);
  });
  EXPECT_EQ(code, 1);
  const auto text = health_timeout_text();
  EXPECT_EQ(log->snapshot(),
            (std::vector<std::string>{"dialog " + text.title + "|" + text.message + "|error|OK"}));
  EXPECT_EQ(foreign.requests(), 0);
}

struct GateCase {
  const char* name;
  TestServer::Mode mode;
  int status;
  bool ready;
};

class HealthGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(HealthGate, HandsOverOnlyOn2xx) {
  TestServer server(GetParam().mode, GetParam().status);
  auto settings = short_settings(server);
  // Set from the gate's thread, read after the run has ended.
  auto misses = std::make_shared<std::atomic<int>>(0);
  settings.on_first_miss = [misses] { ++*misses; };
  auto log = std::make_shared<RecordingPlatform::Log>();
  const auto start = std::chrono::steady_clock::now();
  const int code = run_shell_with_task(log, true, [settings](AppShell& app) {
    SidecarState server;
    await_sidecar_health(app, server, settings);
    app.request_exit(42);
  });
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  if (GetParam().ready) {
    EXPECT_EQ(code, 42);
    EXPECT_EQ(log->snapshot(),
              (std::vector<std::string>{"navigate " + base + "/", "show main", "focus main"}));
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(*misses, 0) << "a server ready at once never gets the splash page";
    return;
  }
  EXPECT_EQ(*misses, 1);
  // The time-out dialog comes first; its exit request wins over the one queued after it.
  EXPECT_EQ(code, 1);
  const auto text = health_timeout_text();
  EXPECT_EQ(log->snapshot(),
            (std::vector<std::string>{"dialog " + text.title + "|" + text.message + "|error|OK"}));
  EXPECT_GE(elapsed, 1500ms);
  EXPECT_LT(elapsed, 5000ms);
  EXPECT_GE(server.requests(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HealthGate,
    ::testing::Values(GateCase{"status204", TestServer::Mode::Answer, 204, true},
                      GateCase{"status200", TestServer::Mode::Answer, 200, true},
                      GateCase{"status299", TestServer::Mode::Answer, 299, true},
                      GateCase{"status503", TestServer::Mode::Answer, 503, false},
                      GateCase{"status404", TestServer::Mode::Answer, 404, false},
                      GateCase{"status300", TestServer::Mode::Answer, 300, false},
                      GateCase{"stall", TestServer::Mode::Stall, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Settings on a fake clock: every probe "takes" the time the settings' sleep adds, so what the
// gate does before its 1 s deadline, probing every 200 ms, follows from the rules alone.
HealthGateSettings fake_clock_settings(const TestServer& server) {
  auto settings = short_settings(server);
  auto now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  settings.now = [now] { return *now; };
  settings.sleep = [now](std::chrono::milliseconds pause) { *now += pause; };
  settings.deadline = 1000ms;
  settings.pause = 200ms;
  return settings;
}

TEST(HealthGateTiming, TestsTheDeadlineOnlyBeforeAProbe) {
  TestServer server(TestServer::Mode::Answer, 503);
  auto settings = fake_clock_settings(server);
  // The first miss is told before the first pause: the splash page must not wait 200 ms.
  std::vector<int> requests_at_miss;
  settings.on_first_miss = [&] { requests_at_miss.push_back(server.requests()); };
  EXPECT_EQ(wait_for_health(settings), HealthOutcome::TimedOut);
  EXPECT_EQ(server.requests(), 5);  // at 0, 200, 400, 600 and 800 ms
  EXPECT_EQ(requests_at_miss, std::vector<int>{1});

  // A gate that ends before its first attempt has still found the server not ready.
  requests_at_miss.clear();
  settings.deadline = 0ms;
  EXPECT_EQ(wait_for_health(settings), HealthOutcome::TimedOut);
  EXPECT_EQ(requests_at_miss, std::vector<int>{5});
}

// A server that has ended reported its end itself: the gate stops at the next attempt, before the
// deadline and without a dialog of its own.
TEST(HealthGateTiming, StopsOnceTheServerHasEnded) {
  TestServer server(TestServer::Mode::Answer, 503);
  auto settings = fake_clock_settings(server);
  settings.server_ended = [&server] { return server.requests() >= 2; };
  EXPECT_EQ(wait_for_health(settings), HealthOutcome::ServerEnded);
  EXPECT_EQ(server.requests(), 2);

  // The same after the deadline: no time-out dialog behind the server's own.
  settings.server_ended = [] { return true; };
  settings.deadline = 0ms;
  auto log = std::make_shared<RecordingPlatform::Log>();
  const int code = run_shell_with_task(log, true, [settings](AppShell& app) {
    SidecarState server;
    await_sidecar_health(app, server, settings);
    app.request_exit(42);
  });
  EXPECT_EQ(code, 42);
  for (const auto& entry : log->snapshot()) EXPECT_EQ(entry.find("dialog"), std::string::npos);
}

// A server that has not answered within the first second gets the window shown with the splash
// page, which the hand-over then replaces; one ready sooner is shown first, never the splash.
// On the fake clock, probes go out every 200 ms: at 0, 200, ..., 1000, 1200 ms.
TEST(HealthGateSplash, ShowsTheSplashPageOnlyWhenTheServerTakesLongerThanASecond) {
  struct Case {
    const char* name;
    int not_ready;  // probes answered 503 before the first 2xx
    bool splash;
  };
  const std::vector<Case> cases{
      {"ready at once", 0, false},
      {"ready at 800 ms", 4, false},
      {"ready at 1000 ms", 5, true},
      {"ready at 1400 ms", 7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(TestServer::Mode::Answer, 200);
    server.answer_503_first(c.not_ready);
    auto settings = fake_clock_settings(server);
    settings.deadline = 15000ms;
    settings.splash_after = 1000ms;
    // When the splash page is asked for, on the fake clock, and before which probe.
    auto asked = std::make_shared<std::vector<std::pair<std::chrono::milliseconds, int>>>();
    const auto now = settings.now;
    const auto start = now();
    TestServer* probed = &server;
    auto log = std::make_shared<RecordingPlatform::Log>();
    const int code = run_shell_with_task(
        log, true, [settings, now, start, asked, probed](AppShell& app) mutable {
          settings.on_slow_start = [&app, now, start, asked, probed] {
            asked->emplace_back(
                std::chrono::duration_cast<std::chrono::milliseconds>(now() - start),
                probed->requests());
            show_main_window(app, Unminimize::No);
          };
          SidecarState server;
          await_sidecar_health(app, server, settings);
          app.request_exit(42);
        });
    EXPECT_EQ(code, 42);
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    std::vector<std::string> expected{"navigate " + base + "/", "show main", "focus main"};
    if (c.splash) {
      expected.insert(expected.begin(), {"show main", "focus main"});
      EXPECT_EQ(*asked, (std::vector<std::pair<std::chrono::milliseconds, int>>{{1000ms, 5}}));
    } else {
      EXPECT_TRUE(asked->empty());
    }
    EXPECT_EQ(log->snapshot(), expected);
  }
}

// A probe that hangs until its time limit still gets the splash page on screen by the end of
// it, not a whole pause later.
TEST(HealthGateSplash, ComesDuringThePauseItFallsIn) {
  TestServer server(TestServer::Mode::Answer, 503);
  auto settings = fake_clock_settings(server);
  settings.deadline = 1500ms;
  settings.pause = 700ms;
  settings.splash_after = 1000ms;
  const auto start = settings.now();
  std::vector<std::chrono::milliseconds> told;
  settings.on_slow_start = [&] {
    told.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(settings.now() - start));
  };
  EXPECT_EQ(wait_for_health(settings), HealthOutcome::TimedOut);
  EXPECT_EQ(told, std::vector<std::chrono::milliseconds>{1000ms});
  EXPECT_EQ(server.requests(), 3);  // at 0, 700 and 1400 ms
}

TEST(HealthGateHandover, WithoutAMainWindowEndsQuietly) {
  TestServer server(TestServer::Mode::Answer, 200);
  auto settings = short_settings(server);
  auto log = std::make_shared<RecordingPlatform::Log>();
  const int code = run_shell_with_task(log, false, [settings](AppShell& app) {
    SidecarState server;
    await_sidecar_health(app, server, settings);
    app.request_exit(42);
  });
  EXPECT_EQ(code, 42);
  EXPECT_TRUE(log->snapshot().empty());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct PumpCase {
  const char* name;
  bool terminated;                   // false: the queue ends without terminated
  std::optional<std::int32_t> code;  // absent when a signal ended the server
  int exit_code;
  std::string dialog_title;  // empty: none
};

class OutputPump : public ::testing::TestWithParam<PumpCase> {};

TEST_P(OutputPump, LogsLinesThenReactsToTheEnd) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("corvanta-pump-" + std::to_string(::getpid()) + GetParam().name);
  const auto path = dir / "nested" / "sidecar.log";
  std::filesystem::create_directories(dir);
  std::vector<SidecarEvent> events = {
      {SidecarEvent::Kind::Stdout, "hello\n", {}, {}},
      {SidecarEvent::Kind::Stderr, "bad \xff\xfe byte\t \r\n", {}, {}},
      {SidecarEvent::Kind::Error, "read failed", {}, {}},
      {SidecarEvent::Kind::Stdout, "last", {}, {}},
  };
  if (GetParam().terminated)
    events.push_back({SidecarEvent::Kind::Terminated, "", GetParam().code,
                      GetParam().code ? std::nullopt : std::optional<std::int32_t>(9)});
  // Events after terminated are never read.
  events.push_back({SidecarEvent::Kind::Stdout, "after\n", {}, {}});

  auto log = std::make_shared<RecordingPlatform::Log>();
  // Outlives the run: the server's end is reported by a task of its own.
  auto server = std::make_shared<SidecarState>();
  const int code = run_shell_with_task(log, true, [&](AppShell& app) {
    std::size_t next = 0;
    const std::size_t end = GetParam().terminated ? events.size() : events.size() - 1;
    server->set_log(std::make_shared<SidecarLog>(SidecarLog::open(dir, "nested/sidecar.log")));
    pump_events(app, server, [&]() -> std::optional<SidecarEvent> {
      if (next == end) return std::nullopt;
      return events[next++];
    });
    if (!GetParam().terminated) app.request_exit(42);
  });
  // The server's end adds the shell's own line: its status or its signal.
  std::string end_line;
  if (GetParam().terminated)
    end_line = GetParam().code ? "[shell] the server ended with status " +
                                     std::to_string(*GetParam().code) + "\n"
                               : std::string("[shell] the server ended by signal 9 (Killed)\n");
  // And a fatal dialog its line, so the log says why the run ended.
  const std::string log_text = read_file(path);
  const std::string lines =
      "[out] hello\n[err] bad \xEF\xBF\xBD\xEF\xBF\xBD byte\n[out] last\n" + end_line;
  if (GetParam().dialog_title.empty()) {
    EXPECT_EQ(log_text, lines);
  } else {
    EXPECT_TRUE(
        log_text.starts_with(lines + "[shell] fatal dialog: " + GetParam().dialog_title + ": "))
        << log_text;
    EXPECT_EQ(std::count(log_text.begin(), log_text.end(), '\n'),
              std::count(lines.begin(), lines.end(), '\n') + 1)
        << "the dialog's line is one line";
  }
  EXPECT_EQ(code, GetParam().exit_code);
  const auto ops = log->snapshot();
  if (GetParam().dialog_title.empty()) {
    EXPECT_TRUE(ops.empty());
  } else {
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_TRUE(ops[0].starts_with("dialog " + GetParam().dialog_title + "|")) << ops[0];
  }
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Ends, OutputPump,
                         ::testing::Values(PumpCase{"code0", true, 0, 0, ""},
                                           PumpCase{"code2", true, 2, 1, "Port 4890 in use"},
                                           PumpCase{"signal", true, std::nullopt, 1,
                                                    "Corvanta stopped"},
                                           PumpCase{"queue_end", false, std::nullopt, 42, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvanta
