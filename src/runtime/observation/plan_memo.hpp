#pragma once
// Plan documents this process has already read and accepted, by the SHA-256 of their bytes. A reader
// still reads and hashes plan.json on every call; only when the bytes are the same as before does it
// skip parsing, checking and hashing the document again, so what it answers cannot differ from a
// fresh read. Shared by the viewer's blocking tasks; the few most recent plans are kept, up to a bound
// on their total size, and at least the newest.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/json.hpp"

namespace zu::runtime {

struct KeptPlan {
  std::shared_ptr<const core::JsonValue> plan;  // parsed; whether it was checked is the caller's to say
  std::string digest;                           // its `plan` member
};

class PlanMemo {
 public:
  // Of plan bytes; their trees take several times that.
  static constexpr std::size_t kDefaultBudget = std::size_t{16} << 20;
  explicit PlanMemo(std::size_t budget_bytes = kDefaultBudget) : budget_(budget_bytes) {}
  PlanMemo(const PlanMemo&) = delete;
  PlanMemo& operator=(const PlanMemo&) = delete;

  // `checked` plans passed the zu-graph-v1 schema; a lookup for a checked plan never answers one kept
  // only as parsed.
  std::optional<KeptPlan> find(std::string_view bytes_digest, bool checked);
  void keep(std::string bytes_digest, std::size_t size, KeptPlan plan, bool checked);

  // The observation scope of a kept plan in one run folder, computed once per folder.
  std::optional<std::string> scope(std::string_view bytes_digest, std::uint64_t device, std::uint64_t inode);
  void keep_scope(std::string_view bytes_digest, std::uint64_t device, std::uint64_t inode,
                  std::string scope);

 private:
  struct Entry {
    std::string bytes_digest;
    std::size_t size = 0;
    KeptPlan plan;
    bool checked = false;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> scopes;
  };
  Entry* locate(std::string_view bytes_digest);  // moves it to the front; the mutex is held

  std::mutex mutex_;
  std::list<Entry> entries_;  // newest first
  std::size_t total_ = 0;
  std::size_t budget_;
};

}  // namespace zu::runtime
