// An in-memory plugin data service of the tests' own, standing in for the host's service behind the
// plugin RPC until that exists. It keeps the rules the sync driver relies on: a receipt per
// idempotency key (a repeated key answers the first result), the per-record decision by update time
// and revision, at most 100 records per push, the 8 MiB content limit (refusing the whole batch with
// the service's text), pages by cursor, and a rate limit that can be switched on.
#pragma once

#include <algorithm>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tool_runtime/sync/plugin_data_client.h"

namespace pelora::tool_runtime::fakes {

// Keeps pushed records in memory, one table per plugin and entity, and hands them back page by
// page. A push passes the batch checks, the rate limit and the receipt lookup before its records
// are weighed against the stored rows. An accepted change takes the next number of one counter
// shared by the tables; pulls return rows in that order, so a cursor is the last number seen. An
// ack drops receipts and leaves rows alone. Methods hold `mu_`, which is not recursive; a test
// touching the public fields while calls run must lock it too.
class FakePluginData final : public sync::PluginDataClient {
 public:
  struct Row {
    sync::Record rec;
    bool deleted = false;
    int64_t seq = 0;
  };

  Result<sync::PushResult> PushPluginData(const std::string& plugin_id, const std::string& entity,
                                          const std::string& key, const std::vector<sync::Record>& records) override {
    std::lock_guard lock(mu_);
    ++push_calls;
    if (records.size() > 100) return Failf("{} records exceeds batch limit {}", records.size(), 100);
    std::set<std::string> seen;
    // The whole batch is checked before anything is written, so a refusal leaves rows and receipts
    // untouched. Content of exactly 8388608 bytes still passes.
    for (const auto& r : records) {
      if (!seen.insert(r.local_id).second) return Failf("duplicate local_id \"{}\" in one batch", r.local_id);
      if (r.content.size() > 8388608) return Failf("content exceeds {} bytes for local_id \"{}\"", 8388608, r.local_id);
    }
    // Stands ahead of the receipt lookup, so a repeated key can be limited too, while a batch
    // refused above uses up none of the count.
    if (rate_limited_pushes > 0) {
      --rate_limited_pushes;
      return Failf("插件 {} 写入频率超过 {} 次/秒", plugin_id, 20);
    }
    const std::string rkey = plugin_id + "|" + entity + "|" + key;
    // The key alone decides: different records sent under a known key are not looked at.
    if (auto it = receipts.find(rkey); it != receipts.end()) {
      ++replays;
      return it->second;
    }
    batch_sizes.push_back(records.size());
    sync::PushResult res;
    auto& table = rows[plugin_id + "|" + entity];
    for (const auto& r : records) {
      const int64_t in = r.rev;
      auto it = table.find(r.local_id);
      if (it == table.end()) {
        // Deleting an unknown id stores no row, so later pulls show nothing of it.
        if (r.op == "delete") {
          ++res.skipped;
          res.server_rev[r.local_id] = 0;
          continue;
        }
        Row row{r, false, ++seq_};
        // A new row keeps the sender's revision, raised to at least 1: 0 becomes 1, 7 stays 7.
        row.rec.rev = std::max<int64_t>(in, 1);
        table[r.local_id] = row;
        ++res.applied;
        res.server_rev[r.local_id] = row.rec.rev;
        continue;
      }
      Row& row = it->second;
      const int64_t s = row.rec.rev;
      const int cmp = r.updated_at.compare(row.rec.updated_at);
      // Update time decides first and revision breaks a tie: at equal times, incoming 3 against
      // stored 3 is skipped, 4 is applied.
      if (cmp < 0 || (cmp == 0 && in <= s)) {
        ++res.skipped;
        res.server_rev[r.local_id] = s;
        continue;
      }
      // Ends above both sides: stored 3 and incoming 5 give 6.
      const int64_t next = std::max(s, in) + 1;
      if (r.op == "delete") {
        // The row stays, with its old content, so that pulls can report the deletion; a later
        // accepted write revives it.
        row.deleted = true;
        row.rec.rev = next;
        row.rec.updated_at = r.updated_at;
      } else {
        row.rec = r;
        row.rec.rev = next;
        row.deleted = false;
      }
      row.seq = ++seq_;
      ++res.applied;
      res.server_rev[r.local_id] = next;
    }
    // Stored on success only, so a refused push can be retried under the same key.
    receipts[rkey] = res;
    return res;
  }

  Result<sync::PullResult> PullPluginData(const std::string& plugin_id, const std::string& entity,
                                          const std::string& cursor, int limit) override {
    std::lock_guard lock(mu_);
    ++pull_calls;
    const int64_t after = cursor.empty() ? 0 : std::stoll(cursor);
    std::vector<const Row*> page;
    for (const auto& [id, row] : rows[plugin_id + "|" + entity]) {
      if (row.seq > after) page.push_back(&row);
    }
    // The map iterates by id; without this sort, cutting the page could drop rows the cursor then
    // passes over.
    std::sort(page.begin(), page.end(), [](const Row* a, const Row* b) { return a->seq < b->seq; });
    if (page.size() > static_cast<size_t>(limit)) page.resize(static_cast<size_t>(limit));
    sync::PullResult res;
    for (const Row* row : page) {
      const auto& r = row->rec;
      res.records.push_back({r.local_id, r.title, r.body, r.content, r.tags, r.meta, r.rev, row->deleted,
                             r.created_at, r.updated_at});
    }
    // A full page claims more even when it is the last: 4 rows at limit 2 take a third, empty pull
    // to finish.
    if (page.size() == static_cast<size_t>(limit) && !page.empty()) {
      res.has_more = true;
      res.next_cursor = std::to_string(page.back()->seq);
    }
    return res;
  }

  Result<int64_t> AckPluginData(const std::string& plugin_id, const std::string& entity,
                                const std::vector<std::string>& keys, const std::string&) override {
    std::lock_guard lock(mu_);
    if (fail_acks) return Fail("ack refused");
    int64_t n = 0;
    for (const auto& k : keys) n += static_cast<int64_t>(receipts.erase(plugin_id + "|" + entity + "|" + k));
    return n;
  }

  // The live rows of one plugin's entity, by local id.
  std::map<std::string, sync::Record> Live(const std::string& plugin_id, const std::string& entity) {
    std::lock_guard lock(mu_);
    std::map<std::string, sync::Record> out;
    for (const auto& [id, row] : rows[plugin_id + "|" + entity]) {
      if (!row.deleted) out[id] = row.rec;
    }
    return out;
  }

  std::mutex mu_;
  std::map<std::string, std::map<std::string, Row>> rows;
  std::map<std::string, sync::PushResult> receipts;
  std::vector<size_t> batch_sizes;
  int rate_limited_pushes = 0;
  bool fail_acks = false;
  int replays = 0;
  int push_calls = 0;
  int pull_calls = 0;

 private:
  int64_t seq_ = 0;
};

}  // namespace pelora::tool_runtime::fakes
