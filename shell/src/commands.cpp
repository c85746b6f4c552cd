/*
 * Routes a command call by its name and sees that it is answered through its Responder. Names
 * starting with "plugin:" are checked against the capability grants and go to the framework
 * commands; other names are looked up in a fixed table of functions. `mail` answers later from the
 * engine's worker pool, while the other table commands answer before they return. Argument errors
 * become rejections in the wording of the rpc helpers.
 */
#include "commands.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <array>
#include <memory>

#include "facts.hpp"
#include "mail_core/rpc.hpp"
#include "shell.hpp"

namespace kw::shell {

namespace {

std::string missing(std::string_view key, std::string_view command) {
  return rpc::invalid_args(key, command, rpc::missing_key_reason(command, key));
}

// Tells an absent key from one of the wrong type. get<T> does not turn a number into a bool or a
// string, so {"on": 1} read as bool is an error carrying the JSON library's text.
template <class T>
std::expected<T, std::string> read_arg(const Json& args, std::string_view key, std::string_view command) {
  if (!args.is_object()) return std::unexpected(missing(key, command));
  auto it = args.find(std::string(key));
  if (it == args.end()) return std::unexpected(missing(key, command));
  try {
    return it->get<T>();
  } catch (const Json::exception& e) {
    return std::unexpected(rpc::invalid_args(key, command, e.what()));
  }
}

// The body of `mail`: a task on the engine's worker pool, so a slow call delays no other.
void mail(App& app, Invocation call, Responder respond) {
  // The task holds its own share of the engine, so the engine lives until the task is done even if
  // the state lets go of it.
  std::shared_ptr<Engine> engine = app.state->engine;
  engine->workers().submit([engine, payload = std::move(call.args), respond = std::move(respond)] {
    rpc::MailAnswer answer = rpc::mail(*engine, payload);
    switch (answer.kind) {
      case rpc::MailAnswer::Kind::Ok: respond(Answer::resolve(std::move(answer.value))); break;
      case rpc::MailAnswer::Kind::Err: respond(Answer::reject(std::move(answer.value))); break;
      case rpc::MailAnswer::Kind::Rejected: respond(Answer::reject(std::move(answer.text))); break;
    }
  });
}

// The argument is read before the setting is touched, so a bad call changes nothing.
void set_keep_in_tray(App& app, Invocation call, Responder respond) {
  auto on = read_arg<bool>(call.args, "on", call.name);
  if (!on) return respond(Answer::reject(on.error()));
  *app.state->keep_in_tray.lock() = *on;
  respond(Answer::resolve(nullptr));
}

void api_origin(App& app, Invocation, Responder respond) {
  respond(Answer::resolve(api_base_url(app.context.app.api_base)));
}

void default_mail_app(App& app, Invocation, Responder respond) {
  respond(make_default_mail_app(app.context.app.product_name, app.context.app.desktop_entry));
}

using CommandFn = void (*)(App&, Invocation, Responder);
// A name in this table must not start with "plugin:", because handle_invoke takes that prefix
// before it looks here.
struct Command {
  std::string_view name;
  CommandFn run;
};

// The shell's own commands. The file, notification, update and Pollenroom commands join this
// table as their parts land.
constexpr std::array<Command, 4> COMMANDS = {{
    {"mail", mail},
    {"set_keep_in_tray", set_keep_in_tray},
    {"api_origin", api_origin},
    {"make_default_mail_app", default_mail_app},
}};

}  // namespace

std::expected<bool, std::string> read_bool_arg(const Json& args, std::string_view key, std::string_view command) {
  return read_arg<bool>(args, key, command);
}

std::expected<std::string, std::string> read_text_arg(const Json& args, std::string_view key, std::string_view command) {
  return read_arg<std::string>(args, key, command);
}

// Waits for xdg-settings to exit, so the caller is held up for as long as that takes.
Answer make_default_mail_app(std::string_view product_name, std::string_view desktop_entry) {
  const std::string entry(desktop_entry);
  const gchar* argv[] = {"xdg-settings", "set", "default-url-scheme-handler", "mailto", entry.c_str(), nullptr};
  gint status = 0;
  GError* error = nullptr;
  gboolean started = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_CHILD_INHERITS_STDIN), nullptr,
                                  nullptr, nullptr, nullptr, &status, &error);
  if (error != nullptr) g_error_free(error);
  // `status` stays 0 when the program could not be started, which would read as success, so
  // `started` is tested first. The status is a wait status, not an exit code; the check passes
  // just for a normal exit with 0.
  if (started && g_spawn_check_wait_status(status, nullptr))
    return Answer::resolve(fmt::format("{} is your default mail app.", product_name));
  return Answer::reject("Your desktop did not accept the change. Set it in your system's default applications.");
}

// False means no command took the call and `respond` is still unused, so the caller must answer. A
// refused plugin command returns true, since its rejection has been sent.
bool handle_invoke(App& app, Invocation call, Responder respond) {
  if (call.name.starts_with("plugin:")) {
    auto permitted = config::check_command(app.context.grants, call.name, call.window_label, call.local_origin);
    if (!permitted) {
      respond(Answer::reject(permitted.error()));
      return true;
    }
    return run_framework_command(app, call, *permitted, respond);
  }
  for (const auto& command : COMMANDS) {
    if (command.name != call.name) continue;
    // The call is moved from here, so the loop must not go on to compare its name again.
    command.run(app, std::move(call), std::move(respond));
    return true;
  }
  return false;
}

}  // namespace kw::shell
