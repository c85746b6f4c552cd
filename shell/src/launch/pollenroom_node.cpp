// Finding Node.js and the tool's script, and starting children.
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "kw_base/time.hpp"
#include "kw_base/utf8.hpp"
#include "launch/pollenroom.hpp"

extern char** environ;

namespace kw::shell::pollenroom {

namespace {

constexpr std::string_view PATH_MARK = "__KWPATH__";
constexpr std::int64_t PROBE_LIMIT_MS = 4000;
constexpr std::int64_t PROBE_POLL_MS = 50;
constexpr std::string_view DEFAULT_SHELL = "/bin/zsh";
constexpr std::string_view HOME_FOLDERS[] = {".local/bin", ".volta/bin", ".bun/bin", ".npm-global/bin",
                                             ".claude/local"};
constexpr std::string_view SYSTEM_FOLDERS[] = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"};

std::optional<std::string> text_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !g_utf8_validate(value, -1, nullptr)) return std::nullopt;
  return std::string(value);
}

template <class F>
void split_colons(std::string_view text, F&& each) {
  while (true) {
    const auto at = text.find(':');
    each(text.substr(0, at));
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + 1);
  }
}

// Everything left in a pipe whose writer has ended; a writer's own child still holding it open
// cannot make this wait.
std::string drain(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string out;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return out;
}

