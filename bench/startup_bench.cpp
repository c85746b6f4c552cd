// Start-up as a person sees it: from launching the program to the first painted screen, in a
// private desktop session (Xvfb, a session bus, an unlocked keyring), against the engine's own
// open and first `list` on the same store in the same run; and the idle memory of the process.
//
//   startup_bench [--store_sizes=1000,1000000] [--store_dir=DIR] [--idle_ms=5000] [--timeline]
//                 [benchmark flags]
//
// Cases: `first_launch` (no store and no key: the first-run slides), and `signed_in/<size>`, a
// seeded store (list_seed.hpp: three signed-in mailboxes) of each size, kept in DIR (default
// startup-stores/ beside the program) so that only the first run pays for seeding. A store in use
// is held with a lock file beside it (`<name>.lock`), so two runs never share one.
//
// Each launch starts this program again as the application: the child runs `shell::run`, the
// program's own start, with the service unreachable (KW_API_BASE on a closed loopback port). The
// page sets a performance mark once the screen is painted ("kw-first-rows" when the mail list
// shows its first answer, "kw-first-screen" when the slides show with their picture); the child
// reads it from the page, waits `idle_ms`, reads its own resident memory and that of WebKit's
// processes, and quits. Before each launch the parent opens the same store with the engine as the
// shell does and makes the page's first `list` call, timed together as the baseline.
//
// --timeline prints each launch's page entries in ms after the launch: its marks and paints (and
// the files it loaded with the end of each answer, where WebKit records them: not for the
// program's own scheme).
//
// Counters (medians over the iterations, one untimed launch first):
//   rows_ms          launch to the mark (the iteration time)
//   engine_ms        the engine's open and first `list` (the baseline)
//   x_baseline       rows_ms / engine_ms
//   page_ms          launch to the page's navigation start (the shell's set-up and WebKit's start)
//   script_ms        launch to the end of the page document's DOMContentLoaded (its first script ran)
//   rss_mib          resident memory of the application's process once idle
//   webkit_rss_mib   the same of WebKit's web and network processes together
//   rows_shown       the list's rows in the page at the mark (a signed-in case with none fails)
// Targets: rows_ms ≤ 1000 signed in at 1,000,000 messages, ≤ 1500 on a first launch; rss_mib ≤ 150
// at 1,000,000 messages.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "auth/auth.hpp"
#include "kw_base/json.hpp"
#include "list_seed.hpp"
#include "mail_core/rpc.hpp"
#include "window/secret.hpp"
#include "window/shell.hpp"

namespace {

using namespace kw;
namespace fs = std::filesystem;

constexpr std::string_view CHILD_FLAG = "--kw-startup-child";
constexpr std::string_view IDENTIFIER = "com.kestrelwing.mail";
// Nothing listens there: the engine's sync fails at once, as it does offline.
constexpr std::string_view API_BASE = "http://127.0.0.1:9/v1";
const std::string KEY(64, 'e');
// The page's first list call (the inbox of every mailbox, as the list asks for it).
constexpr std::string_view FIRST_LIST =
    R"({"method":"list","args":{"query":{"folder":"inbox","accountId":null,"filter":"all","label":null,"limit":500}}})";
constexpr int LAUNCH_TIMEOUT_MS = 120'000;

fs::path self_program;
fs::path store_root;
std::vector<std::int64_t> store_sizes = {1'000};
int idle_ms = 5'000;
bool print_timeline = false;

// ---- the child: the application with a probe that reads the page's mark

struct Probe {
  std::string mark;
  int report_fd = -1;
  WebKitWebView* view = nullptr;
  Json page;  // what the page answered
};

// Waits in the page for the mark, then answers its time and the navigation's, as epoch ms.
constexpr const char* WAIT_FOR_MARK = R"JS(
  const deadline = Date.now() + 90000;
  for (;;) {
    const m = performance.getEntriesByName(mark, "mark")[0];
    if (m) {
      const nav = performance.getEntriesByType("navigation")[0];
      const at = (t) => (t ? performance.timeOrigin + t : null);
      const timeline = performance.getEntries().map((e) => [at(e.startTime), e.entryType === "resource" ? at(e.responseEnd) : null, e.entryType, e.name]);
      const rows = document.querySelectorAll("[data-row-id]").length;
      return JSON.stringify({ mark: at(m.startTime), origin: performance.timeOrigin, script: nav ? at(nav.domContentLoadedEventEnd) : null, rows, timeline });
    }
    if (Date.now() > deadline) return JSON.stringify({ error: "the page set no mark " + mark });
    await new Promise((r) => setTimeout(r, 10));
  }
)JS";

long status_kib(const fs::path& status_file, std::string_view field) {
  std::ifstream in(status_file);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  return 0;
}

// The resident memory of this process's children named "WebKit…" (its web and network processes).
long webkit_children_kib() {
  long sum = 0;
  const std::string self = std::to_string(getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string text;
    if (!std::getline(in, text)) continue;
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > text.size()) continue;
    const std::string comm = text.substr(open + 1, close - open - 1);
    const std::string rest = text.substr(close + 4);  // after ") S "
    if (rest.substr(0, rest.find(' ')) == self && comm.starts_with("WebKit"))
      sum += status_kib(entry.path() / "status", "VmRSS:");
  }
  return sum;
}

