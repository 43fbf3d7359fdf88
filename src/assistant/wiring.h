// What the assistant engine's parts reach outside themselves: the callback types of a turn and the
// collaborators the host sets (plugin host, settings, search service, chunk store, gate, stand-ins),
// held in one place so that every part sees the same ones; and the count of the engine's own tasks
// that may outlive the call that started them.
//
// Thread use: the host sets collaborators before the first turn; every part takes a Snapshot per
// operation, so a setter racing a turn is safe (the turn keeps the collaborators it started with).
// TaskCounter is safe for concurrent use.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/action_gate.h"
#include "assistant/archassist/arch_tools.h"
#include "assistant/safe_paths.h"
#include "assistant/skills/skill.h"
#include "assistant/tool_defs.h"
#include "foundation/model/chunk.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/mutex.h"
#include "runtime/thread_annotations.h"

namespace pelora::storage {
class ConfigServicePort;
class ChunkReader;
}  // namespace pelora::storage

namespace pelora::search {
class SearchServicePort;
}  // namespace pelora::search

namespace pelora::assistant {

using StatusCallback = std::function<void(const std::string& line)>;
using StructuredStatusCallback = std::function<void(const foundation::FCStatusEvent& event)>;
// How a skill tool reports its progress: the skill's name and a line of text.
using SkillStatusHandler = std::function<void(const std::string& skill, const std::string& text)>;

// A stand-in for the engine's own tools: a host that offers other tools (and the loop's tests) sets
// one; getToolDefs and dispatchTool then answer from it. Implementations are safe for concurrent use.
class ToolSet {
 public:
  virtual ~ToolSet() = default;
  // The definitions sent every round, unchanged.
  virtual std::vector<ToolDef> Definitions() = 0;
  // Runs one call and answers its result text (see dispatchTool).
  virtual std::string Dispatch(const Context& ctx, std::string_view name, std::string_view args,
                               const StatusCallback& status) = 0;
};

// What "open_ui" runs: the action id and its params; true when it was done.
using UIActionHandler = std::function<bool(std::string_view action, std::string_view params)>;

// The chapter reader of read_file for office documents and chapter requests: successful texts begin
// with "[来源%d] 文件 %s" (the reader submits the reference to the turn), failures with "读取文件失败".
using ChapterReader = std::function<std::string(const Context& ctx, const std::string& path,
                                                const std::string& chapter, const StatusCallback& status)>;

// The loop a turn runs: the messages in, the complete answer out (chatViaPluginHTTP's contract).
using ToolLoop = std::function<Result<std::string>(const Context& ctx, const std::vector<foundation::ChatMessage>& messages,
                                                   const StatusCallback& status, const StructuredStatusCallback& structured)>;

class PluginHost;

// The collaborators at one moment; an empty member is one the host has not set (or removed).
struct Collaborators {
  std::shared_ptr<PluginHost> host;
  std::shared_ptr<storage::ConfigServicePort> config;
  std::shared_ptr<ToolSet> tools;
  ToolPathResolver resolve;
  std::shared_ptr<ActionGate> gate;
  UIActionHandler ui;
  std::shared_ptr<skills::RemoteProvider> skills;
  ChapterReader chapters;
  IndexedFileCheck indexed;
  std::shared_ptr<search::SearchServicePort> search;
  std::shared_ptr<storage::ChunkReader> chunks;
  ToolLoop loop;
  std::shared_ptr<archassist::ArchReplyTools> arch;
};

class Wiring {
 public:
  Collaborators Snapshot() const EXCLUDES(mu_);
  // Changes the collaborators under the lock (the setters of the engine are each one Update).
  void Update(const std::function<void(Collaborators&)>& change) EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  Collaborators set_ GUARDED_BY(mu_);
};

// Counts tasks that may outlive their caller (a late knowledge-base search, a second attempt); the
// owner waits in its destructor until every token is dropped.
class TaskCounter {
 public:
  using Token = std::shared_ptr<void>;
  Token Begin() EXCLUDES(mu_);
  // Returns once no token is held.
  void WaitIdle() EXCLUDES(mu_);

 private:
  void end() EXCLUDES(mu_);

  Mutex mu_;
  std::condition_variable idle_;
  int64_t running_ GUARDED_BY(mu_) = 0;
};

}  // namespace pelora::assistant
