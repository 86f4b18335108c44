// The policy check of one terminal call: a 1 kB compound command against 1,000 rules, split
// and matched. Prints the median time per Decide of each round set, beside the splitter
// alone on the same command (the part no rule count changes).
// Usage: policy_bench [rounds] [calls per round]
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <cstdio>
#include <string>
#include <vector>

#include "base/json.h"
#include "permissions/command.h"
#include "permissions/permissions.h"

using namespace orvex;
using namespace orvex::permissions;
using Clock = std::chrono::steady_clock;

namespace {

// 200 command names with five rules each (allow, ask, deny, mixed patterns), or, when
// oneName, all 1,000 rules on "git" (every rule is then a candidate of every part).
Settings rules(bool oneName) {
  Settings s;
  const char* decisions[] = {"allow", "ask", "deny", "allow", "allow"};
  for (int n = 0; n < 200; ++n) {
    std::string name = oneName ? "git" : "tool" + std::to_string(n);
    for (int k = 0; k < 5; ++k) {
      std::string pattern;
      switch (k) {
        case 0: pattern = name + " status*"; break;
        case 1: pattern = name + " push --force*"; break;
        case 2: pattern = name + " rm -r" + std::to_string(n) + " *"; break;
        case 3: pattern = name + " run build" + std::to_string(n) + " *"; break;
        default: pattern = name + " [a-f]*-" + std::to_string(n); break;
      }
      s.Rules.push_back({"terminal", pattern, decisions[k]});
    }
  }
  return s;
}

// About 1 kB: 24 simple commands joined by && ; | with quotes and a substitution.
std::string command(bool oneName) {
  std::string out;
  for (int i = 0; out.size() < 1000; ++i) {
    std::string name = oneName ? "git" : "tool" + std::to_string(i * 7 % 200);
    if (!out.empty()) out += i % 3 == 0 ? " && " : i % 3 == 1 ? " | " : "; ";
    out += name + " run build" + std::to_string(i) + " --flag 'a b c' \"$(date +%s)\" x.txt";
  }
  return out;
}

double medianMicros(const std::function<void()>& f, int rounds, int calls) {
  std::vector<double> per;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    for (int c = 0; c < calls; ++c) f();
    auto dt = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    per.push_back(dt / calls);
  }
  std::sort(per.begin(), per.end());
  return per[per.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
  int calls = argc > 2 ? std::atoi(argv[2]) : 2000;
  const Context ctx{"/work/proj", "/home/u", "/home/u/.config/orvex"};
  std::printf("%-22s %6s %6s %9s %11s %8s\n", "rules", "bytes", "parts", "split µs",
              "decide µs", "verdict");
  for (bool oneName : {false, true}) {
    auto policy = Policy::Compile(rules(oneName));
    if (!policy) {
      std::fprintf(stderr, "%s\n", policy.error().message().c_str());
      return 1;
    }
    std::string cmd = command(oneName);
    std::string args = json::Encode(json::Json{{"command", cmd}}, json::kCompact);
    size_t parts = SplitCommand(cmd).Commands.size();
    Verdict v = policy->Decide("terminal", args, ctx);
    size_t sink = 0;
    double split = medianMicros([&] { sink += SplitCommand(cmd).Commands.size(); }, rounds, calls);
    double decide = medianMicros(
        [&] { sink += static_cast<size_t>(policy->Decide("terminal", args, ctx).Decision); },
        rounds, calls);
    // Printed, so that the calls cannot be left out.
    std::fprintf(stderr, "checksum %zu\n", sink);
    std::printf("%-22s %6zu %6zu %9.2f %11.2f %8s\n",
                oneName ? "1,000 on one name" : "1,000 on 200 names", cmd.size(), parts, split,
                decide, std::string(DecisionName(v.Decision)).c_str());
  }
  return 0;
}