// The PATH the user's login shell sets up; none when the shell cannot start, takes longer than
// 4 s, or prints no marked, valid text.
std::optional<std::string> login_shell_path(const std::string& shell) {
  const std::vector<std::string> args = {"-ilc", "printf '__KWPATH__%s__KWPATH__' \"$PATH\""};
  auto child = spawn(shell, args, nullptr, std::nullopt, true, false, true);
  if (!child) return std::nullopt;
  const std::int64_t started = time::mono_ms();
  bool ended = false;
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(child->pid, &status, WNOHANG);
    if (r == child->pid) {
      ended = true;
      break;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || time::mono_ms() - started >= PROBE_LIMIT_MS) break;
    time::sleep_for(PROBE_POLL_MS);
  }
  if (!ended) {
    ::kill(child->pid, SIGKILL);
    while (::waitpid(child->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(child->out);
    return std::nullopt;
  }
  const std::string output = drain(child->out);
  ::close(child->out);
  if (!g_utf8_validate(output.data(), static_cast<gssize>(output.size()), nullptr)) return std::nullopt;
  const auto first = output.find(PATH_MARK);
  if (first == std::string::npos) return std::nullopt;
  const auto from = first + PATH_MARK.size();
  const auto second = output.find(PATH_MARK, from);
  if (second == std::string::npos) return std::nullopt;
  return output.substr(from, second - from);
}

// The numeric pieces of a version folder's name: leading "v"s dropped, split at ".", each piece
// that is a decimal number of 64 bits (a leading "+" allowed) kept in order.
std::vector<std::uint64_t> version_of(std::string_view name) {
  while (name.starts_with('v')) name.remove_prefix(1);
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto dot = name.find('.', start);
    std::string_view piece = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (piece.starts_with('+')) piece.remove_prefix(1);
    std::uint64_t value = 0;
    if (!piece.empty() && piece.front() != '+' && piece.front() != '-') {
      auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
      if (ec == std::errc() && end == piece.data() + piece.size()) out.push_back(value);
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace

LaunchEnv LaunchEnv::from_process() {
  LaunchEnv env;
  env.shell = text_env("SHELL");
  env.path = text_env("PATH");
  env.home = text_env("HOME");
  env.agents_script = text_env("KW_AGENTS_SCRIPT");
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) env.resource_dir = exe.parent_path().parent_path() / "share" / "kestrelwing-mail";
  return env;
}

std::optional<std::string> newest_version(const std::vector<std::string>& names) {
  std::optional<std::string> best;
  std::vector<std::uint64_t> best_version;
  for (const auto& name : names) {
    std::vector<std::uint64_t> version = version_of(name);
    if (!best || version > best_version) {
      best = name;
      best_version = std::move(version);
    }
  }
  return best;
}

std::vector<std::string> search_list(const LaunchEnv& env) {
  std::vector<std::string> list;
  auto add = [&](std::string_view piece) {
    if (piece.empty() || std::find(list.begin(), list.end(), piece) != list.end()) return;
    list.emplace_back(piece);
  };
  if (auto probed = login_shell_path(env.shell.value_or(std::string(DEFAULT_SHELL)))) split_colons(*probed, add);
  if (env.path) split_colons(*env.path, add);
  if (env.home) {
    for (std::string_view folder : HOME_FOLDERS) add(*env.home + "/" + std::string(folder));
    const std::string versions = *env.home + "/.nvm/versions/node";
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(versions, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    if (auto newest = newest_version(names)) add(versions + "/" + *newest + "/bin");
  }
  for (std::string_view folder : SYSTEM_FOLDERS) add(folder);
  return list;
}

std::optional<std::filesystem::path> find_node(const std::vector<std::string>& folders) {
  for (const auto& folder : folders) {
    std::filesystem::path node = std::filesystem::path(folder) / "node";
    std::error_code ec;
    if (std::filesystem::is_regular_file(node, ec)) return node;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> script_path(const LaunchEnv& env) {
  if (env.agents_script && !utf8::trim_white_space(*env.agents_script).empty()) return *env.agents_script;
  if (!env.resource_dir) return std::nullopt;
  return *env.resource_dir / SCRIPT_NAME;
}

std::string describe_exit(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    const char* abbrev = ::sigabbrev_np(sig);
    std::string out =
        abbrev != nullptr ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
    if (WCOREDUMP(wait_status)) out += " (core dumped)";
    return out;
  }
  return fmt::format("exit status: {}", wait_status);
}

std::expected<Spawned, int> spawn(const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<std::string>* env, const std::optional<std::string>& cwd,
                                  bool pipe_out, bool pipe_err, bool new_session) {
  // A pipe that tells the start's outcome: it closes on the program's start, or carries the
  // child's error number when the program could not be started.
  int out[2] = {-1, -1}, err[2] = {-1, -1}, started[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {out[0], out[1], err[0], err[1], started[0], started[1]})
      if (fd >= 0) ::close(fd);
  };
  if ((pipe_out && ::pipe2(out, O_CLOEXEC) != 0) || (pipe_err && ::pipe2(err, O_CLOEXEC) != 0) ||
      ::pipe2(started, O_CLOEXEC) != 0) {
    const int e = errno;
    close_all();
    return std::unexpected(e);
  }
  // Everything the child needs is made before the fork: after it, in a process of many threads,
  // the child makes only system calls. _Fork runs no fork handlers, so no library's handler can
  // wait in the child on a lock that another thread held.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (env != nullptr) {
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char* const* child_env = env != nullptr ? envp.data() : environ;
  const char* child_cwd = cwd ? cwd->c_str() : nullptr;
  const pid_t parent = ::getpid();

  const pid_t pid = ::_Fork();
  if (pid < 0) {
    const int e = errno;
    close_all();
    return std::unexpected(e);
  }
  if (pid == 0) {
    auto fail = [&] {
      const int e = errno;
      (void)!::write(started[1], &e, sizeof e);
      ::_exit(127);
    };
    // The child is sent SIGTERM when the thread that started it ends, as it does when this
    // process is killed and can stop nothing; that thread outlives the child but after a stop,
    // which ends the child anyway.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail();
    if (::getppid() != parent) ::_exit(127);
    // A group of its own (a login shell probed without a terminal of its own: a session, so
    // it cannot take over the caller's), which a stop ends whole.
    if ((new_session ? ::setsid() : ::setpgid(0, 0)) < 0) fail();
    // The default signal dispositions and an empty mask, whatever this process set.
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &plain, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_in < 0 || null_out < 0) fail();
    if (::dup2(null_in, 0) < 0 || ::dup2(pipe_out ? out[1] : null_out, 1) < 0 ||
        ::dup2(pipe_err ? err[1] : null_out, 2) < 0)
      fail();
    if (child_cwd != nullptr && ::chdir(child_cwd) != 0) fail();
    ::execve(program.c_str(), argv.data(), child_env);
    fail();
  }
  ::close(started[1]);
  started[1] = -1;
  int child_error = 0;
  ssize_t n = 0;
  while ((n = ::read(started[0], &child_error, sizeof child_error)) < 0 && errno == EINTR) {
  }
  if (n > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    close_all();
    return std::unexpected(child_error);
  }
  ::close(started[0]);
  started[0] = -1;
  if (out[1] >= 0) ::close(out[1]);
  if (err[1] >= 0) ::close(err[1]);
  return Spawned{pid, out[0], err[0]};
}

}  // namespace kw::shell::pollenroom
