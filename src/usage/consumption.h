// Tokens and requests consumed per provider, day by day over the last week, kept in
// consumption.json.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace orvex::usage {

// One day of one provider.
struct consumptionEntry {
  std::string Date;  // local calendar date, YYYY-MM-DD
  int64_t Tokens = 0;
  int64_t Requests = 0;
  bool operator==(const consumptionEntry&) const = default;
};
constexpr auto OrvexFields(const consumptionEntry*) {
  using namespace orvex::rec;
  return std::make_tuple(field("date", &consumptionEntry::Date),
                         field("tokens", &consumptionEntry::Tokens),
                         field("requests", &consumptionEntry::Requests));
}

struct providerConsumption {
  std::string Name;
  std::vector<consumptionEntry> Daily;  // oldest first
  int64_t Total = 0;                    // every token ever recorded
  int64_t Requests = 0;                 // every request ever recorded
  bool operator==(const providerConsumption&) const = default;
};
constexpr auto OrvexFields(const providerConsumption*) {
  using namespace orvex::rec;
  return std::make_tuple(field("name", &providerConsumption::Name),
                         field("daily", &providerConsumption::Daily),
                         field("total_tokens", &providerConsumption::Total),
                         field("total_requests", &providerConsumption::Requests));
}

// Days of history kept when the store is opened (the entry of exactly this many days ago
// stays).
inline constexpr int kConsumptionDays = 7;

class consumptionStore {
 public:
  // Loads path (empty: memory only), then drops daily entries older than a week. A file that
  // is not JSON is renamed aside and the store starts empty.
  explicit consumptionStore(std::string path);
  consumptionStore(const consumptionStore&) = delete;
  consumptionStore& operator=(const consumptionStore&) = delete;

  // Adds one request of `tokens` tokens for today and writes the file. Nothing happens for
  // an empty provider name or tokens <= 0.
  void Record(std::string_view provider, int64_t tokens);
  // A copy of every provider's record.
  std::map<std::string, providerConsumption> GetAll() const;

  const std::string& filePath() const { return path_; }

 private:
  void load();
  void save();  // caller holds mu_
  void prune();

  mutable std::mutex mu_;
  std::string path_;
  std::map<std::string, providerConsumption> providers_;
};

// The store in <config dir>/consumption.json; memory only when that directory is unknown.
std::unique_ptr<consumptionStore> newConsumptionStore();

// Today's local date as YYYY-MM-DD, moved by `days` calendar days.
std::string localDate(int days = 0);

}  // namespace orvex::usage
