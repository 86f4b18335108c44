// A driver for a fuzz target in the ordinary test build, where libFuzzer is not linked: each
// seed of the corpus directory given, then a fixed number of mutations of them (bytes
// flipped, shell punctuation inserted, pieces doubled or cut), from a fixed seed so that a
// failure is repeatable. A failed property aborts, as under libFuzzer.
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

const std::string* current = nullptr;

// A failed property aborts: the input that failed goes to stderr first, so that it can be
// added to the corpus.
void onAbort(int) {
  if (current != nullptr) {
    const char head[] = "\n--- failing input ---\n";
    (void)!write(2, head, sizeof(head) - 1);
    (void)!write(2, current->data(), current->size());
    (void)!write(2, "\n---\n", 5);
  }
  std::signal(SIGABRT, SIG_DFL);
  std::raise(SIGABRT);
}

void run(const std::string& s) {
  current = &s;
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  current = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <corpus dir> [mutations]\n", argv[0]);
    return 2;
  }
  std::signal(SIGABRT, onAbort);
  std::vector<std::string> seeds;
  for (const auto& e : std::filesystem::directory_iterator(argv[1])) {
    std::ifstream in(e.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (seeds.empty()) {
    std::fprintf(stderr, "no seeds in %s\n", argv[1]);
    return 2;
  }
  for (const auto& s : seeds) run(s);
  long mutations = argc > 2 ? std::stol(argv[2]) : 20000;
  static const char kPunct[] = ";&|()<>$`'\"\\{}[]*?#=\n\t ~!";
  std::mt19937 gen(29);
  for (long i = 0; i < mutations; ++i) {
    std::string s = seeds[gen() % seeds.size()];
    int edits = 1 + static_cast<int>(gen() % 8);
    for (int k = 0; k < edits; ++k) {
      size_t at = s.empty() ? 0 : gen() % (s.size() + 1);
      switch (gen() % 5) {
        case 0:
          if (!s.empty() && at < s.size()) s[at] = static_cast<char>(gen() % 256);
          break;
        case 1:
          s.insert(at, 1, kPunct[gen() % (sizeof(kPunct) - 1)]);
          break;
        case 2:
          if (!s.empty() && at < s.size()) s.erase(at, 1 + gen() % 4);
          break;
        case 3: {
          std::string piece = s.substr(at, gen() % 16);
          s.insert(at, piece);
          break;
        }
        default: {
          const std::string& other = seeds[gen() % seeds.size()];
          s.insert(at, other.substr(0, gen() % (other.size() + 1)));
        }
      }
    }
    run(s);
  }
  std::printf("%zu seeds and %ld mutations passed\n", seeds.size(), mutations);
  return 0;
}
