// config.yaml through the YAML adapter and the configuration loader: any file loads or gives
// an error, and the record it gives, unknown keys included, is written (as Save writes it,
// secrets apart) and read back unchanged.
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/yaml.h"
#include "config/config.h"
#include "config/config_internal.h"
#include "fuzz_support.h"

namespace {

using namespace orvex;

std::string configFile;

void writeFile(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  fuzz::Require(fd >= 0, "config.yaml can be written", path);
  fuzz::Require(::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()),
                "config.yaml is written whole", path);
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A home of its own: the loader reads the configuration directory and the sealing key
  // from there.
  char tmpl[] = "/tmp/orvex-fuzz-config-XXXXXX";
  const char* home = ::mkdtemp(tmpl);
  fuzz::Require(home != nullptr, "a temporary home");
  ::setenv("HOME", home, 1);
  std::string xdg = std::string(home) + "/.config";
  ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  ::mkdir(xdg.c_str(), 0700);
  ::mkdir((xdg + "/orvex").c_str(), 0700);
  configFile = xdg + "/orvex/config.yaml";
  static std::string tempHome = home;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(tempHome, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The adapter on its own: the settings tool walks the whole document, unknown keys too.
  if (auto doc = yaml::Parse(fuzz::Text(data, size))) (void)yaml::NodeToJson(*doc);

  writeFile(configFile, fuzz::Text(data, size));
  auto cfg = config::Load();
  if (!cfg) return 0;
  std::string written = config::marshal(*cfg);
  auto back = config::unmarshal(written);
  fuzz::Require(back.has_value(), "a written configuration loads",
                back ? written : back.error().message() + "\n" + written);
  // A NaN among the unknown keys makes a record unequal to itself; its text must still come
  // back the same.
  if (*cfg == *cfg) {
    fuzz::Require(*back == *cfg, "a written configuration loads unchanged", written);
  }
  fuzz::Require(config::marshal(*back) == written, "a written configuration is written the same",
                written);
  return 0;
}
