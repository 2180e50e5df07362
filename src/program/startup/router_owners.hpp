#pragma once
// The work the main window's navigation router starts, connected to the
// features that exist; each feature that lands connects its own rule here.
#include <string>

#include "kerno/app.hpp"
#include "window_manager/router.hpp"

namespace marovia::program {

// May the document at `current_url` in `main` start native actions through
// navigations? The shell's own pages, and pages on a host of the remote
// command scopes for `main`.
bool is_trusted_main_document(const std::string& current_url);

window_manager::MainRouterOwners main_router_owners(const kerno::App& app);

// The initialization script of `main`, with the portal hosts it adapts.
std::string main_page_script();

}  // namespace marovia::program
