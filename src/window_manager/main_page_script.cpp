/*
 * Fills the main page script template, writing the login host, the host list and the back icon
 * each as a JavaScript literal.
 */
#include "window_manager/main_page_script.hpp"

#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "kerno/script_template.hpp"
#include "support/json.hpp"
#include "window_manager/scripts/main_page.js.hpp"

namespace marovia::window_manager {

std::string main_page_init_script(const std::string& login_host, const std::vector<std::string>& hosts) {
  // Built as a JSON array so that the hosts reach the script as one array literal; an empty
  // `hosts` gives [].
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& h : hosts) list.push_back(h);
  return kerno::fill_script(scripts::main_page,
                            {{"LOGIN_HOST", support::js_literal(login_host)},
                             {"HOSTS", support::js_literal(list)},
                             {"BACK_ICON", support::js_literal(config::settings::kBackIconDataUrl)}});
}

}  // namespace marovia::window_manager
