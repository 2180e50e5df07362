#pragma once
// The embedded web front end. Defined by the generated table in the
// marovia_assets library (built from web/), which a program links to serve
// its local pages:
//   builder.assets(kerno::asset_handler(marovia::config::embedded_assets(),
//                                       marovia::config::content_security_policy()));
#include "kerno/assets.hpp"

namespace marovia::config {

kerno::AssetTable embedded_assets();

}  // namespace marovia::config
