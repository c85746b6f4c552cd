/*
 * Each attachment or workspace command turns its arguments into a Source, and one worker task then
 * asks the engine for the local path and hands it to the command's road. The open, reveal and
 * bytes roads answer from that same worker. The save road crosses threads instead: worker to main
 * thread for the dialog, then back to a worker for the copy, with a Saving carrying the engine,
 * path and responder along. Copies and page-made bytes meet in write_through, which replaces the
 * destination. Argument refusals go back as plain text, later failures as error envelopes.
 */
#include "window/file_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <gtk/gtk.h>

#include "kw_base/base64.hpp"
#include "kw_base/file_io.hpp"
#include "kw_base/utf8.hpp"
#include "mail_core/grants.hpp"
#include "mail_core/rpc.hpp"
#include "window/commands.hpp"
#include "window/events.hpp"
#include "window/shell.hpp"

namespace kw::shell {

namespace {

// Must be called straight after the failing call, before anything else can change errno. An errno
// of 0 becomes EIO, because an error_code of 0 would read as success to the callers that test it.
std::error_code last_error() { return {errno == 0 ? EIO : errno, std::generic_category()}; }

// Where a command's local file comes from: a message part or a workspace file.
struct Source {
  // Selects the engine call and its argument names in local_file: "filesOpen" when true,
  // "download" when false.
  bool workspace = false;
  std::string id;  // the message id, or the account id
  std::string part_id;
  // Filled only for workspace files, and empty there too when the page sent no filename.
  std::optional<std::string> filename;
};

// The source's arguments, read in the table's order.
std::expected<Source, std::string> read_source(const Invocation& call, bool workspace) {
  // The first argument that fails ends the reading, so the order here decides which refusal the
  // page sees when several are bad.
  Source source{.workspace = workspace};
  auto id = read_text_arg(call.args, workspace ? "accountId" : "messageId", call.name);
  if (!id) return std::unexpected(id.error());
  source.id = std::move(*id);
  auto part = read_text_arg(call.args, "partId", call.name);
  if (!part) return std::unexpected(part.error());
  source.part_id = std::move(*part);
  if (workspace) {
    auto filename = read_opt_text_arg(call.args, "filename", call.name);
    if (!filename) return std::unexpected(filename.error());
    source.filename = std::move(*filename);
  }
  return source;
}

// The local file through the engine's door; the source's errors are answered unchanged.
Result<std::filesystem::path> local_file(Engine& engine, const Source& source) {
  Json args = Json::object();
  if (source.workspace) {
    args["accountId"] = source.id;
    args["partId"] = source.part_id;
    // An absent filename is left out of the arguments rather than sent as null.
    if (source.filename) args["filename"] = *source.filename;
  } else {
    args["messageId"] = source.id;
    args["partId"] = source.part_id;
  }
  auto answer = rpc::call(engine, source.workspace ? "filesOpen" : "download", std::move(args));
  if (!answer) return fail(std::move(answer.error()));
  // The two calls answer in different shapes: "filesOpen" gives an object with a "path" member,
  // "download" gives the path string itself. Anything that is not a string after this step is an
  // internal error.
  const Json* path = source.workspace ? json::member(*answer, "path") : &*answer;
  if (path == nullptr || !path->is_string()) return fail(error::internal());
  return std::filesystem::path(path->get<std::string>());
}

Answer rejected(const ApiError& error) { return Answer::reject(error::envelope(error)); }

ApiError open_failed(std::string message) { return ApiError::new_("file_open_failed", std::move(message)); }

Result<std::string> read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(ApiError::file(last_error()));
  std::string bytes;
  struct stat st {};
  // The size is only a hint for the allocation. The loop below reads until end of file, so a
  // failed fstat, a size of 0 or a file that grows meanwhile still gives the bytes read.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      const auto ec = last_error();
      ::close(fd);
      return fail(ApiError::file(ec));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// The mode of a regular file that `dest` replaces, kept on its successor.
std::optional<mode_t> replaced_mode(const std::filesystem::path& dest) {
  // lstat looks at the link itself, so a symbolic link, like a directory or a missing path, has no
  // mode to keep.
  struct stat st {};
  if (::lstat(dest.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Drops the file-type bits and keeps permissions with setuid, setgid and sticky: 0100640 becomes
  // 0640.
  return st.st_mode & 07777;
}

// The old mode is read before the replacement starts, since afterwards the path names the new
// file. `fill` writes the content into the descriptor it is given and reports failure through its
// error code; it does not close the descriptor.
Result<void> write_through(const std::filesystem::path& dest, const std::function<std::error_code(int)>& fill) {
  const auto keep = replaced_mode(dest);
  auto ec = file_io::write_replacing_with(
      dest,
      [&](int fd) {
        // fchmod is not subject to the umask, so the kept bits arrive exactly. It runs before the
        // content is written, and a failure here abandons the write.
        if (keep && ::fchmod(fd, *keep) != 0) return last_error();
        return fill(fd);
      },
      0666);
  if (ec) return fail(ApiError::file(ec));
  return {};
}

// ---- the roads: each runs on a worker of the engine's pool and answers once

using Road = void (*)(const std::shared_ptr<Engine>& engine, const std::filesystem::path& path,
                      const Responder& respond);

// The engine goes unused here and in the next two roads. It is a parameter so that they share the
// Road type with save_road, which needs it for its later copy task.
void open_road(const std::shared_ptr<Engine>&, const std::filesystem::path& path, const Responder& respond) {
  if (auto opened = open_local_file(path); !opened) return respond(rejected(opened.error()));
  respond(Answer::resolve(nullptr));
}

void reveal_road(const std::shared_ptr<Engine>&, const std::filesystem::path& path, const Responder& respond) {
  if (auto shown = reveal_local_file(path); !shown) return respond(rejected(shown.error()));
  respond(Answer::resolve(nullptr));
}

void bytes_road(const std::shared_ptr<Engine>&, const std::filesystem::path& path, const Responder& respond) {
  auto bytes = read_local_file(path);
  if (!bytes) return respond(rejected(bytes.error()));
  respond(Answer::resolve_bytes(std::move(*bytes)));
}

// The save dialog, on the main thread: no title, filters, folder or parent; the proposed name
// filled in. The copy goes on in a worker once the user has chosen, so no thread waits for it.
struct Saving {
  // Keeps the engine alive while the dialog is open, which can be long after the command's own
  // task has ended.
  std::shared_ptr<Engine> engine;
  std::filesystem::path source;
  Responder respond;
};

void on_save_chosen(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes over the Saving allocated when the signal was connected, so this handler may run only
  // once for a dialog.
  std::unique_ptr<Saving> s(static_cast<Saving*>(data));
  const Responder respond = s->respond;  // the guard's own copy: `s` moves on to the copy's task
  guarded("save dialog", respond, [&] {
    std::optional<std::filesystem::path> dest;
    if (response == GTK_RESPONSE_ACCEPT) {
      GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
      if (file != nullptr) {
        // A chosen place with no local path gives null here and ends like a cancelled dialog.
        if (gchar* local = g_file_get_path(file)) {
          dest = std::filesystem::path(local);
          g_free(local);
        }
        g_object_unref(file);
      }
    }
    // Cancelling is no error: the page gets false, against true after a finished copy.
    if (!dest) return s->respond(Answer::resolve(false));
    // Copied out first because `s` is given up in the submit call below. The shared pointer made
    // from it lets the task's lambda be copied.
    auto engine = s->engine;
    engine->workers().submit([saving = std::shared_ptr<Saving>(std::move(s)), dest = std::move(*dest)] {
      guarded("save copy", saving->respond, [&] {
        if (auto copied = copy_replacing(saving->source, dest); !copied)
          return saving->respond(rejected(copied.error()));
        saving->respond(Answer::resolve(true));
      });
    });
  });
  // Releases the reference held since save_road created the dialog. The returns above leave only
  // the lambda, so they still reach this line.
  g_object_unref(dialog);
}

void save_road(const std::shared_ptr<Engine>& engine, const std::filesystem::path& path, const Responder& respond) {
  // GTK may be used only on the main thread, while this road starts on a worker. The worker
  // returns at once, and the answer comes later from on_save_chosen or its copy task.
  on_main_thread([saving = std::make_shared<Saving>(Saving{engine, path, respond})] {
    guarded("save dialog", saving->respond, [&] {
      GtkFileChooserNative* chooser =
          gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
      if (chooser == nullptr) return saving->respond(Answer::resolve(false));
      // The question about overwriting is asked here, in the dialog; copy_replacing replaces an
      // existing file without asking.
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), plain_file_name(saving->source).c_str());
      // The handler gets a Saving of its own, because the shared one goes away with this job while
      // the dialog stays open.
      g_signal_connect(chooser, "response", G_CALLBACK(on_save_chosen), (new Saving(*saving)));
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
  });
}

// Reads the source's arguments at once (a refusal is the plain text), then runs the source call
// and the road as one task.
void run_source_command(App& app, Invocation call, Responder respond, bool workspace, Road road) {
  std::shared_ptr<Engine> engine = app.state->engine;
  // Done on the calling thread, before any task exists. It also has to precede the submit below,
  // which moves the command's name out of `call`.
  auto source = read_source(call, workspace);
  if (!source) return respond(Answer::reject(source.error()));
  // The task owns what it uses: the engine by shared pointer, and the name, source and responder
  // by value. Nothing refers back to `app` or `call`, which may be gone when it runs.
  engine->workers().submit(
      [engine, road, name = std::move(call.name), source = std::move(*source), respond = std::move(respond)] {
        guarded(name, respond, [&] {
          auto path = local_file(*engine, source);
          if (!path) return respond(rejected(path.error()));
          road(engine, *path, respond);
        });
      });
}

}  // namespace

Result<void> check_openable_kind(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // Only the last extension counts: "report.PDF" gives "pdf" and passes, "photo.jpg.sh" gives "sh"
  // and is refused. ".pdf" has its dot at 0 and counts as having no extension; "name." gives an
  // empty one, which is not on the list.
  if (dot != std::string::npos && dot > 0) {
    std::string ext = name.substr(dot + 1);
    // The ASCII form ignores the locale, so the result is the same under every language setting.
    for (char& ch : ext) ch = g_ascii_tolower(ch);
    if (std::ranges::find(OPENABLE_EXTENSIONS, ext) != OPENABLE_EXTENSIONS.end()) return {};
  }
  return fail(ApiError::new_("file_open_refused", std::string(NOT_OPENABLE)));
}

std::string plain_file_name(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  // A path that ends in a slash has an empty last component and lands here too.
  if (name.empty() || name == "." || name == "..") return "file";
  return file_io::fit_name(utf8::lossy(name));
}

Result<void> open_local_file(const std::filesystem::path& path) {
  // The kind is checked before the file is looked at, so a refused kind gets that answer even when
  // the file is missing.
  if (auto kind = check_openable_kind(path); !kind) return kind;
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec) return fail(open_failed(ec.message()));
  return open_with_desktop(path);
}

Result<void> reveal_local_file(const std::filesystem::path& path) {
  std::error_code ec;
  // Resolves symbolic links and relative parts, so the folder shown is the one that really holds
  // the file. It also fails when the file does not exist.
  const auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return fail(open_failed(ec.message()));
  return show_in_file_manager(canonical);
}

Result<std::string> read_local_file(const std::filesystem::path& path) { return read_whole(path); }

Result<void> copy_replacing(const std::filesystem::path& source, const std::filesystem::path& dest) {
  // The source is opened before the destination is touched, so an unreadable source changes
  // nothing there. This descriptor stays open through write_through and is closed here on success
  // and failure alike.
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(ApiError::file(last_error()));
  auto copied = write_through(dest, [in](int out) {
    char buffer[1 << 16];
    for (;;) {
      const ssize_t n = ::read(in, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return last_error();
      // End of file: the empty error code tells write_through that the content is complete.
      if (n == 0) return std::error_code();
      if (!file_io::write_all(out, std::string_view(buffer, static_cast<std::size_t>(n)))) return last_error();
    }
  });
  ::close(in);
  return copied;
}

Result<void> write_bytes_replacing(const std::filesystem::path& dest, std::string_view bytes) {
  return write_through(dest,
                       [bytes](int fd) { return file_io::write_all(fd, bytes) ? std::error_code() : last_error(); });
}

Result<void> save_bytes(const std::filesystem::path& dest, std::string_view data) {
  // Decoding and the grant both come before the write, so either refusal leaves the destination as
  // it was.
  auto bytes = base64::decode(data);
  if (!bytes) return fail(rpc::bad_argument("data", "not base64"));
  if (auto granted = grants::check_write(dest); !granted) return fail(std::move(granted.error()));
  return write_bytes_replacing(dest, *bytes);
}

// This command and the seven after it differ only in two arguments: the flag, false for a message
// part and true for a workspace file, and the road that receives the local path.
void save_attachment(App& app, Invocation call, Responder respond) {
  run_source_command(app, std::move(call), std::move(respond), false, save_road);
}
void open_attachment(App& app, Invocation call, Responder respond) {
  run_source_command(app, std::move(call), std::move(respond), false, open_road);
}
void reveal_attachment(App& app, Invocation call, Responder respond) {
  run_source_command(app, std::move(call), std::move(respond), false, reveal_road);
}
void attachment_bytes(App& app, Invocation call, Responder respond) {
  run_source_command(app, std::move(call), std::move(respond), false, bytes_road);
}
void save_file(App& app, Invocation call, Responder respond) {
  run_source_command(app, std::move(call), std::move(respond), true, save_road);
}
void open_file(App& app, Invocation call, Responder respond) {
  run_source_command(app, std::move(call), std::move(respond), true, open_road);
}
void reveal_file(App& app, Invocation call, Responder respond) {
  run_source_command(app, std::move(call), std::move(respond), true, reveal_road);
}
void file_bytes(App& app, Invocation call, Responder respond) {
  run_source_command(app, std::move(call), std::move(respond), true, bytes_road);
}

// The command around the two-argument save_bytes. It has no Source and no road, since the page
// supplies both the path and the data; missing arguments are refused before a task is made.
void save_bytes(App& app, Invocation call, Responder respond) {
  auto dest = read_text_arg(call.args, "dest", call.name);
  if (!dest) return respond(Answer::reject(dest.error()));
  auto data = read_text_arg(call.args, "data", call.name);
  if (!data) return respond(Answer::reject(data.error()));
  app.state->engine->workers().submit([dest = std::move(*dest), data = std::move(*data), respond = std::move(respond)] {
    guarded("save_bytes", respond, [&] {
      if (auto saved = save_bytes(dest, data); !saved) return respond(rejected(saved.error()));
      respond(Answer::resolve(nullptr));
    });
  });
}

}  // namespace kw::shell