void report_and_quit(Probe& probe) {
  Json out = probe.page;
  out["rss_kib"] = status_kib("/proc/self/status", "VmRSS:");
  out["webkit_rss_kib"] = webkit_children_kib();
  const std::string line = out.dump() + "\n";
  if (write(probe.report_fd, line.data(), line.size()) < 0) std::perror("startup_bench: report");
  close(probe.report_fd);
  g_application_quit(g_application_get_default());
}

void ask_page(Probe& probe) {
  const std::string body = "const mark = " + Json(probe.mark).dump() + ";" + WAIT_FOR_MARK;
  webkit_web_view_call_async_javascript_function(
      probe.view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Probe*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) {
          gchar* text = jsc_value_to_string(value);
          auto parsed = kw::json::parse(text);
          p->page = parsed ? *parsed : Json({{"error", "the page's answer is not JSON"}});
          g_free(text);
          g_object_unref(value);
        } else {
          p->page = Json({{"error", error ? error->message : "the page did not answer"}});
          if (error) g_error_free(error);
        }
        // Idle: the list is on screen, the engine's first sync attempts have failed.
        g_timeout_add(
            static_cast<guint>(idle_ms),
            [](gpointer d) -> gboolean {
              report_and_quit(*static_cast<Probe*>(d));
              return G_SOURCE_REMOVE;
            },
            p);
      },
      &probe);
}

void find_view(GtkWidget* widget, gpointer data) {
  auto** found = static_cast<WebKitWebView**>(data);
  if (*found != nullptr) return;
  if (WEBKIT_IS_WEB_VIEW(widget)) {
    *found = WEBKIT_WEB_VIEW(widget);
  } else if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(GTK_CONTAINER(widget), find_view, data);
  }
}

// Looks for the main window's webview until the set-up has made it, then asks once its page has
// loaded (the mark is kept by the page, so a late question still finds it).
gboolean watch_for_view(gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  GList* tops = gtk_window_list_toplevels();
  for (GList* it = tops; it != nullptr && probe->view == nullptr; it = it->next)
    find_view(GTK_WIDGET(it->data), &probe->view);
  g_list_free(tops);
  if (probe->view == nullptr) return G_SOURCE_CONTINUE;
  g_signal_connect(probe->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer d) {
                     if (event == WEBKIT_LOAD_FINISHED) ask_page(*static_cast<Probe*>(d));
                   }),
                   probe);
  return G_SOURCE_REMOVE;
}

int child_main(int argc, char** argv) {
  if (argc < 5) return 2;
  static Probe probe;
  probe.mark = argv[2];
  probe.report_fd = std::atoi(argv[3]);
  // WebKit's processes, started later, must not hold the report open.
  fcntl(probe.report_fd, F_SETFD, FD_CLOEXEC);
  idle_ms = std::atoi(argv[4]);
  g_timeout_add(2, watch_for_view, &probe);
  char* args[] = {argv[0], nullptr};
  return shell::run(1, args);
}

