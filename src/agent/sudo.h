// Whether elevated commands would need a password.
#pragma once

namespace orvex::agent {

// Decided once per process, without ever prompting: false when running as root or when
// `sudo -n true` succeeds; true when sudo is absent or asks for a password.
bool NeedsSudoPassword();

}  // namespace orvex::agent
