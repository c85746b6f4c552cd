/*
 * Starts the Pollenroom tool as a child process, waits for the page link it prints, has the view
 * opened on it and turns a bad end into an error status. start() runs launch() on a detached
 * thread, which finds Node.js and the script, spawns the child and polls for its exit while two
 * helper threads read its pipes. launch() and stop() share the child's id through the child field:
 * whichever takes it out under the lock does the reaping. A child that hands over to the
 * background is followed by a new attempt.
 */
#include "launch/pollenroom.hpp"

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "kw_base/time.hpp"
#include "kw_base/utf8.hpp"

extern char** environ;

namespace kw::shell::pollenroom {

namespace {

constexpr int MAX_ATTEMPTS = 4;
constexpr std::size_t TAIL_LINES = 40;
constexpr std::size_t READ_BUFFER = 8192;
constexpr std::int64_t CHILD_POLL_MS = 300;
constexpr std::int64_t HAND_OVER_PAUSE_MS = 800;
constexpr std::int64_t STOP_POLL_MS = 100;
constexpr std::int64_t STOP_LIMIT_MS = 5000;
constexpr std::string_view LINK_PREFIX = "http://127.0.0.1:";
constexpr std::string_view HAND_OVER_LINE = "now runs in the background";

std::string exited_body(std::string_view description) {
  return fmt::format("The Pollenroom exited ({}). Press Pollenroom to start it again.", description);
}

// Lines of a pipe read through an 8192-byte buffer, without their line feed and a carriage
// return before it. None at the end, on a read failure or at a line that is not UTF-8.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The moved-from reader keeps -1, so only the new owner closes the descriptor. The buffer moves
  // along because it may already hold lines that came in with the last one returned.
  LineReader(LineReader&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)), end_(o.end_) {}
  LineReader(const LineReader&) = delete;
  ~LineReader() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Serves buffered lines first and reads only when no line feed is left. "a\r\nb" followed by the
  // end gives "a", then "b": the unterminated last line is still returned.
  std::optional<std::string> next() {
    while (true) {
      const auto lf = buf_.find('\n');
      if (lf != std::string::npos || (end_ && !buf_.empty())) {
        std::string line = buf_.substr(0, lf);
        buf_.erase(0, lf == std::string::npos ? buf_.size() : lf + 1);
        if (lf != std::string::npos && line.ends_with('\r')) line.pop_back();
        if (!g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr)) return finish();
        return line;
      }
      if (end_) return std::nullopt;
      char chunk[READ_BUFFER];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0) return finish();
        // Goes round once more instead of returning, so that a last line without a line feed is
        // handed out.
        end_ = true;
        continue;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  // Clearing the buffer makes the stop final: later calls return none as well, even if whole lines
  // had been buffered.
  std::optional<std::string> finish() {
    end_ = true;
    buf_.clear();
    return std::nullopt;
  }
  int fd_;
  std::string buf_;
  bool end_ = false;
};

// The last 40 lines of the child's standard error, oldest first.
struct Tail {
  std::mutex mu;
  std::deque<std::string> lines;
  std::string text() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& line : lines) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    return out;
  }
};

// Runs on its own thread so that a full standard error pipe does not block the child. The tail is
// shared by reference count because the thread may be detached and outlive launch().
void pump_output(LineReader reader, const std::shared_ptr<Tail>& tail) {
  while (auto line = reader.next()) {
    std::lock_guard lock(tail->mu);
    if (tail->lines.size() == TAIL_LINES) tail->lines.pop_front();
    tail->lines.push_back(std::move(*line));
  }
}

// Takes over standard output where launch() stopped reading, so it sees only lines after the page
// link. The flag is set once and stays set for that attempt.
void watch_hand_over(LineReader reader, const std::shared_ptr<std::atomic<bool>>& handed_over) {
  while (auto line = reader.next())
    if (line->find(HAND_OVER_LINE) != std::string::npos) *handed_over = true;
}

bool is_page_link(std::string_view text) {
  if (text.size() < LINK_PREFIX.size() || !text.starts_with(LINK_PREFIX)) return false;
  const std::string link(text);
  return g_uri_is_valid(link.c_str(), G_URI_FLAGS_ENCODED, nullptr);
}

// Blocks until the child has ended, and tries again when a signal interrupts the wait. Call it
// once for a child, and only while nobody else has reaped it.
void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Whole numbers are accepted as well, so 5 is read as 5.0.
json::Read<double> to_f64(const Json& v) {
  if (!v.is_number()) return std::unexpected(json::type_reason(v, "f64"));
  return v.get<double>();
}