// ---- the parent

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The folders of one case: the application's data, configuration and cache homes.
struct Homes {
  fs::path root;
  fs::path data() const { return root / "data"; }
  fs::path store() const { return data() / IDENTIFIER; }
  fs::path config() const { return root / "config"; }
  fs::path cache() const { return root / "cache"; }
};

struct Launch {
  double rows_ms = 0, page_ms = 0, script_ms = 0, rss_mib = 0, webkit_rss_mib = 0;
  int rows_shown = 0;  // the list's rows in the page when the mark was read
  std::string error;
};

// Starts the application in `homes` and reads the child's report.
Launch launch(const Homes& homes, const std::string& mark) {
  Launch out;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {.error = "no pipe"};
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
  g_subprocess_launcher_setenv(launcher, "XDG_DATA_HOME", homes.data().c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher, "XDG_CONFIG_HOME", homes.config().c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher, "XDG_CACHE_HOME", homes.cache().c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher, "KW_API_BASE", std::string(API_BASE).c_str(), TRUE);
  g_subprocess_launcher_take_fd(launcher, fds[1], 3);
  const std::string idle = std::to_string(idle_ms);
  const gchar* argv[] = {self_program.c_str(), CHILD_FLAG.data(), mark.c_str(), "3", idle.c_str(), nullptr};
  GError* error = nullptr;
  const double launched_ms = static_cast<double>(g_get_real_time()) / 1000.0;
  GSubprocess* child = g_subprocess_launcher_spawnv(launcher, argv, &error);
  g_object_unref(launcher);
  if (child == nullptr) {
    out.error = error ? error->message : "the application did not start";
    if (error) g_error_free(error);
    close(fds[0]);
    return out;
  }
  std::string text;
  pollfd p{fds[0], POLLIN, 0};
  char buf[4096];
  while (poll(&p, 1, LAUNCH_TIMEOUT_MS) > 0) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (text.empty()) g_subprocess_force_exit(child);
  g_subprocess_wait(child, nullptr, nullptr);
  g_object_unref(child);
  // WebKit's processes end when they see the application go; give them the moment.
  g_usleep(1'000'000);

  auto report = kw::json::parse(text);
  if (!report || !report->is_object()) return {.error = "the application gave no report"};
  if (report->contains("error")) return {.error = (*report)["error"].dump()};
  auto epoch = [&](const char* key) {
    return (*report)[key].is_number() ? (*report)[key].get<double>() - launched_ms : 0;
  };
  out.rows_ms = epoch("mark");
  out.page_ms = epoch("origin");
  out.script_ms = epoch("script");
  out.rows_shown = (*report)["rows"].is_number() ? (*report)["rows"].get<int>() : 0;
  if (print_timeline && (*report)["timeline"].is_array()) {
    std::fprintf(stderr, "startup_bench: launched at %.1f (epoch ms); the page's entries, ms after it:\n", launched_ms);
    for (const Json& e : (*report)["timeline"]) {
      const auto ms = [&](const Json& t) {
        return t.is_number() ? fmt::format("{:8.1f}", t.get<double>() - launched_ms) : std::string(8, ' ');
      };
      std::fprintf(stderr, "  %s %s  %-10s %s\n", ms(e[0]).c_str(), ms(e[1]).c_str(), e[2].get<std::string>().c_str(),
                   e[3].get<std::string>().c_str());
    }
  }
  out.rss_mib = (*report)["rss_kib"].get<double>() / 1024.0;
  out.webkit_rss_mib = (*report)["webkit_rss_kib"].get<double>() / 1024.0;
  return out;
}

