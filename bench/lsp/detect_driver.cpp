// Runs project language detection on one directory a number of times and prints each
// round's time in microseconds, then the languages found.
// Usage: detect_driver DIR ROUNDS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lsp/lsp.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DIR ROUNDS\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const int rounds = std::atoi(argv[2]);
  std::vector<std::string> langs;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    langs = orvex::lsp::DetectProjectLanguages(dir);
    auto t1 = std::chrono::steady_clock::now();
    std::printf("%lld\n", static_cast<long long>(
                              std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count()));
  }
  std::sort(langs.begin(), langs.end());
  std::string joined;
  for (const auto& l : langs) joined += (joined.empty() ? "" : ",") + l;
  std::printf("languages %s\n", joined.c_str());
  return 0;
}