// The report of a start failure or a bad exit.
PollenroomStatus report(bool link_seen, std::string_view description, std::string log) {
  // The log is looked at first, so this text in the child's output outweighs the exit status. A
  // failed spawn passes an empty log and falls through to exited().
  if (log.find("already running") != std::string::npos) return already_running();
  return exited(link_seen, description, std::move(log));
}

}  // namespace

// ---- statuses

nlohmann::ordered_json status_json(const PollenroomStatus& status) {
  nlohmann::ordered_json out;
  switch (status.state) {
    case PollenroomStatus::State::Starting: out["state"] = "starting"; break;
    case PollenroomStatus::State::Open: out["state"] = "open"; break;
    case PollenroomStatus::State::Error:
      out["state"] = "error";
      out["title"] = status.title;
      out["body"] = status.body;
      if (status.link) out["link"] = {{"label", status.link->label}, {"url", status.link->url}};
      if (!status.log.empty()) out["log"] = status.log;
      break;
  }
  return out;
}

std::string status_text(const PollenroomStatus& status) {
  // The replace handler keeps dump from throwing on bytes that are not UTF-8, which a file path in
  // the body may hold.
  return status_json(status).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

PollenroomStatus error_status(std::string title, std::string body, std::optional<ErrorLink> link, std::string log) {
  return {PollenroomStatus::State::Error, std::move(title), std::move(body), std::move(link), std::move(log)};
}

PollenroomStatus node_missing() {
  return error_status("Node.js was not found",
                      "Pollenroom runs on Node.js 20 or newer on this computer. Install it, then press Pollenroom "
                      "again.",
                      ErrorLink{"Download Node.js", std::string(NODE_DOWNLOAD_URL)});
}

PollenroomStatus script_missing(const std::optional<std::filesystem::path>& expected) {
  return error_status(
      "Pollenroom is missing from this app",
      fmt::format("Expected it at {}. Reinstall Kestrelwing Mail.", expected ? expected->string() : std::string()));
}

PollenroomStatus already_running() {
  return error_status("Pollenroom is already running",
                      "Another Pollenroom (in a terminal or the standalone Pollenroom app) holds this computer's "
                      "agents. Stop it (Ctrl+C in its terminal, or quit that app), then press Pollenroom again.");
}

PollenroomStatus kept_handing_over() {
  return error_status(std::string(COULD_NOT_OPEN),
                      "The Pollenroom kept handing over without a link to open. Press Pollenroom to try again.");
}

PollenroomStatus exited(bool link_seen, std::string_view description, std::string log) {
  return error_status(std::string(link_seen ? STOPPED : COULD_NOT_START), exited_body(description), std::nullopt,
                      std::move(log));
}

// ---- placement, routes, theme

json::Read<Rect> read_rect(const Json& value) {
  // The table's order is also that of the array form: [0, 40, 800, 600] is read as x 0, y 40,
  // width 800, height 600. Reordering the entries would change its meaning.
  static constexpr json::Field<Rect> fields[] = {
      json::field<&Rect::x, to_f64>("x"),
      json::field<&Rect::y, to_f64>("y"),
      json::field<&Rect::width, to_f64>("width"),
      json::field<&Rect::height, to_f64>("height"),
  };
  return json::read_record<Rect>(value, "struct Rect", fields,
                                 {json::Order::Declared, json::Repeated::LastWins, json::Arrays::Positional});
}

bool valid_route(std::string_view route) {
  if (route.size() < 2 || route.size() > 200 || !route.starts_with("#/")) return false;
  // Only the first "#" is skipped, so a second one is refused: "#/a" passes and "#/a#b" does not.
  for (char c : route.substr(1)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("/_-?=&%.").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The JSON dump supplies the quotes and escapes that make the route a JavaScript string literal:
// location.hash = "#/a".
std::string route_script(std::string_view route) { return "location.hash = " + Json(std::string(route)).dump(); }

std::string theme_script(bool dark) {
  const char* word = dark ? "dark" : "light";
  // Doubled braces are fmt's escape for single ones. The toggle is given an explicit true or
  // false, so running the script twice leaves the same result.
  return fmt::format(
      "(function(d){{d.setAttribute('data-theme','{0}');d.classList.toggle('dark',{1});d.style.colorScheme='{0}';}})"
      "(document.documentElement)",
      word, dark ? "true" : "false");
}

// ---- the launcher

std::shared_ptr<Pollenroom> Pollenroom::create(ViewHost host, std::function<LaunchEnv()> env) {
  // The constructor is private, so make_shared cannot reach it. The object has to be owned by a
  // shared_ptr because start() calls shared_from_this().
  return std::shared_ptr<Pollenroom>(new Pollenroom(std::move(host), std::move(env)));
}

Pollenroom::~Pollenroom() = default;

void Pollenroom::set_status(const PollenroomStatus& next) {
  *status.lock() = next;
  // Sent after the store and outside the status lock, so a host that reads the status here gets
  // the new one without blocking on itself.
  if (host_.emit) host_.emit(status_text(next));
}

void Pollenroom::start() {
  if (host_.exists && host_.exists()) return set_status(PollenroomStatus::open());
  {
    // The test and the claim happen under one lock, so of two simultaneous calls only one goes on
    // to launch.
    auto busy = starting.lock();
    if (*busy) return;
    *busy = true;
  }
  *stopping.lock() = false;
  set_status(PollenroomStatus::starting());
  {
    // Counted before the thread exists, so a wait_idle() right after start() does not find zero.
    // end_launch() undoes it on both the failed and the normal path.
    std::lock_guard lock(idle_mu_);
    ++running_;
  }
  try {
    // The captured reference keeps the object alive for as long as the detached thread runs.
    std::thread([self = shared_from_this()] { self->launcher_thread(); }).detach();
  } catch (const std::system_error& e) {
    *starting.lock() = false;
    set_status(error_status(std::string(COULD_NOT_START), exited_body(e.code().message())));
    end_launch();
  }
}

void Pollenroom::launcher_thread() {
  rt::set_this_thread_name("pollenroom");
  std::optional<PollenroomStatus> error;
  try {
    // Nothing may escape from here: an exception leaving a thread's function ends the whole
    // process.
    error = launch();
  } catch (const std::system_error& e) {
    // A reader thread that could not start.
    error = error_status(std::string(COULD_NOT_START), exited_body(e.code().message()));
  } catch (...) {
    error = error_status(std::string(COULD_NOT_START), exited_body("an internal failure"));
  }
  *starting.lock() = false;
  // The view is closed before the error is sent, because a later start() that still found it would
  // only announce it open. Without an error, view and status stay as they are.
  if (error) {
    if (host_.exists && host_.exists() && host_.close) host_.close();
    set_status(*error);
  }
  // Comes last, so wait_idle() returns only after the final status has been sent.
  end_launch();
}

void Pollenroom::end_launch() {
  std::lock_guard lock(idle_mu_);
  --running_;
  idle_cv_.notify_all();
}

bool Pollenroom::wait_idle(std::int64_t timeout_ms) {
  std::unique_lock lock(idle_mu_);
  return idle_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return running_ == 0; });
}

std::optional<PollenroomStatus> Pollenroom::launch() {
  // Read afresh for each launch, so a Node.js installed since the last attempt can be found.
  const LaunchEnv env = env_();
  const std::vector<std::string> folders = search_list(env);
  const auto node = find_node(folders);
  if (!node) return node_missing();
  const auto script = script_path(env);
  std::error_code ec;
  if (!script || !std::filesystem::is_regular_file(*script, ec)) return script_missing(script);

  // The application's environment with PATH replaced by the search list.
  std::vector<std::string> child_env;
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with("PATH=")) child_env.emplace_back(*e);
  // The child searches the same folders that node was looked for in; "/a" and "/b" give
  // "PATH=/a:/b".
  std::string path = "PATH=";
  for (std::size_t i = 0; i < folders.size(); ++i) path += (i > 0 ? ":" : "") + folders[i];
  child_env.push_back(std::move(path));
  const std::vector<std::string> args = {script->string(), "--no-open"};

  for (int attempt = 1; attempt <= MAX_ATTEMPTS; ++attempt) {
    auto started = spawn(node->string(), args, &child_env, env.home, true, true);
    if (!started) {
      return report(false, fmt::format("could not start {}: {}", node->string(), std::strerror(started.error())), {});
    }
    // The readers own both descriptors from here on, so each way out of the attempt closes them or
    // passes them to a thread.
    LineReader out(started->out), err(started->err);
    const pid_t pid = started->pid;
    {
      auto slot = child.lock();
      // Checked while the child lock is held. stop() sets the flag before it takes the child, so
      // either it finds the id stored below or this test sees the flag; a new child cannot slip
      // between the two.
      if (*stopping.lock()) {
        ::kill(pid, SIGKILL);
        reap(pid);
        return std::nullopt;
      }
      *slot = pid;
    }
    auto tail = std::make_shared<Tail>();
    auto handed_over = std::make_shared<std::atomic<bool>>(false);
    std::thread pump, watch;
    try {
      pump = std::thread([r = std::move(err), tail]() mutable { pump_output(std::move(r), tail); });
      std::optional<std::string> link;
      // Blocks until a link appears or the output ends; other lines are dropped.
      while (auto line = out.next()) {
        const std::string_view text = utf8::trim_white_space(*line);
        if (is_page_link(text)) {
          link = std::string(text);
          break;
        }
      }
      if (link) {
        // A later attempt reuses the view left by an earlier one and only moves it to the new
        // link, unless the view has gone in the meantime.
        if (attempt == 1 || !host_.exists || !host_.exists())
          host_.create(*link);
        else if (host_.navigate)
          host_.navigate(*link);
      }
      // Started even without a link: the reader has then reached its end and the thread finishes
      // at once, which keeps the joins below uniform.
      watch = std::thread([r = std::move(out), handed_over]() mutable { watch_hand_over(std::move(r), handed_over); });

      int wait_status = 0;
      while (true) {
        {
          auto slot = child.lock();
          if (!*slot) {
            // Taken by a stop: the readers end with the child's pipes.
            pump.detach();
            watch.detach();
            return std::nullopt;
          }
          // The child is reaped and its id cleared under the same lock, so stop() can never take
          // an id that has already been given back to the system.
          if (::waitpid(pid, &wait_status, WNOHANG) == pid) {
            slot->reset();
            break;
          }
        }
        time::sleep_for(CHILD_POLL_MS);
      }
      // An end during a stop is no error, so nothing is reported. The readers are detached because
      // another process may still hold the pipes open.
      if (*stopping.lock()) {
        pump.detach();
        watch.detach();
        return std::nullopt;
      }
      // Both joins come before tail and handed_over are read, so the last lines printed before the
      // exit are counted.
      pump.join();
      watch.join();
      const bool clean = WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
      // Exit status 0 without a link is reported as "could not start"; a link followed by exit
      // status 1 as "stopped".
      if (!link || !clean) return report(link.has_value(), describe_exit(wait_status), tail->text());
      // A clean end without the hand-over line counts as success.
      if (!*handed_over) return std::nullopt;
      // Hand-overs on attempts 1 to 3 pause and spawn again; the fourth gives the error.
      if (attempt == MAX_ATTEMPTS) return kept_handing_over();
      time::sleep_for(HAND_OVER_PAUSE_MS);
    } catch (...) {
      // A reader thread that could not start: the child goes with this launch.
      if (auto taken = std::exchange(*child.lock(), std::nullopt)) {
        ::kill(*taken, SIGKILL);
        reap(*taken);
      }
      // Destroying a thread that is still joinable would end the process, so both are let go
      // before the exception travels on.
      if (pump.joinable()) pump.detach();
      if (watch.joinable()) watch.detach();
      throw;
    }
  }
  return std::nullopt;
}