// The engine as the shell opens it, and the page's first list call; milliseconds.
double engine_open_and_list(const Homes& homes) {
  const auto t0 = std::chrono::steady_clock::now();
  auto engine =
      Engine::open({.api_base = std::string(API_BASE), .data_dir = homes.store(), .db_key = KEY, .background = true});
  if (!engine) {
    std::fprintf(stderr, "startup_bench: the engine did not open: %s\n", engine.error().message.c_str());
    std::exit(1);
  }
  auto answer = rpc::mail(**engine, *kw::json::parse(FIRST_LIST));
  benchmark::DoNotOptimize(answer.text.data());
  const double ms = ms_since(t0);
  if (answer.kind != rpc::MailAnswer::Kind::Ok) {
    std::fprintf(stderr, "startup_bench: the first list failed: %s\n",
                 answer.kind == rpc::MailAnswer::Kind::Err ? answer.value.dump().c_str() : answer.text.c_str());
    std::exit(1);
  }
  // Once per store: the rows the page's first list can show (the answer comes as JSON text).
  static fs::path told;
  if (std::exchange(told, homes.root) != homes.root) {
    const Json page = kw::json::parse(answer.text).value_or(Json::object());
    std::fprintf(stderr, "startup_bench: the engine's first list in %s: %zu rows of %s\n", homes.root.c_str(),
                 page.contains("rows") ? page["rows"].size() : 0, page.value("total", Json()).dump().c_str());
  }
  return ms;
}

void run_command(const std::vector<const char*>& argv) {
  std::vector<const char*> args = argv;
  args.push_back(nullptr);
  GError* error = nullptr;
  gint status = 0;
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(args.data()), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                    nullptr, &status, &error)) {
    std::fprintf(stderr, "startup_bench: %s: %s\n", args[0], error ? error->message : "failed");
    std::exit(1);
  }
}

// Holds `<path>.lock` for the rest of the run, so that no other run uses the same store.
void hold_lock(const fs::path& path) {
  const fs::path lock = path.string() + ".lock";
  const int fd = open(lock.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    std::fprintf(stderr, "startup_bench: %s is in use by another run\n", lock.c_str());
    std::exit(1);
  }
}

// The seeded store of `size` messages, made on the first run.
Homes signed_in_homes(std::int64_t size) {
  Homes homes{store_root / fmt::format("signed-in-{}", size)};
  static std::vector<std::int64_t> ready;
  if (std::find(ready.begin(), ready.end(), size) != ready.end()) return homes;
  hold_lock(homes.root);
  if (!fs::exists(homes.root / "complete")) {
    fs::remove_all(homes.root);
    fs::create_directories(homes.store());
    auto engine = Engine::open({.api_base = std::string(API_BASE), .data_dir = homes.store(), .db_key = KEY});
    if (!engine) {
      std::fprintf(stderr, "startup_bench: %s\n", engine.error().message.c_str());
      std::exit(1);
    }
    std::fprintf(stderr, "startup_bench: seeding %lld messages into %s\n", static_cast<long long>(size),
                 homes.store().c_str());
    bench::seed_store(**engine, {size, 3, 1, true});
    std::ofstream(homes.root / "complete") << "seeded\n";
  }
  ready.push_back(size);
  return homes;
}

// One case: `prepare` readies the homes before each launch; the first launch is not timed.
void run_case(benchmark::State& state, const std::function<Homes()>& prepare, const std::string& mark) {
  std::vector<double> rows, engine, page, script, rss, webkit, shown;
  bool warm = false;
  for (auto _ : state) {
    Launch l;
    double e = 0;
    do {
      const Homes homes = prepare();
      e = engine_open_and_list(homes);
      // A first launch finds no store: the engine's open above made one, so it goes again.
      if (mark == "kw-first-screen") prepare();
      l = launch(homes, mark);
      // A signed-in store whose list showed no rows would time the empty state instead.
      if (l.error.empty() && mark == "kw-first-rows" && l.rows_shown == 0) l.error = "the list showed no rows";
      if (!l.error.empty()) {
        state.SkipWithError(l.error.c_str());
        return;
      }
    } while (!std::exchange(warm, true));
    state.SetIterationTime(l.rows_ms / 1000.0);
    rows.push_back(l.rows_ms);
    engine.push_back(e);
    page.push_back(l.page_ms);
    script.push_back(l.script_ms);
    rss.push_back(l.rss_mib);
    webkit.push_back(l.webkit_rss_mib);
    shown.push_back(l.rows_shown);
  }
  state.counters["rows_ms"] = median(rows);
  state.counters["engine_ms"] = median(engine);
  state.counters["x_baseline"] = median(engine) > 0 ? median(rows) / median(engine) : 0;
  state.counters["page_ms"] = median(page);
  state.counters["script_ms"] = median(script);
  state.counters["rss_mib"] = median(rss);
  state.counters["webkit_rss_mib"] = median(webkit);
  state.counters["rows_shown"] = median(shown);
}

