// The desktop launcher: serves the console and the API on 127.0.0.1 and opens the browser.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace orvex::desktop {

struct options {
  int64_t port = 0;  // 0: the system chooses a free port
  bool noOpen = false;
};
using option = std::function<void(options&)>;

// parseFlags reads only "--no-open" and "--port=<decimal>" from the raw arguments.
std::vector<option> parseFlags(const std::vector<std::string>& args);

// Run serves until signal 2 or 15 arrives; errors only for missing console files or bind.
Status Run(const config::OrvexConfig& cfg, const std::vector<std::string>& args);

// openBrowser starts xdg-open, open or cmd /c start on url without waiting.
void openBrowser(const std::string& url);

}  // namespace orvex::desktop
