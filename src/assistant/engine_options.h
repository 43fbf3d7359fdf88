// The settings of the assistant engine and of each of its parts: the turn's loop, the retrieval, the
// file tools and the turn's delivery. Plain values, copied into the engine at construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "assistant/chat_turn.h"
#include "runtime/clock.h"
#include "runtime/executor.h"

namespace pelora::assistant {

struct AIServiceOptions {
  Duration action_timeout = seconds(180);  // how long a plan waits for its answer
  int64_t default_tool_rounds = 8;         // when the setting is missing or below 1
  int64_t max_tool_rounds_cap = 32;        // a larger setting counts as this
  size_t max_calls_per_reply = 16;         // further calls of one reply are answered without running
  int64_t default_window_rounds = 4;       // context_window_rounds when unset
  size_t error_quote_bytes = 4096;         // the most of a plugin's text quoted in an error
  std::string plugin_id = "vector";        // the plugin that holds the provider connection
  struct Retrieval {
    Duration health_wait = seconds(5);      // the health probe of the semantic plugin
    Duration soft_deadline = seconds(15);   // the knowledge base: tell the user the search goes on
    Duration hard_deadline = seconds(30);   // the knowledge base: go on without it
    Duration extract_budget = seconds(20);  // one office or PDF document
    Duration pdf_page_budget = seconds(20);  // one PDF page read by chapter
    int64_t extract_max_bytes = 8 << 20;
    int64_t doc_max_bytes = 200 << 20;      // larger documents are not read
    size_t head_window = 1 << 20;           // read of a large plain file
    size_t max_index_blocks = 4000;         // blocks of one file stored in the chunk store
    size_t rag_cache_entries = 256;
    Duration rag_cache_ttl = seconds(300);
    size_t doc_cache_entries = 5;           // evict while this many are held
    size_t doc_cache_bytes = 64u << 20;
    std::string data_root;                  // material is never read below it
    Executor* executor = nullptr;           // knowledge-base searches and lazy indexing; the engine's own when null
    Executor* probe_executor = nullptr;     // health probes; SharedExecutor() when null
  } retrieval;
  struct Tools {
    std::string home;                          // the file tools' tree; DefaultHomeDir() when empty
    std::string audit_dir;                     // "file_op" lines go to its logs/; retrieval.data_root when empty
    std::vector<std::string> protected_roots;  // refused besides the data root and the secret key's folder
    size_t read_chars = 1500;                  // of a plain text file
    size_t list_entries = 50;
    int64_t create_max_bytes = 10 << 20;
    Duration skill_list_ttl = seconds(30);
    // Runs between create_file's existence check and the creation (tests make a file appear there).
    std::function<void(const std::string& entry)> before_create;
  } tools;
  struct Turn {
    StreamBuffer::Limits pacing;                  // the answer's pieces and the pause after each
    Duration second_attempt = seconds(120);       // the retry after a failed first attempt
    std::string audit_dir;                        // "arch_ctx" lines; retrieval.data_root when empty
    Duration plain_chat_fallback = seconds(120);  // Chat's answer through "vector.chat"
  } turn;
};

}  // namespace pelora::assistant
