// The desktop's side of the file commands: the opener and the file manager. Both run on a worker
// thread of the command's task and wait there for the desktop's answer; the main thread is never
// held.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gio/gio.h>

#include "window/file_commands.hpp"

namespace kw::shell {

namespace {

ApiError open_failed(std::string message) { return ApiError::new_("file_open_failed", std::move(message)); }

std::string take_message(GError* error, std::string_view fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : std::string(fallback);
  if (error != nullptr) g_error_free(error);
  return text;
}

// Runs `program` (found through the search path) with `args` and waits for it; empty when it
// ended with status 0, else what went wrong.
std::string run_opener(const char* program, const std::vector<const char*>& args) {
  gchar* found = g_find_program_in_path(program);
  if (found == nullptr) return fmt::format("{} was not found on the search path", program);
  std::vector<const gchar*> argv{found};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* child = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDIN_INHERIT, &error);
  g_free(found);
  if (child == nullptr) return take_message(error, fmt::format("{} could not be started", program));
  std::string failure;
  if (!g_subprocess_wait(child, nullptr, &error)) {
    failure = take_message(error, fmt::format("{} could not be waited for", program));
  } else if (!g_subprocess_get_if_exited(child)) {
    failure = fmt::format("{} was ended by signal {}", program, g_subprocess_get_term_sig(child));
  } else if (const int status = g_subprocess_get_exit_status(child); status != 0) {
    failure = fmt::format("{} ended with status {}", program, status);
  }
  g_object_unref(child);
  return failure;
}

// The desktop's openers in turn; empty when one succeeded, else the last one's failure.
std::string open_uri(const std::filesystem::path& path) {
  const std::string uri = file_uri(path);
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  g_clear_error(&error);  // the next opener's failure is the one that counts
  if (run_opener("xdg-open", {path.c_str()}).empty()) return {};
  return run_opener("gio", {"open", path.c_str()});
}

}  // namespace

std::string file_uri(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(file);
  std::string out = uri;
  g_free(uri);
  g_object_unref(file);
  return out;
}

Result<void> open_with_desktop(const std::filesystem::path& path) {
  if (auto failure = open_uri(path); !failure.empty()) return fail(open_failed(std::move(failure)));
  return {};
}

Result<void> show_in_file_manager(const std::filesystem::path& path) {
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", file_uri(path).c_str());
    GVariant* shown = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    g_object_unref(bus);
    if (shown != nullptr) {
      g_variant_unref(shown);
      return {};
    }
  }
  // No file manager to select it (or one that failed): its folder is opened instead.
  if (auto failure = open_uri(path.parent_path()); !failure.empty()) return fail(open_failed(std::move(failure)));
  return {};
}

}  // namespace kw::shell
