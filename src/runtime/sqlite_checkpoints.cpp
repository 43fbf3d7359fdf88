#include "runtime/sqlite_checkpoints.h"

#include <memory>
#include <utility>

#include <sqlite3.h>

#include "runtime/sqlite.h"

namespace pelora::sqlite {

LogCheckpointer::LogCheckpointer(sqlite3* writer, std::string path, Options options)
    : path_(std::move(path)), options_(std::move(options)) {
  sqlite3_wal_hook(writer, &LogCheckpointer::onCommit, this);
  thread_ = std::jthread([this](const std::stop_token& stop) { loop(stop); });
}

LogCheckpointer::~LogCheckpointer() { Stop(); }

void LogCheckpointer::Stop() {
  MutexLock lock(stop_mu_);
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

int LogCheckpointer::onCommit(void* self, sqlite3* db, const char* name, int pages) {
  auto* c = static_cast<LogCheckpointer*>(self);
  if (pages >= c->options_.pages * c->options_.writer_factor) {
    c->checkpointOnWriter(db, name);
    return SQLITE_OK;
  }
  if (pages >= c->options_.pages) {
    {
      MutexLock lk(c->mu_);
      c->due_ = true;
    }
    c->cv_.notify_one();
  }
  return SQLITE_OK;
}

void LogCheckpointer::checkpointOnWriter(sqlite3* db, const char* name) {
  // While the thread's round holds the checkpoint lock the writer's checkpoint fails at once, and a
  // round waits for the disk (it syncs the log and the database): a writer left to go on meanwhile
  // grew the log by all it wrote during the round. It waits for that round and then copies the rest,
  // so the log restarts once the writer's own checkpoint reaches its end. A checkpoint held back by a
  // reader, or by another process's checkpoint, only stops short: the next commit past the bound
  // tries again.
  for (;;) {
    uint64_t rounds_seen = 0;
    {
      MutexLock lk(mu_);
      rounds_seen = rounds_ended_;
    }
    const int rc = sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (rc != SQLITE_BUSY) return;
    MutexLock lk(mu_);
    if (!in_round_ && rounds_ended_ == rounds_seen) return;  // the lock was not the thread's
    round_ended_.wait(lk.native(), [&] {
      mu_.AssertHeld();
      return !in_round_;
    });
  }
}

void LogCheckpointer::loop(const std::stop_token& stop) {
  std::unique_ptr<Connection> conn;
  for (;;) {
    {
      MutexLock lk(mu_);
      // The predicate runs with the lock held (the wait retakes it before each test).
      if (!cv_.wait(lk.native(), stop, [&] {
            mu_.AssertHeld();
            return due_;
          })) {
        return;
      }
      due_ = false;
    }
    if (!conn) {
      auto opened = Connection::Open(path_);
      if (!opened) continue;  // the next commit over the size asks again
      conn = std::move(*opened);
    }
    {
      MutexLock lk(mu_);
      in_round_ = true;
    }
    const int rc = sqlite3_wal_checkpoint_v2(conn->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    {
      MutexLock lk(mu_);
      in_round_ = false;
      ++rounds_ended_;
    }
    round_ended_.notify_all();
    if (rc == SQLITE_OK && options_.after_round) options_.after_round(*conn);
  }
}

}  // namespace pelora::sqlite
