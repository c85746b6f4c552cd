// The application object the GUI tests build over an engine they opened themselves (no set-up,
// no GtkApplication): the window and the commands then run on that engine.
#pragma once
#include <filesystem>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "window/shell.hpp"

namespace kw::test::gui {

// A new App with the built-in configuration, its settings in `config_dir`, on `engine`; null
// (with a test failure) when the configuration does not build.
inline shell::App* app_on_engine(std::shared_ptr<Engine> engine, const std::filesystem::path& config_dir) {
  auto ctx = config::build_context();
  if (!ctx) {
    ADD_FAILURE() << "the built-in configuration does not build";
    return nullptr;
  }
  auto* app = new shell::App(std::move(*ctx));
  app->config_dir = config_dir;
  app->state = std::make_unique<shell::AppState>();
  app->state->engine = std::move(engine);
  return app;
}

}  // namespace kw::test::gui