void Pollenroom::stop() {
  *stopping.lock() = true;
  // Emptying the slot tells launch() to stop polling; from here on this call alone may reap the
  // child.
  const std::optional<pid_t> pid = std::exchange(*child.lock(), std::nullopt);
  if (!pid) return;
  ::kill(*pid, SIGTERM);
  const std::int64_t sent = time::mono_ms();
  while (time::mono_ms() - sent < STOP_LIMIT_MS) {
    // An ended child is left unreaped until its group has been signalled: while it is, neither
    // its id nor its group's can be another process's.
    siginfo_t info{};
    // With WNOHANG the call also returns 0 when nothing has ended, leaving si_pid at 0, so the id
    // is compared as well.
    const int r = ::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == *pid) {
      ::kill(-*pid, SIGTERM);
      reap(*pid);
      return;
    }
    // Nothing left to wait for (reaped elsewhere): the pid may already be another process's.
    if (r < 0 && errno == ECHILD) return;
    time::sleep_for(STOP_POLL_MS);
  }
  ::kill(-*pid, SIGKILL);
  ::kill(*pid, SIGKILL);  // also when it left its group
  // Neither SIGKILL can be caught or ignored, so this wait is not left to the child's cooperation.
  reap(*pid);
}

}  // namespace kw::shell::pollenroom