// A first launch: no folders and no key in the keyring.
Homes first_launch_homes() {
  Homes homes{store_root / "first-launch"};
  static bool locked = false;
  if (!std::exchange(locked, true)) hold_lock(homes.root);
  fs::remove_all(homes.root);
  fs::create_directories(homes.data());
  run_command({"secret-tool", "clear", "service", IDENTIFIER.data(), "username",
               std::string(shell::DATABASE_KEY_USER).c_str()});
  return homes;
}

// The seeded mailboxes signed in again: each gets a stored refresh token, so the application's
// first sync fails as offline (the service is unreachable) instead of finding no session and
// setting the mailbox aside, which would leave the list with no rows to show.
void keep_signed_in(const Homes& homes) {
  auto engine = Engine::open({.api_base = std::string(API_BASE), .data_dir = homes.store(), .db_key = KEY});
  if (!engine) {
    std::fprintf(stderr, "startup_bench: %s\n", engine.error().message.c_str());
    std::exit(1);
  }
  auto db = (*engine)->db();
  std::vector<std::string> ids;
  auto ok =
      db.each("SELECT id FROM accounts", [&](const store::Statement& row) { ids.push_back(row.text(0).value_or("")); });
  for (const auto& id : ids)
    if (ok) ok = auth::write_secret(db, id, "refresh", "startup-bench-refresh");
  if (ok) ok = db.run("UPDATE accounts SET state = 'active', locked_since = NULL");
  if (!ok) {
    std::fprintf(stderr, "startup_bench: the mailboxes were not signed in again: %s\n", ok.error().message.c_str());
    std::exit(1);
  }
}

Homes signed_in_prepared(std::int64_t size) {
  Homes homes = signed_in_homes(size);
  keep_signed_in(homes);
  if (auto stored = shell::store_key(IDENTIFIER, KEY); !stored) {
    std::fprintf(stderr, "startup_bench: %s\n", stored.error().c_str());
    std::exit(1);
  }
  return homes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && argv[1] == CHILD_FLAG) return child_main(argc, argv);
  self_program = fs::canonical("/proc/self/exe");
  // The launches need a desktop session of their own: the program runs itself inside one.
  if (std::getenv("KW_IN_SESSION") == nullptr) {
    std::vector<char*> args = {const_cast<char*>(KW_SESSION_SCRIPT), const_cast<char*>(self_program.c_str())};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(args[0], args.data());
    std::perror("startup_bench: " KW_SESSION_SCRIPT);
    return 1;
  }
  store_root = self_program.parent_path() / "startup-stores";
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--store_sizes=")) {
      store_sizes.clear();
      std::string list(arg.substr(std::strlen("--store_sizes=")));
      for (std::size_t at = 0; at <= list.size();) {
        const auto comma = std::min(list.find(',', at), list.size());
        store_sizes.push_back(std::stoll(list.substr(at, comma - at)));
        at = comma + 1;
      }
    } else if (arg.starts_with("--store_dir=")) {
      store_root = fs::absolute(arg.substr(std::strlen("--store_dir=")));
    } else if (arg == "--timeline") {
      print_timeline = true;
    } else if (arg.starts_with("--idle_ms=")) {
      idle_ms = std::atoi(argv[i] + std::strlen("--idle_ms="));
    } else {
      rest.push_back(argv[i]);
    }
  }
  fs::create_directories(store_root);
  const auto add = [](const std::string& name, std::function<Homes()> prepare, const char* mark) {
    benchmark::RegisterBenchmark(name.c_str(),
                                 [prepare, mark](benchmark::State& state) { run_case(state, prepare, mark); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
  };
  add("first_launch", first_launch_homes, "kw-first-screen");
  for (const auto size : store_sizes)
    add(
        fmt::format("signed_in/{}", size), [size] { return signed_in_prepared(size); }, "kw-first-rows");
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
