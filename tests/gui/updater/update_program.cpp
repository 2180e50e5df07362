// The marovia program for the local environment with its updater pointed at
// a loopback update server and a key made at test time, both read from the
// environment (MAROVIA_TEST_UPDATE_ENDPOINT, MAROVIA_TEST_UPDATE_KEY). Only
// this test program reads them; marovia itself has no way to.
#include <cstdio>
#include <cstdlib>

#include "config/assets.hpp"
#include "config/config.hpp"
#include "kerno/assets.hpp"
#include "kerno/gtk/gtk.hpp"
#include "kerno/updater/updater.hpp"
#include "program/startup/startup.hpp"

int main() {
  marovia::program::StartupOptions options;
  options.make_backend = [] {
    kerno::gtk::GtkOptions gtk;
    gtk.app_name = std::string(marovia::config::kProductName);
    return kerno::gtk::make_backend(std::move(gtk));
  };
  options.assets = kerno::asset_handler(marovia::config::embedded_assets(), marovia::config::content_security_policy());
  const char* endpoint = std::getenv("MAROVIA_TEST_UPDATE_ENDPOINT");
  const char* key = std::getenv("MAROVIA_TEST_UPDATE_KEY");
  kerno::updater::EngineOptions o;
  o.endpoints = {endpoint ? endpoint : ""};
  o.public_key = key ? key : "";
  o.current_version = std::string(marovia::config::kVersion);
  o.allow_http_loopback = true;
  options.updater_engine = kerno::updater::make_engine(std::move(o));
  const int code = marovia::program::main_entry(std::move(options));
  std::fflush(nullptr);
  std::_Exit(code);
}
