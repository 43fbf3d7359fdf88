// Copies a WAL database's log back into the database on a thread of its own, in the place of
// SQLite's automatic checkpoint on the writer: a checkpoint syncs the database file, and on the
// writing thread it made an occasional commit wait for the disk.
//
// Once a commit leaves the log at `pages` pages, the thread runs a PASSIVE checkpoint over a
// connection of its own (its syncs are the ones SQLite's own checkpoint makes; only the thread
// differs). A writer that outruns the thread (its rounds never reach the log's end, so the log never
// starts over) checkpoints on the committing thread once the log holds `pages * writer_factor`, as
// SQLite would have, waiting first for a round under way, so without readers the log stays within
// `pages * writer_factor` plus one commit. A round that stops short (a reader holds an older
// state, the writer wrote meanwhile) leaves the rest to the next commit over the size; nothing
// written is lost. `after_round`, when set, runs on the thread after a round that completed, with the
// thread's connection (the notification store copies the last pages with its writer held back).
//
// The hook stays on the writer after Stop (it then only notes a round due), so this object must
// outlive every commit of the writer: owners declare it after the connection and stop it first.
// Stop is idempotent and safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "runtime/mutex.h"

struct sqlite3;

namespace pelora::sqlite {

class Connection;

class LogCheckpointer {
 public:
  struct Options {
    int pages = 1000;
    int writer_factor = 2;
    std::function<void(Connection&)> after_round;
  };
  LogCheckpointer(sqlite3* writer, std::string path, Options options);
  ~LogCheckpointer();
  LogCheckpointer(const LogCheckpointer&) = delete;
  LogCheckpointer& operator=(const LogCheckpointer&) = delete;

  void Stop();

 private:
  static int onCommit(void* self, sqlite3* db, const char* name, int pages);
  void loop(const std::stop_token& stop);
  void checkpointOnWriter(sqlite3* db, const char* name);

  const std::string path_;
  const Options options_;
  Mutex mu_;
  std::condition_variable_any cv_;
  bool due_ GUARDED_BY(mu_) = false;
  bool in_round_ GUARDED_BY(mu_) = false;  // the thread holds SQLite's checkpoint lock, or is about to
  uint64_t rounds_ended_ GUARDED_BY(mu_) = 0;
  std::condition_variable_any round_ended_;
  Mutex stop_mu_;  // one stop at a time (an owner's Close and its destructor)
  std::jthread thread_ GUARDED_BY(stop_mu_);
};

}  // namespace pelora::sqlite
