// What a terminal runs: the shell a first frame names, or ssh with its arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "terminal/protocol.h"
#include "terminal/session.h"

namespace orvex::terminal {

// The settings of an "ssh" first frame.
struct sshSettings {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string KeyPath;
  std::string Password;
};
constexpr auto OrvexFields(const sshSettings*) {
  using namespace orvex::rec;
  using S = sshSettings;
  return std::make_tuple(field("host", &S::Host), field("port", &S::Port), field("user", &S::User),
                         field("key_path", &S::KeyPath), field("password", &S::Password));
}

// The ssh arguments for the settings (host keys accepted when new, checked when known).
Result<std::vector<std::string>> sshArgs(const sshSettings& ssh);

// The process a first frame asks for; the error's text is the error frame's.
Result<termCommand> buildTerminalCommand(const wsMessage& init);

}  // namespace orvex::terminal
