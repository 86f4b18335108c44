/*
 * Counts tokens and requests per provider in a map and mirrors that map to a JSON file. The
 * constructor loads the file and then drops old days; after that each accepted Record changes the
 * map and rewrites the whole file. One mutex guards the map, and load runs without it because only
 * the constructor calls it.
 */
#include "usage/consumption.h"

#include <ctime>

#include "base/store.h"
#include "config/config.h"

namespace orvex::usage {
namespace {

constexpr store::Modes kModes{.file = 0644, .dir = 0755};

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
    // Built aside and then moved into place. An element that does not fit still yields an entry
    // with default values, such as a day with an empty date, which prune then removes.
    T res;
    for (const auto& e : j) {
      typename T::value_type v{};
      decodeLenient(e, v);
      res.push_back(std::move(v));
    }
    out = std::move(res);
  } else {
    // Converted into a copy, so a failed conversion leaves the old value untouched.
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
  // The day may leave the month: 3 March minus 7 gives day -4, which mktime turns into 24
  // February, or 25 in a leap year.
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
  // No fallback directory: without a configuration directory the counts stay in memory.
  return std::make_unique<consumptionStore>(
      store::PathIn(config::ConfigDir(), "consumption.json", {}));
}

void consumptionStore::load() {
  (void)store::Load(path_, [&](std::string_view text) -> Status {
    ORVEX_TRY(json::Json parsed, json::Parse(text));
    if (!parsed.is_object()) return Error("consumption: not a JSON object");
    for (auto it = parsed.begin(); it != parsed.end(); ++it) {
      if (!it.value().is_object()) continue;
      providerConsumption p;
      decodeLenient(it.value(), p);
      if (p.Name.empty()) p.Name = it.key();
      providers_[it.key()] = std::move(p);
    }
    return Ok();
  });
}

void consumptionStore::prune() {
  // Zero-padded year-month-day text sorts as dates do. On the 10th the cutoff is the 3rd: that day
  // stays, the 2nd goes.
  std::string cutoff = localDate(-kConsumptionDays);
  std::lock_guard lock(mu_);
  for (auto& [name, p] : providers_) {
    std::erase_if(p.Daily, [&](const consumptionEntry& e) { return e.Date < cutoff; });
  }
}

// A failed write is ignored; the counts stay in memory and the next Record writes them all again.
void consumptionStore::save() {
  (void)store::Save(path_, json::Marshal(providers_, json::kCompact), kModes);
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
  // Entries are appended as days pass, so today's is looked for at the back alone.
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
