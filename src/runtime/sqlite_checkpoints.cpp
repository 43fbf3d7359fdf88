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
    // A checkpoint held back by a reader only stops short: the next commit past the bound tries again.
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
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
    const int rc = sqlite3_wal_checkpoint_v2(conn->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (rc == SQLITE_OK && options_.after_round) options_.after_round(*conn);
  }
}

}  // namespace pelora::sqlite
