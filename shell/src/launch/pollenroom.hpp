// The Pollenroom launcher: the local agents tool, a script run on Node.js, started as a child
// process whose page (on 127.0.0.1) the shell lays over the agents tab. This part knows nothing
// of GTK: the view is reached through `ViewHost`, so the launch is tested with a real Node.js and
// a fake tool but no window. Every wait goes through the process clock (`time::sleep_for`).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kw_base/json.hpp"
#include "kw_base/rt.hpp"

namespace kw::shell::pollenroom {

// The view's label and the script the tool ships as.
inline constexpr std::string_view VIEW_LABEL = "pollenroom";
inline constexpr std::string_view SCRIPT_NAME = "kestrelwing-agents.js";
inline constexpr std::string_view NODE_DOWNLOAD_URL = "https://nodejs.org/en/download";

// ---- What the page sees

struct ErrorLink {
  std::string label;
  std::string url;
  bool operator==(const ErrorLink&) const = default;
};

struct PollenroomStatus {
  enum class State { Starting, Open, Error };
  State state = State::Starting;
  std::string title;  // error only
  std::string body;
  std::optional<ErrorLink> link;
  std::string log;  // written only when not empty

  static PollenroomStatus starting() { return {State::Starting}; }
  static PollenroomStatus open() { return {State::Open}; }
  bool operator==(const PollenroomStatus&) const = default;
};

// {"state": ...} with, for an error, "title", "body", then "link" and "log" when present: keys in
// that order.
nlohmann::ordered_json status_json(const PollenroomStatus& status);
std::string status_text(const PollenroomStatus& status);

PollenroomStatus error_status(std::string title, std::string body, std::optional<ErrorLink> link = std::nullopt,
                              std::string log = {});

// The error statuses the launcher and the view report.
inline constexpr std::string_view COULD_NOT_START = "Pollenroom could not start";
inline constexpr std::string_view STOPPED = "Pollenroom stopped";
inline constexpr std::string_view COULD_NOT_OPEN = "Pollenroom could not be opened";
inline constexpr std::string_view WINDOW_GONE = "The mail window is gone.";
PollenroomStatus node_missing();
PollenroomStatus script_missing(const std::optional<std::filesystem::path>& expected);
PollenroomStatus already_running();
PollenroomStatus kept_handing_over();
// "Pollenroom could not start" or "Pollenroom stopped" with the exit (or start failure)
// described, and the output tail as log.
PollenroomStatus exited(bool link_seen, std::string_view description, std::string log);

// ---- The view's placement and routes (the view itself is the shell's)

// The view's place in the main window, in the page's CSS pixels.
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};
// An object with x, y, width and height (other keys ignored) or an array of the four numbers;
// the refusal is the reader's reason ("invalid type: found a string, expected struct Rect").
json::Read<Rect> read_rect(const Json& value);

// A route of the tool's page: 2 to 200 bytes, "#/" first, then only ASCII letters, digits and
// "/_-?=&%.".
bool valid_route(std::string_view route);
// location.hash = "<route>"
std::string route_script(std::string_view route);
// Sets data-theme, the "dark" class and the colour scheme of the page's root element.
std::string theme_script(bool dark);

// ---- Finding Node.js and the tool

// What the search reads of the process's environment; tests fill it directly.
struct LaunchEnv {
  std::optional<std::string> shell;                   // $SHELL when valid UTF-8; "/bin/zsh" is used without it
  std::optional<std::string> path;                    // $PATH when valid UTF-8
  std::optional<std::string> home;                    // $HOME
  std::optional<std::string> agents_script;           // $KW_AGENTS_SCRIPT
  std::optional<std::filesystem::path> resource_dir;  // the application's resource folder
  static LaunchEnv from_process();
};

// The ordered folders searched for "node" (no empty entries, no repeats): the login shell's PATH
// (probed once, 4 s at most), the process's PATH, the user's tool folders, the newest folder of
// the Node.js version manager, then the system folders. Joined with ":", the child's PATH.
std::vector<std::string> search_list(const LaunchEnv& env);
// The first folder holding a regular file "node"; no version is asked for.
std::optional<std::filesystem::path> find_node(const std::vector<std::string>& folders);
// $KW_AGENTS_SCRIPT unless blank, else the script in the resource folder; none when no path can
// be formed.
std::optional<std::filesystem::path> script_path(const LaunchEnv& env);
// The greatest of the version folder names ("v20.11.1"); the first read wins a tie.
std::optional<std::string> newest_version(const std::vector<std::string>& names);

// "exit status: N" or "signal: N (SIGNAME)", with " (core dumped)" when a core was written.
std::string describe_exit(int wait_status);

// A child started with standard input on the null device and the other two either piped (their
// read ends returned, close-on-exec) or on the null device, in a process group of its own (its
// id the child's), and sent SIGTERM when the thread that started it ends: it never outlives a
// process that was killed.
struct Spawned {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};
// The system's error number when it cannot be started. `env` replaces the environment when
// given; `cwd` is the working folder when given; `new_session` starts it in a session of its
// own, without a terminal.
std::expected<Spawned, int> spawn(const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<std::string>* env, const std::optional<std::string>& cwd,
                                  bool pipe_out, bool pipe_err, bool new_session = false);

// ---- The launcher state

// What the launcher asks of the window side. The shell's runs them on the main thread and
// returns once they are done; tests record them.
struct ViewHost {
  std::function<bool()> exists;
  // Creates the view for the page link; sets the status itself (open, or an error).
  std::function<void(const std::string& link)> create;
  std::function<void(const std::string& link)> navigate;
  std::function<void()> close;
  // Sends "pollenroom" with the status's JSON to the page.
  std::function<void(const std::string& status_json)> emit;
};

// One per process, shared by reference count; each field behind its own mutex.
class Pollenroom : public std::enable_shared_from_this<Pollenroom> {
 public:
  static std::shared_ptr<Pollenroom> create(ViewHost host, std::function<LaunchEnv()> env = LaunchEnv::from_process);
  ~Pollenroom();

  rt::Guarded<std::optional<PollenroomStatus>> status;
  rt::Guarded<std::optional<std::string>> pending_route;
  rt::Guarded<std::optional<Rect>> placement;
  rt::Guarded<bool> starting{false};
  rt::Guarded<bool> stopping{false};
  rt::Guarded<std::optional<bool>> dark;
  rt::Guarded<std::optional<pid_t>> child;

  // `pollenroom_start`: announces open again while the view exists; otherwise starts one launch
  // on a thread of its own unless one is under way.
  void start();
  // Ends a running child: SIGTERM to it alone and up to 5 s for it to end, then what is left of
  // its process group (what it started) is sent SIGTERM, or SIGKILL with the child when it did
  // not end in time. Blocks the caller meanwhile. The status and the view are left as they are.
  void stop();
  // Stores the status and sends it to the page.
  void set_status(const PollenroomStatus& status);
  const ViewHost& host() const { return host_; }

  // Waits (real time, at most `timeout_ms`) until no launch is under way; for tests.
  bool wait_idle(std::int64_t timeout_ms);

 private:
  Pollenroom(ViewHost host, std::function<LaunchEnv()> env) : host_(std::move(host)), env_(std::move(env)) {}
  void launcher_thread();
  // Success (nullopt) or the error to report.
  std::optional<PollenroomStatus> launch();
  void end_launch();

  ViewHost host_;
  std::function<LaunchEnv()> env_;
  std::mutex idle_mu_;
  std::condition_variable idle_cv_;
  int running_ = 0;  // launcher threads not yet ended
};

}  // namespace kw::shell::pollenroom
