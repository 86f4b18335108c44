#include "usage/consumption.h"

#include <ctime>

#include "base/fs.h"
#include "config/config.h"

namespace orvex::usage {
namespace {

constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0755;

// Reads what fits the record and skips values of the wrong type, so one damaged value does
// not cost the rest of the file.
template <class T>
void decodeLenient(const json::Json& j, T& out) {
  if constexpr (rec::Described<T>) {
    if (!j.is_object()) return;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (const json::Json* m = json::detail::FindMember(j, f.json)) {
                  decodeLenient(*m, out.*(f.ptr));
                }
              }(),
              ...);
        },
        OrvexFields(static_cast<const T*>(nullptr)));
  } else if constexpr (json::detail::IsVector<T>::value) {
    if (!j.is_array()) return;
    T res;
    for (const auto& e : j) {
      typename T::value_type v{};
      decodeLenient(e, v);
      res.push_back(std::move(v));
    }
    out = std::move(res);
  } else {
    T v = out;
    if (json::FromJson(j, v)) out = std::move(v);
  }
}

}  // namespace

std::string localDate(int days) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // Noon keeps the day arithmetic clear of daylight-saving shifts.
  tm.tm_hour = 12;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_mday += days;
  tm.tm_isdst = -1;
  std::time_t moved = std::mktime(&tm);
  localtime_r(&moved, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

consumptionStore::consumptionStore(std::string path) : path_(std::move(path)) {
  load();
  prune();
}

std::unique_ptr<consumptionStore> newConsumptionStore() {
  auto dir = config::ConfigDir();
  return std::make_unique<consumptionStore>(dir ? fs::Join(*dir, "consumption.json")
                                                : std::string());
}

void consumptionStore::load() {
  if (path_.empty()) return;
  auto data = fs::ReadFile(path_);
  if (!data) return;
  auto parsed = json::Parse(*data);
  if (!parsed || !parsed->is_object()) {
    // Keep the damaged file for the user; the next write would replace it.
    (void)fs::MoveAside(path_);
    return;
  }
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (!it.value().is_object()) continue;
    providerConsumption p;
    decodeLenient(it.value(), p);
    if (p.Name.empty()) p.Name = it.key();
    providers_[it.key()] = std::move(p);
  }
}

void consumptionStore::prune() {
  std::string cutoff = localDate(-kConsumptionDays);
  std::lock_guard lock(mu_);
  for (auto& [name, p] : providers_) {
    std::erase_if(p.Daily, [&](const consumptionEntry& e) { return e.Date < cutoff; });
  }
}

void consumptionStore::save() {
  if (path_.empty()) return;
  std::string dir = path_.substr(0, path_.find_last_of('/'));
  if (!dir.empty()) (void)fs::MkdirAll(dir, kDirMode);
  (void)fs::WriteFileAtomic(path_, json::Marshal(providers_, {.indent = -1, .newline = false}),
                            kFileMode);
}

void consumptionStore::Record(std::string_view provider, int64_t tokens) {
  if (tokens <= 0 || provider.empty()) return;
  std::string today = localDate();
  std::lock_guard lock(mu_);
  auto [it, created] = providers_.try_emplace(std::string(provider));
  providerConsumption& p = it->second;
  if (created) p.Name = std::string(provider);
  p.Total += tokens;
  p.Requests += 1;
  if (!p.Daily.empty() && p.Daily.back().Date == today) {
    p.Daily.back().Tokens += tokens;
    p.Daily.back().Requests += 1;
  } else {
    p.Daily.push_back({today, tokens, 1});
  }
  save();
}

std::map<std::string, providerConsumption> consumptionStore::GetAll() const {
  std::lock_guard lock(mu_);
  return providers_;
}

}  // namespace orvex::usage
