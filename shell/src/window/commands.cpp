/*
 * Routes each call from the page to the function that runs it and sees that failures become
 * answers. handle_invoke sends names starting with "plugin:" through a permission check to the
 * framework commands, and looks up the others in a fixed table. A command gets the call and a
 * responder, which it may use at once or hand to a worker task or a GLib callback that answers
 * later. The argument readers turn JSON members into typed values or into an error text ready to
 * be sent as the rejection.
 */
#include "window/commands.hpp"

#include <array>
#include <memory>

#include <fmt/format.h>
#include <gio/gio.h>

#include "core/facts.hpp"
#include "mail_core/rpc.hpp"
#include "window/file_commands.hpp"
#include "window/notify.hpp"
#include "window/shell.hpp"
#include "window/shell_pollenroom.hpp"
#include "window/shell_updates.hpp"

namespace kw::shell {

namespace {

std::string missing(std::string_view key, std::string_view command) {
  return rpc::invalid_args(key, command, rpc::missing_key_reason(command, key));
}

// The typed conversions the engine's readers use: their reasons name the found and the expected
// type, never the value, and no JSON library text reaches the page.
template <class T, class Convert>
std::expected<std::optional<T>, std::string> read_opt_arg(const Json& args, std::string_view key,
                                                          std::string_view command, Convert convert) {
  // Absent and null both count as not given and succeed with an empty optional; a value of the
  // wrong type is still an error, not a silent default.
  const Json* value = json::member(args, key);
  if (value == nullptr || value->is_null()) return std::optional<T>();
  auto converted = convert(*value);
  if (!converted) return std::unexpected(rpc::invalid_args(key, command, converted.error()));
  return std::optional<T>(std::move(*converted));
}

template <class T, class Convert>
std::expected<T, std::string> read_arg(const Json& args, std::string_view key, std::string_view command,
                                       Convert convert) {
  // Only an absent key is reported as missing. A null goes on to `convert`, which decides whether
  // it is acceptable.
  const Json* value = json::member(args, key);
  if (value == nullptr) return std::unexpected(missing(key, command));
  auto converted = convert(*value);
  if (!converted) return std::unexpected(rpc::invalid_args(key, command, converted.error()));
  return std::move(*converted);
}

// The body of `mail`: a task on the engine's worker pool, so a slow call delays no other.
void mail(App& app, Invocation call, Responder respond) {
  // The task holds its own shared pointer, so the engine lives until the call has been answered.
  std::shared_ptr<Engine> engine = app.state->engine;
  engine->workers().submit([engine, payload = std::move(call.args), respond = std::move(respond)]() mutable {
    guarded("mail", respond, [&] {
      rpc::MailAnswer answer = rpc::mail(*engine, std::move(payload));
      // Ok carries finished JSON text that is sent as it stands, Err a JSON value, and Rejected a
      // plain text that becomes a JSON string.
      switch (answer.kind) {
        case rpc::MailAnswer::Kind::Ok: respond(Answer::resolve_text(std::move(answer.text))); break;
        case rpc::MailAnswer::Kind::Err: respond(Answer::reject(std::move(answer.value))); break;
        case rpc::MailAnswer::Kind::Rejected: respond(Answer::reject(std::move(answer.text))); break;
      }
    });
  });
}

void set_keep_in_tray(App& app, Invocation call, Responder respond) {
  // The setting is touched only after the argument was read, so a refused call leaves it
  // unchanged.
  auto on = read_bool_arg(call.args, "on", call.name);
  if (!on) return respond(Answer::reject(on.error()));
  *app.state->keep_in_tray.lock() = *on;
  respond(Answer::resolve(nullptr));
}

void api_origin(App& app, Invocation, Responder respond) {
  respond(Answer::resolve(api_base_url(app.context.app.api_base)));
}

void default_mail_app(App& app, Invocation, Responder respond) {
  make_default_mail_app(app.context.app.product_name, app.context.app.desktop_entry, std::move(respond));
}

void notification_status(App&, Invocation, Responder respond) {
  respond(Answer::resolve_text(std::string(notify::NOTIFICATION_STATUS)));
}

// A task of its own: showing talks to the notification server and may wait on it. Neither the
// focus nor the `notifications` setting matters for the test.
void notification_test(App& app, Invocation, Responder respond) {
  // Unlike `mail`, this task refers to `app` itself, which must therefore outlive it. The answer
  // is sent after the notification call returns.
  app.state->engine->workers().submit([&app, respond = std::move(respond)] {
    guarded("notification_test", respond, [&] {
      const std::vector<notify::MailNotification> test = {notify::MailNotification{
          std::string(notify::APP_NAME), "Notifications are on", "New mail will appear like this.", std::nullopt}};
      notify::show_notifications(app, test);
      respond(Answer::resolve_text(std::string(notify::NOTIFICATION_STATUS)));
    });
  });
}

using CommandFn = void (*)(App&, Invocation, Responder);
// One table row; `name` must equal the page's command name in full. The array's stated size has to
// follow its list: a larger one would leave rows with an empty name and a null `run`.
struct Command {
  std::string_view name;
  CommandFn run;
};

// The shell's own commands.
constexpr std::array<Command, 23> COMMANDS = {{
    {"mail", mail},
    {"save_attachment", save_attachment},
    {"open_attachment", open_attachment},
    {"reveal_attachment", reveal_attachment},
    {"attachment_bytes", attachment_bytes},
    {"save_file", save_file},
    {"open_file", open_file},
    {"reveal_file", reveal_file},
    {"file_bytes", file_bytes},
    {"save_bytes", save_bytes},
    {"set_keep_in_tray", set_keep_in_tray},
    {"api_origin", api_origin},
    {"make_default_mail_app", default_mail_app},
    {"notification_status", notification_status},
    {"notification_test", notification_test},
    {"update_status", update_status},
    {"update_check", update_check},
    {"update_restart", update_restart},
    {"pollenroom_start", pollenroom_start},
    {"pollenroom_go", pollenroom_go},
    {"pollenroom_place", pollenroom_place},
    {"pollenroom_theme", pollenroom_theme},
    {"pollenroom_status", pollenroom_status},
}};

}  // namespace

std::expected<bool, std::string> read_bool_arg(const Json& args, std::string_view key, std::string_view command) {
  return read_arg<bool>(args, key, command, json::convert::to_bool);
}

// The inner optional lets a caller tell an explicit false from an argument that was not given.
std::expected<std::optional<bool>, std::string> read_opt_bool_arg(const Json& args, std::string_view key,
                                                                  std::string_view command) {
  return read_opt_arg<bool>(args, key, command, json::convert::to_bool);
}

std::expected<std::string, std::string> read_text_arg(const Json& args, std::string_view key,
                                                      std::string_view command) {
  return read_arg<std::string>(args, key, command, json::convert::to_string);
}

std::expected<std::optional<std::string>, std::string> read_opt_text_arg(const Json& args, std::string_view key,
                                                                         std::string_view command) {
  return read_opt_arg<std::string>(args, key, command, json::convert::to_string);
}

void make_default_mail_app(std::string_view product_name, std::string_view desktop_entry, Responder respond) {
  static constexpr std::string_view REFUSED =
      "Your desktop did not accept the change. Set it in your system's default applications.";
  // A string_view need not end in a null character, but argv needs C strings, hence the copy.
  const std::string entry(desktop_entry);
  const gchar* argv[] = {"xdg-settings", "set", "default-url-scheme-handler", "mailto", entry.c_str(), nullptr};
  GError* error = nullptr;
  GSubprocess* child = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_NONE, &error);
  // No child means the program could not be started, for instance because it is not installed; the
  // call is rejected at once, with the same text as a failed run.
  if (child == nullptr) {
    g_clear_error(&error);
    return respond(Answer::reject(REFUSED));
  }
  struct Waiting {
    Responder respond;
    std::string done;
  };
  // On the heap because the callback runs after this function has returned. The success text is
  // built now, while the view of the product name is still valid.
  auto* waiting = new Waiting{std::move(respond), fmt::format("{} is your default mail app.", product_name)};
  // The wait holds the child; the callback runs on this (the main) thread's context.
  g_subprocess_wait_check_async(
      child, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes ownership back, so the responder and text are freed on every way out of the
        // callback.
        std::unique_ptr<Waiting> w(static_cast<Waiting*>(data));
        guarded("make_default_mail_app", w->respond, [&] {
          // True only when the child exited normally with status 0; a signal or another status
          // counts as a refusal.
          const bool accepted = g_subprocess_wait_check_finish(G_SUBPROCESS(source), result, nullptr);
          w->respond(accepted ? Answer::resolve(w->done) : Answer::reject(REFUSED));
        });
      },
      waiting);
  g_object_unref(child);
}

// False means the name is unknown. For a name missing from the table nothing has been answered
// yet, and the caller must do it. A command that was refused or threw still gives true, as its
// answer has been sent.
bool handle_invoke(App& app, Invocation call, Responder respond) {
  // The guard keeps a copy: a command may have handed its own on before it threw.
  const Responder guard = respond;
  // Copied because `call` is moved into the command, while the guard still needs the name if that
  // command throws.
  const std::string name = call.name;
  bool known = true;
  guarded(name, guard, [&] {
    if (call.name.starts_with("plugin:")) {
      // The permission check comes before anything runs and weighs the window label and the origin
      // as well as the name. The shell's own commands below do not pass through it.
      auto permitted = config::check_command(app.context.grants, call.name, call.window_label, call.local_origin);
      if (!permitted) return respond(Answer::reject(permitted.error()));
      known = run_framework_command(app, call, *permitted, respond);
      return;
    }
    for (const auto& command : COMMANDS) {
      if (command.name != call.name) continue;
      // Returning leaves the lambda with `known` still true; the line after the loop is reached
      // only when no row matched.
      return command.run(app, std::move(call), std::move(respond));
    }
    known = false;
  });
  return known;
}

}  // namespace kw::shell
