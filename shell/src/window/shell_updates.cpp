#include "window/shell_updates.hpp"

#include <memory>
#include <utility>

#include "launch/pollenroom.hpp"
#include "mail_core/services.hpp"
#include "updates/updates.hpp"
#include "window/events.hpp"
#include "window/shell.hpp"

namespace kw::shell {

namespace {

std::string status_text(const updates::Updates& u) {
  return updates::status(u).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

void make_updates(App& app, const InstallFacts& facts) {
  const config::ApplicationConfig& cfg = app.context.app;
  app.updates = std::make_unique<updates::Updates>(
      app.install, updates::deployed_config(cfg.version, app.data_dir, facts, app.args),
      [&app](std::string_view name, const nlohmann::ordered_json& payload) {
        emit_event(app, std::string(name),
                   payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
      });
}

void spawn_update_checker(App& app) {
  if (app.install.mode != UpdateMode::InApp) return;
  std::shared_ptr<Engine> engine = app.state->engine;
  app.tasks.spawn("update-checker", [&app, engine](std::stop_token stop) {
    updates::run_checker(
        *app.updates, [&engine] { return services::settings(*engine); }, stop);
  });
}

void update_status(App& app, Invocation, Responder respond) {
  respond(Answer::resolve_text(status_text(*app.updates)));
}

void update_check(App& app, Invocation, Responder respond) {
  std::shared_ptr<Engine> engine = app.state->engine;
  // The channel is read in the task: the settings come from the store, not from the main thread.
  app.tasks.spawn("update-check", [&app, engine](std::stop_token stop) {
    const std::string url =
        updates::feed_url(*app.updates, updates::beta_channel_selected(services::settings(*engine)));
    (void)updates::check_and_download(*app.updates, url, stop);
  });
  respond(Answer::resolve_text(status_text(*app.updates)));
}

void update_restart(App& app, Invocation, Responder respond) {
  // Children the shell started outside this process are stopped here first, on the main thread,
  // on every call.
  if (app.pollenroom) app.pollenroom->stop();

  // The rest waits on the disk and, for a package, on the user's authorisation: it runs on the
  // engine's pool, not in the shell's task set, which the restart stops.
  std::shared_ptr<Engine> engine = app.state->engine;
  engine->workers().submit([&app, engine, respond = std::move(respond)] {
    guarded("update_restart", respond, [&] {
      const updates::RestartSeam seam{
          [&app, &engine](const std::filesystem::path& program, const std::vector<std::string>& arguments) {
            app.tasks.stop();
            services::RestartHold hold = services::hold_for_restart(*engine);
            return updates::exec_program(program, arguments);
          }};
      auto restarted = updates::install_and_restart(*app.updates, seam);
      // Only a failure comes back in the shell: a started program has replaced this process.
      respond(restarted ? Answer::resolve(nullptr) : Answer::reject(restarted.error()));
    });
  });
}

}  // namespace kw::shell
