// What a terminal runs: the shell a first frame names, or ssh with its arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "terminal/protocol.h"
#include "terminal/session.h"

namespace orvex::terminal {

// The settings of an "ssh" first frame. The console never holds a saved password: it sends
// the connection's name and config::kMasked instead, and the server fills the password in.
struct sshSettings {
  std::string Name;
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string KeyPath;
  std::string Password;
};
constexpr auto OrvexFields(const sshSettings*) {
  using namespace orvex::rec;
  using S = sshSettings;
  return std::make_tuple(field("name", &S::Name), field("host", &S::Host),
                         field("port", &S::Port), field("user", &S::User),
                         field("key_path", &S::KeyPath), field("password", &S::Password));
}

// Gives the saved password of the connection the settings name (by name, else by host, user
// and port); empty when there is none.
using SavedPassword = std::function<std::string(const sshSettings&)>;

// The ssh arguments for the settings (host keys accepted when new, checked when known).
Result<std::vector<std::string>> sshArgs(const sshSettings& ssh);

// The process a first frame asks for; the error's text is the error frame's. A masked
// password is replaced through saved (or dropped without it: ssh then asks in the terminal).
Result<termCommand> buildTerminalCommand(const wsMessage& init, const SavedPassword& saved = {});

}  // namespace orvex::terminal
