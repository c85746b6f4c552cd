// Launch arguments, the second launch and the desktop's links, as they reach the running window.
#include <system_error>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "kw_base/log.hpp"
#include "kw_base/time.hpp"
#include "launch/launch_args.hpp"
#include "window/events.hpp"
#include "window/shell.hpp"
#include "window/shell_pollenroom.hpp"

namespace kw::shell {

namespace {

// The first launch's hand-offs wait this long after set-up, so the page has begun listening.
constexpr std::int64_t HAND_OFF_DELAY_MS = 1500;

// A task that waits the hand-off delay and then runs `then`; a task that cannot start drops it.
void later(App& app, std::string name, std::function<void()> then) {
  try {
    app.tasks.spawn(std::move(name), [then = std::move(then)](std::stop_token stop) {
      if (time::sleep_for(HAND_OFF_DELAY_MS, stop)) then();
    });
  } catch (const std::system_error&) {
  }
}

}  // namespace

void forward_open_urls(App& app, std::vector<std::string> texts) {
  on_main_thread([&app, texts = std::move(texts)] {
    for (const auto& text : texts) {
      if (!is_link_arg(text)) continue;
      focus_main_window(app);
      emit_event(app, "open-url", Json(text));
    }
  });
}

void on_deep_link_urls(App& app, std::string_view payload_json) {
  if (auto urls = deep_link_payload_urls(payload_json)) forward_open_urls(app, std::move(*urls));
}

void handle_second_instance(App& app, const std::vector<std::string>& args, const std::string&) {
  // The working folder is no business of the log: it is mostly the user's home path.
  KW_INFO(LOG_TARGET, "second launch", {"args", static_cast<std::int64_t>(args.size())});
  const std::vector<std::string> after(args.begin() + std::min<std::size_t>(args.size(), 1), args.end());
  // The deep-link component sees the launch first; a link it took reaches the page through its
  // listener, and only once.
  const bool taken = app.deep_links != nullptr && app.deep_links->take_launch(after);
  for (const auto& arg : args) {
    auto pollenroom_arg = parse_pollenroom_arg(arg);
    if (!pollenroom_arg) continue;
    if (pollenroom_arg->route) pollenroom::open_route(app, *pollenroom_arg->route);
    pollenroom::show(app);
    return;
  }
  focus_main_window(app);
  if (!taken) forward_open_urls(app, after);
}

void show_pollenroom_later(App& app) {
  later(app, "pollenroom-show", [&app] { pollenroom::show(app); });
}

void forward_start_urls_later(App& app, std::vector<std::string> urls) {
  later(app, "start-urls", [&app, urls = std::move(urls)]() mutable { forward_open_urls(app, std::move(urls)); });
}

void handle_launch_args(App& app) {
  const auto arg = scan_launch_args(app.args);
  if (!arg) return;
  if (arg->route) pollenroom::open_route(app, *arg->route);
  show_pollenroom_later(app);
}

void register_deep_link_schemes(App& app) {
  const config::ApplicationConfig& cfg = app.context.app;
  GDesktopAppInfo* entry = g_desktop_app_info_new(cfg.desktop_entry.c_str());
  if (entry == nullptr) return;
  for (const auto& scheme : cfg.deep_link_schemes) {
    const std::string type = "x-scheme-handler/" + scheme;
    if (!g_app_info_set_as_default_for_type(G_APP_INFO(entry), type.c_str(), nullptr)) break;
  }
  g_object_unref(entry);
}

void listen_deep_links(App& app) {
  if (!app.deep_links) {
    app.deep_links = std::make_unique<DeepLinks>(app.context.app.deep_link_schemes);
    // The component's own start with the process's arguments: nobody listens yet, so only the
    // current links keep what it took.
    app.deep_links->take_launch(app.args);
  }
  app.deep_links->listen([&app](const std::string& payload) { on_deep_link_urls(app, payload); });
}

void hand_off_start_urls(App& app) {
  if (app.deep_links && !app.deep_links->current().empty()) forward_start_urls_later(app, app.deep_links->current());
}

}  // namespace kw::shell
