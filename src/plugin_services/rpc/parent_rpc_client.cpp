#include "plugin_services/rpc/parent_rpc_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "foundation/errors/codes.h"
#include "plugin_services/rpc/json_rpc_codec.h"
#include "runtime/mutex.h"

namespace pelora::plugin_services {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr std::string_view kClosedText = "parent rpc connection closed";

Error Coded(std::string text, int64_t code) { return foundation::WrapWithCode(Error::New(std::move(text)), code); }

// A reply's text as it arrived, and where its result's raw JSON bytes stand in it: a long result is
// read where it lies instead of being copied out first.
struct KeptResult {
  std::string text;
  size_t begin = 0;
  size_t size = 0;
  bool taken = false;  // the caller's own check and decode took the reply
};

// A caller's check and decode of an unchecked reply text in one pass: true when it took the text as
// its answer; false, the text as it was, when it cannot be sure of it that way.
using QuickAnswer = std::function<bool(std::string& text, uint64_t id)>;

// One outstanding call.
struct Slot {
  Mutex mu;
  std::condition_variable cv;
  // Replies that carry the call's id and are not checked yet, in the order they came: the caller
  // checks them on its own thread, so that the connection's one reader only cuts the stream. The
  // first that is a whole valid reply answers the call; one that is not counts as never sent. They
  // all came before a final answer below, which ends the call's place among the outstanding ones.
  std::string first GUARDED_BY(mu);               // the first of them
  std::vector<std::string> later GUARDED_BY(mu);  // any after it (a peer repeating an id)
  size_t unchecked GUARDED_BY(mu) = 0;            // how many came
  size_t checked GUARDED_BY(mu) = 0;              // how many the caller took
  std::string& Unchecked(size_t k) REQUIRES(mu) { return k == 0 ? first : later[k - 1]; }
  void Add(std::string&& text) REQUIRES(mu) {
    if (unchecked++ == 0) {
      first = std::move(text);
    } else {
      later.push_back(std::move(text));
    }
  }
  bool done GUARDED_BY(mu) = false;
  bool timed_out GUARDED_BY(mu) = false;
  std::optional<KeptResult> result GUARDED_BY(mu);  // on success
  std::optional<Error> error GUARDED_BY(mu);
};

// What a checked reply answers: its result, or its error text; nullopt for a text that is not a valid
// reply with an id, which is dropped.
std::optional<Result<KeptResult>> Settle(std::string&& text) {
  auto reply = DecodeReplyPlaced(text);
  if (!reply || !reply->id) return std::nullopt;
  if (reply->error) return Result<KeptResult>(Fail(Error::New(*reply->error)));
  if (!reply->result) return Result<KeptResult>(KeptResult{"null", 0, 4});
  const auto [begin, size] = *reply->result;
  return Result<KeptResult>(KeptResult{std::move(text), begin, size});
}

// Connects within `limit`; the descriptor (blocking again) or the cause.
Result<int> Dial(std::string_view address, Duration limit) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == address.size()) {
    return Failf("address {} has no port", address);
  }
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Failf("lookup {}: {}", address, ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string last = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          errno = ETIMEDOUT;
          rc = -1;
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        const int pr = ::poll(&p, 1, static_cast<int>(left.count()));
        if (pr < 0 && errno == EINTR) continue;
        if (pr == 0) continue;  // re-checks the deadline
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        errno = err;
        rc = err == 0 ? 0 : -1;
        break;
      }
    }
    if (rc == 0) {
      const int one = 1;  // requests are small and waited for: never hold them back for coalescing
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
    last = errno == ETIMEDOUT ? fmt::format("connect {}: i/o timeout", address) : fmt::format("connect {}: {}", address, std::strerror(errno));
    ::close(fd);
  }
  return Fail(last);
}

}  // namespace

struct ParentRPCClient::Impl {
  ParentRPCClientOptions opts;
  std::string token;
  int fd = -1;
  Mutex out_mu;
  std::condition_variable send_done;  // Close waits on it so the descriptor is never closed under a send
  std::string out GUARDED_BY(out_mu);  // requests waiting for the caller that is sending
  bool sending GUARDED_BY(out_mu) = false;  // a caller is sending; it takes what is queued before it stops
  std::optional<Error> write_broken GUARDED_BY(out_mu);
  mutable Mutex mu;
  std::optional<Error> broken GUARDED_BY(mu);
  // Set with `broken`, and read under a shard's lock: a call that finds it set is not entered.
  std::atomic<bool> ending{false};
  // The outstanding calls, split by id: the callers and the reader meet on the lock of one call's
  // shard, not on one lock for all of them.
  struct Shard {
    mutable Mutex mu;
    std::map<uint64_t, std::shared_ptr<Slot>> calls GUARDED_BY(mu);
  };
  static constexpr size_t kShards = 16;
  std::array<Shard, kShards> shards;
  std::atomic<uint64_t> next_id{0};
  Shard& shardOf(uint64_t id) { return shards[id % kShards]; }

  // `err` as the connection's error unless it has one already; the one it has.
  Error setBroken(const Error& err) {
    MutexLock lk(mu);
    if (!broken) broken = err;
    ending.store(true);
    return *broken;
  }
  std::once_flag close_once;
  std::jthread reader;

  void deliver(uint64_t id, std::optional<KeptResult> result, std::optional<Error> error) {
    std::shared_ptr<Slot> slot;
    {
      Shard& shard = shardOf(id);
      MutexLock lk(shard.mu);
      auto it = shard.calls.find(id);
      if (it == shard.calls.end()) return;  // nobody waits any more: a late reply is dropped
      slot = std::move(it->second);
      shard.calls.erase(it);
    }
    {
      MutexLock lk(slot->mu);
      slot->result = std::move(result);
      slot->error = std::move(error);
      slot->done = true;
    }
    // Woken after the lock is let go, the caller takes it at once instead of sleeping again on it.
    slot->cv.notify_all();
  }

  // Takes the call `id` out of the table of outstanding calls.
  void forget(uint64_t id) {
    Shard& shard = shardOf(id);
    MutexLock lk(shard.mu);
    shard.calls.erase(id);
  }

  // Hands an unchecked reply text to the call waiting for `id`, which stays outstanding until it has
  // checked the text.
  void offer(uint64_t id, std::string&& text) {
    std::shared_ptr<Slot> slot;
    {
      Shard& shard = shardOf(id);
      MutexLock lk(shard.mu);
      auto it = shard.calls.find(id);
      if (it == shard.calls.end()) return;  // nobody waits any more: a late reply is dropped
      slot = it->second;
    }
    {
      MutexLock lk(slot->mu);
      slot->Add(std::move(text));
    }
    slot->cv.notify_all();
  }

  void failAll(const Error& err) {
    // Once `ending` is set no call enters a shard, so each shard emptied stays empty.
    const Error why = setBroken(err);
    std::vector<std::shared_ptr<Slot>> all;
    for (Shard& shard : shards) {
      MutexLock lk(shard.mu);
      for (auto& [id, slot] : shard.calls) all.push_back(std::move(slot));
      shard.calls.clear();
    }
    for (auto& slot : all) {
      {
        MutexLock lk(slot->mu);
        slot->error = why;
        slot->done = true;
      }
      slot->cv.notify_all();
    }
  }

  void readLoop() {
    JsonStreamSplitter splitter(opts.max_reply_bytes);
    bool stop = false;
    int read_error = 0;
    // Replies are read straight into the texts handed to their callers.
    const std::function<ptrdiff_t(char*, size_t)> receive = [&](char* to, size_t room) -> ptrdiff_t {
      const ssize_t n = ::recv(fd, to, room, 0);
      read_error = n < 0 ? errno : 0;
      return n;
    };
    const std::function<void(JsonStreamSplitter::Item&&)> take = [&](JsonStreamSplitter::Item&& item) {
      if (!takeReply(std::move(item))) stop = true;
    };
    while (!stop) {
      const ptrdiff_t n = splitter.FeedFrom(receive, take);
      if (n == 0) break;
      if (n < 0) {
        if (read_error == EINTR) continue;
        break;
      }
    }
    failAll(Error::New(std::string(kClosedText)));
  }

  // Hands one reply read off the connection to its call. False when the stream is not replies.
  bool takeReply(JsonStreamSplitter::Item&& item) {
    if (item.kind == JsonStreamSplitter::Kind::kInvalid) return false;
    if (item.kind == JsonStreamSplitter::Kind::kOversize) {
      auto r = DecodeReply(fmt::format("{{\"id\":{}}}", item.id));
      if (r && r->id) deliver(*r->id, std::nullopt, Errorf("reply exceeds {} bytes", opts.max_reply_bytes));
      return true;
    }
    if (!item.sole_id.empty()) {
      // The id is known without a check of the whole text: the caller checks it.
      if (auto id = ReplyIDOf(item.sole_id)) offer(*id, std::move(item.text));
      return true;
    }
    auto reply = DecodeReplyPlaced(item.text);
    if (!reply || !reply->id) return true;  // not ours to match
    if (reply->error) {
      deliver(*reply->id, std::nullopt, Error::New(*reply->error));
    } else if (reply->result) {
      const auto [begin, size] = *reply->result;
      deliver(*reply->id, KeptResult{std::move(item.text), begin, size}, std::nullopt);
    } else {
      deliver(*reply->id, KeptResult{"null", 0, 4}, std::nullopt);
    }
    return true;
  }

  // Call, answering the reply's text kept whole.
  Result<KeptResult> call(std::string_view method, std::string_view params_json, Duration limit,
                          std::string_view timeout_name, const QuickAnswer* quick = nullptr);

  // Sends `bytes` whole. Requests written while another caller is sending are queued and leave with
  // that caller's next send, so many callers of one connection cost one system call, not one each, and
  // none waits on another's send. A failed send ends the connection: the calls queued behind it then
  // fail with the connection's error.
  Status write(std::string_view bytes) {
    {
      MutexLock lk(out_mu);
      if (write_broken) return Fail(*write_broken);
      if (sending) {
        out.append(bytes);
        return Ok();
      }
      sending = true;
    }
    std::string batch;
    std::string_view rest = bytes;
    for (;;) {
      while (!rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          Error err = Errorf("write parent rpc request: {}", std::strerror(errno));
          {
            MutexLock lk(out_mu);
            if (!write_broken) write_broken = err;
            sending = false;
            out.clear();
          }
          send_done.notify_all();
          (void)setBroken(err);
          ::shutdown(fd, SHUT_RDWR);
          return Fail(err);
        }
        rest.remove_prefix(static_cast<size_t>(n));
      }
      {
        MutexLock lk(out_mu);
        if (out.empty()) {
          sending = false;
          if (out.capacity() > kReadChunk) out.shrink_to_fit();
          send_done.notify_all();
          return Ok();
        }
        batch.clear();
        batch.swap(out);
      }
      rest = batch;
    }
  }
};

ParentRPCClient::ParentRPCClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ParentRPCClient::~ParentRPCClient() { Close(); }

Result<std::shared_ptr<ParentRPCClient>> ParentRPCClient::NewParentRPCClient(std::string_view address,
                                                                             std::string token,
                                                                             ParentRPCClientOptions options) {
  auto fd = Dial(address, options.dial);
  if (!fd) return Fail(foundation::WrapWithCode(Wrap(fd.error(), "dial parent rpc"), foundation::ErrParentRPCFail));
  auto impl = std::make_shared<Impl>();
  impl->opts = options;
  impl->token = std::move(token);
  impl->fd = *fd;
  Impl* raw = impl.get();
  impl->reader = std::jthread([raw] { raw->readLoop(); });
  return std::shared_ptr<ParentRPCClient>(new ParentRPCClient(std::move(impl)));
}

void ParentRPCClient::Close() {
  std::call_once(impl_->close_once, [this] {
    (void)impl_->setBroken(Error::New(std::string(kClosedText)));
    ::shutdown(impl_->fd, SHUT_RDWR);
    {
      // A caller still inside send() would otherwise write to whatever the number names after close();
      // the shutdown above makes that send fail at once.
      MutexLock lk(impl_->out_mu);
      if (!impl_->write_broken) impl_->write_broken = Error::New(std::string(kClosedText));
      while (impl_->sending) impl_->send_done.wait(lk.native());
    }
    if (impl_->reader.joinable()) impl_->reader.join();
    ::close(impl_->fd);
  });
}

bool ParentRPCClient::Broken() const {
  MutexLock lk(impl_->mu);
  return impl_->broken.has_value();
}

Result<std::string> ParentRPCClient::Call(std::string_view method, std::string_view params_json, Duration limit,
                                          std::string_view timeout_name) {
  auto kept = TRY(impl_->call(method, params_json, limit, timeout_name));
  if (kept.begin == 0 && kept.size == kept.text.size()) return std::move(kept.text);
  return kept.text.substr(kept.begin, kept.size);
}

Result<KeptResult> ParentRPCClient::Impl::call(std::string_view method, std::string_view params_json, Duration limit,
                                               std::string_view timeout_name, const QuickAnswer* quick) {
  auto slot = std::make_shared<Slot>();
  const uint64_t id = next_id.fetch_add(1) + 1;
  bool entered = false;
  {
    Shard& shard = shardOf(id);
    MutexLock lk(shard.mu);
    if (!ending.load()) {
      shard.calls[id] = slot;
      entered = true;
    }
  }
  if (!entered) {
    MutexLock lk(mu);
    return Fail(*broken);
  }
  if (auto st = write(EncodeRequest(method, id, params_json)); !st) {
    forget(id);
    MutexLock lk(mu);
    // A send cut by Close (or by the connection's end) fails with the connection's error.
    return Fail(broken ? *broken : st.error());
  }
  // Waits for replies and checks those that came, in order, with the slot's lock let go meanwhile,
  // until one answers. Once the limit has passed the call leaves the table, and what came before
  // that is checked once more.
  std::optional<Result<KeptResult>> answer;
  bool left = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  MutexLock lk(slot->mu);
  TimerHandle timer;
  if (opts.clock != nullptr) {
    timer = opts.clock->AfterFunc(limit, [slot] {
      MutexLock tl(slot->mu);
      slot->timed_out = true;
      slot->cv.notify_all();
    });
  }
  for (;;) {
    if (!left && opts.clock == nullptr) {
      while (!slot->done && slot->checked == slot->unchecked) {
        if (slot->cv.wait_until(lk.native(), deadline) == std::cv_status::timeout) break;
      }
    } else if (!left) {
      while (!slot->done && slot->checked == slot->unchecked && !slot->timed_out) slot->cv.wait(lk.native());
    }
    while (!answer && slot->checked < slot->unchecked) {
      std::string text = std::move(slot->Unchecked(slot->checked++));
      lk.Unlock();
      if (quick != nullptr && (*quick)(text, id)) {
        answer = Result<KeptResult>(KeptResult{.taken = true});
      } else {
        answer = Settle(std::move(text));
      }
      lk.Lock();
    }
    if (!answer && slot->done) {
      if (slot->error) {
        answer = Result<KeptResult>(Fail(*slot->error));
      } else if (slot->result) {
        answer = Result<KeptResult>(std::move(*slot->result));
      } else {
        answer = Result<KeptResult>(KeptResult{"null", 0, 4});
      }
    }
    if (answer || left) break;
    const bool expired = opts.clock == nullptr ? std::chrono::steady_clock::now() >= deadline : slot->timed_out;
    if (!expired) continue;
    lk.Unlock();
    forget(id);  // a reply that comes after this is dropped
    left = true;
    lk.Lock();
  }
  lk.Unlock();
  if (opts.clock != nullptr) timer.Stop();
  if (!answer) return Fail(Coded(fmt::format("parent rpc {} timeout", timeout_name), foundation::ErrRPCTimeout));
  if (!left) forget(id);
  return std::move(*answer);
}

namespace {

template <class Reply>
Result<Reply> CallRecord(ParentRPCClient& c, std::string_view method, const std::string& params, Duration limit,
                         std::string_view timeout_name) {
  auto raw = TRY(c.Call(method, params, limit, timeout_name));
  return DecodeRecord<Reply>(raw);
}

}  // namespace

// The two lists of files are read as their views are, and copied out of them: a reply as the server
// writes it is then checked in the same pass that reads it.
Result<GetVectorDataReply> ParentRPCClient::GetVectorData(const std::vector<std::string>& scope) {
  auto view = TRY(GetVectorDataViews(scope));
  return view.Copy();
}

Result<std::vector<MediaFileEntry>> ParentRPCClient::GetMediaFiles() {
  auto view = TRY(GetMediaFilesViews());
  return view.Copy();
}

// The lists' strings stay where they arrived, in the reply's own buffer.
// A reply as the server writes it is checked in the same pass that reads it; any other is checked
// whole first, as every reply is.
Result<VectorDataView> ParentRPCClient::GetVectorDataViews(const std::vector<std::string>& scope) {
  std::optional<VectorDataView> view;
  const QuickAnswer quick = [&](std::string& text, uint64_t id) {
    const auto at = PlainReplyResult(text, id);
    if (at) view = CheckedVectorDataView(text, at->first, at->second);
    return view.has_value();
  };
  auto kept = TRY(impl_->call("ParentRPC.GetVectorData", EncodeRecord(GetVectorDataArgs{impl_->token, scope}),
                              impl_->opts.get_vector_data, "GetVectorData", &quick));
  if (kept.taken) return std::move(*view);
  return DecodeAcceptedVectorDataView(std::move(kept.text), kept.begin, kept.size);
}

Result<MediaFilesView> ParentRPCClient::GetMediaFilesViews() {
  std::optional<MediaFilesView> view;
  const QuickAnswer quick = [&](std::string& text, uint64_t id) {
    const auto at = PlainReplyResult(text, id);
    if (at) view = CheckedMediaFilesView(text, at->first, at->second);
    return view.has_value();
  };
  auto kept = TRY(impl_->call("ParentRPC.GetMediaFiles", EncodeRecord(TokenArgs{impl_->token}),
                              impl_->opts.get_media_files, "ParentRPC.GetMediaFiles", &quick));
  if (kept.taken) return std::move(*view);
  return DecodeAcceptedMediaFilesView(std::move(kept.text), kept.begin, kept.size);
}

Result<std::vector<HotFileItem>> ParentRPCClient::GetHotFiles(int64_t limit, double quantile) {
  auto r = TRY(CallRecord<GetHotFilesReply>(*this, "ParentRPC.GetHotFiles",
                                            EncodeRecord(GetHotFilesArgs{impl_->token, limit, quantile}),
                                            impl_->opts.get_hot_files, "ParentRPC.GetHotFiles"));
  return std::move(r.Items);
}

Result<GetLLMConfigsReply> ParentRPCClient::GetLLMConfigs() {
  return CallRecord<GetLLMConfigsReply>(*this, "ParentRPC.GetLLMConfigs", EncodeRecord(TokenArgs{impl_->token}),
                                        impl_->opts.get_llm_configs, "ParentRPC.GetLLMConfigs");
}

Result<bool> ParentRPCClient::GetLLMFailoverSettings() {
  auto r = TRY(CallRecord<GetLLMFailoverSettingsReply>(*this, "ParentRPC.GetLLMFailoverSettings",
                                                       EncodeRecord(TokenArgs{impl_->token}),
                                                       impl_->opts.get_llm_failover_settings,
                                                       "ParentRPC.GetLLMFailoverSettings"));
  return r.Enabled;
}

Result<GetOCRModelSettingsReply> ParentRPCClient::GetOCRModelSettings() {
  return CallRecord<GetOCRModelSettingsReply>(*this, "ParentRPC.GetOCRModelSettings",
                                              EncodeRecord(TokenArgs{impl_->token}),
                                              impl_->opts.get_ocr_model_settings, "ParentRPC.GetOCRModelSettings");
}

Result<std::string> ParentRPCClient::TriggerHook(std::string_view event, std::string_view params) {
  return TriggerHookWithTimeout(impl_->opts.trigger_hook, event, params);
}

Result<std::string> ParentRPCClient::TriggerHookWithTimeout(Duration limit, std::string_view event,
                                                            std::string_view params) {
  auto r = TRY(CallRecord<TriggerHookReply>(
      *this, "ParentRPC.TriggerHook",
      EncodeRecord(TriggerHookArgs{impl_->token, std::string(event), std::string(params)}), limit,
      "ParentRPC.TriggerHook"));
  return std::move(r.Result);
}

Result<bool> ParentRPCClient::RequestMainUI(std::string_view action, std::string_view params) {
  auto r = TRY(CallRecord<RequestMainUIReply>(
      *this, "ParentRPC.RequestMainUI",
      EncodeRecord(RequestMainUIArgs{impl_->token, std::string(action), std::string(params)}),
      impl_->opts.request_main_ui, "ParentRPC.RequestMainUI"));
  return r.OK;
}

Status ParentRPCClient::PushFileChunks(std::string_view file_id, std::string_view path,
                                       const std::vector<foundation::ChunkRecord>& chunks) {
  if (chunks.empty()) return Ok();
  TRY(CallRecord<PushFileChunksReply>(*this, "ParentRPC.PushFileChunks",
                                      EncodePushFileChunksArgs(impl_->token, "vector", file_id, path, chunks),
                                      impl_->opts.push_file_chunks, "ParentRPC.PushFileChunks"));
  return Ok();
}

namespace {

template <class Reply, class Decode>
Result<Reply> CallDecoded(ParentRPCClient& c, std::string_view method, const std::string& params, Duration limit,
                          Decode decode) {
  auto raw = TRY(c.Call(method, params, limit, method));
  return decode(raw);
}

}  // namespace

Status ParentRPCClient::PushIndexProgress(const foundation::IndexProgressEvent& event) {
  TRY(CallDecoded<MessageReply>(*this, "ParentRPC.PushIndexProgress",
                                EncodeChannelRecord(PushIndexProgressArgs{impl_->token, "vector", event}),
                                impl_->opts.push_index_progress, DecodeMessageReply));
  return Ok();
}

Result<ExportIndexSnapshotReply> ParentRPCClient::ExportIndexSnapshot(std::string_view dest_path) {
  auto r = TRY(CallDecoded<ExportIndexSnapshotReply>(
      *this, "ParentRPC.ExportIndexSnapshot",
      EncodeChannelRecord(ExportIndexSnapshotArgs{impl_->token, "vector", std::string(dest_path)}),
      impl_->opts.export_index_snapshot, DecodeExportIndexSnapshotReply));
  if (!r.OK) return Failf("export index snapshot rejected: {}", r.Message);
  return r;
}

Result<int64_t> ParentRPCClient::PushNavSites(std::string_view scope, int64_t category_id,
                                              const std::vector<foundation::NavSiteGroup>& groups) {
  auto r = TRY(CallDecoded<PushNavSitesReply>(
      *this, "ParentRPC.PushNavSites",
      EncodeChannelRecord(PushNavSitesArgs{impl_->token, "nav", std::string(scope), category_id, groups}),
      impl_->opts.push_nav_sites, DecodePushNavSitesReply));
  return r.Accepted;
}

Status ParentRPCClient::SyncPluginSearchItems(std::string_view plugin, const std::vector<foundation::SearchItem>& items) {
  TRY(CallDecoded<SyncPluginSearchItemsReply>(
      *this, "ParentRPC.SyncPluginSearchItems",
      EncodeChannelRecord(SyncPluginSearchItemsArgs{impl_->token, std::string(plugin), items}),
      impl_->opts.sync_plugin_search_items, DecodeSyncPluginSearchItemsReply));
  return Ok();
}

Status ParentRPCClient::RemovePluginSearchItems(std::string_view plugin) {
  TRY(CallDecoded<MessageReply>(*this, "ParentRPC.RemovePluginSearchItems",
                                EncodeChannelRecord(RemovePluginSearchItemsArgs{impl_->token, std::string(plugin)}),
                                impl_->opts.remove_plugin_search_items, DecodeMessageReply));
  return Ok();
}

Result<PushPluginDataReply> ParentRPCClient::PushPluginData(std::string_view plugin_id, std::string_view entity,
                                                            std::string_view idempotency_key,
                                                            const std::vector<Record>& records) {
  return CallDecoded<PushPluginDataReply>(
      *this, "data.Push",
      EncodeDataRecord(PushPluginDataArgs{impl_->token, std::string(plugin_id), std::string(entity),
                                          std::string(idempotency_key), records}),
      impl_->opts.push_plugin_data, DecodePushPluginDataReply);
}

Result<PullPluginDataReply> ParentRPCClient::PullPluginData(std::string_view plugin_id, std::string_view entity,
                                                            std::string_view cursor, int64_t limit) {
  return CallDecoded<PullPluginDataReply>(
      *this, "data.Pull",
      EncodeDataRecord(PullPluginDataArgs{impl_->token, std::string(plugin_id), std::string(entity),
                                          std::string(cursor), limit, {}}),
      impl_->opts.pull_plugin_data, DecodePullPluginDataReply);
}

Result<PullPluginDataReply> ParentRPCClient::PullPluginDataByIDs(std::string_view plugin_id, std::string_view entity,
                                                                 const std::vector<std::string>& local_ids) {
  return CallDecoded<PullPluginDataReply>(
      *this, "data.Pull",
      EncodeDataRecord(PullPluginDataArgs{impl_->token, std::string(plugin_id), std::string(entity), "", 0, local_ids}),
      impl_->opts.pull_plugin_data, DecodePullPluginDataReply);
}

Result<int64_t> ParentRPCClient::AckPluginData(std::string_view plugin_id, std::string_view entity,
                                               const std::vector<std::string>& idempotency_keys,
                                               std::string_view before) {
  auto r = TRY(CallDecoded<AckPluginDataReply>(
      *this, "data.Ack",
      EncodeDataRecord(AckPluginDataArgs{impl_->token, std::string(plugin_id), std::string(entity), idempotency_keys,
                                         std::string(before)}),
      impl_->opts.ack_plugin_data, DecodeAckPluginDataReply));
  return r.Removed;
}

namespace {

template <class Reply>
Result<Reply> CallAI(ParentRPCClient& c, std::string_view method, const std::string& params, Duration limit) {
  auto raw = TRY(c.Call(method, params, limit, method));
  return DecodeAIRecord<Reply>(raw);
}

}  // namespace

Result<AISummarizeReply> ParentRPCClient::AISummarize(std::string_view text, int64_t max_chars) {
  return CallAI<AISummarizeReply>(*this, "ParentRPC.AISummarize",
                                  EncodeAIRecord(AISummarizeArgs{impl_->token, std::string(text), max_chars}),
                                  impl_->opts.ai_call);
}

Result<AIExtractTagsReply> ParentRPCClient::AIExtractTags(std::string_view text, int64_t max_tags) {
  return CallAI<AIExtractTagsReply>(*this, "ParentRPC.AIExtractTags",
                                    EncodeAIRecord(AIExtractTagsArgs{impl_->token, std::string(text), max_tags}),
                                    impl_->opts.ai_call);
}

Result<AIClassifyReply> ParentRPCClient::AIClassify(std::string_view text, const std::vector<std::string>& candidates) {
  return CallAI<AIClassifyReply>(*this, "ParentRPC.AIClassify",
                                 EncodeAIRecord(AIClassifyArgs{impl_->token, std::string(text), candidates}),
                                 impl_->opts.ai_call);
}

Result<std::string> ParentRPCClient::AIOCRImage(std::string_view image_path) {
  auto r = TRY(CallAI<AIOCRImageReply>(*this, "ParentRPC.AIOCRImage",
                                       EncodeAIRecord(AIOCRImageArgs{impl_->token, std::string(image_path), false}),
                                       impl_->opts.ai_ocr_image));
  return std::move(r.Text);
}

Result<std::string> ParentRPCClient::AIOCRImageLocal(std::string_view image_path) {
  auto r = TRY(CallAI<AIOCRImageReply>(*this, "ParentRPC.AIOCRImage",
                                       EncodeAIRecord(AIOCRImageArgs{impl_->token, std::string(image_path), true}),
                                       impl_->opts.ai_ocr_image_local));
  return std::move(r.Text);
}

Result<AIEmbedReply> ParentRPCClient::AIEmbed(const std::vector<std::string>& texts) {
  return CallAI<AIEmbedReply>(*this, "ParentRPC.AIEmbed", EncodeAIRecord(AIEmbedArgs{impl_->token, texts}),
                              impl_->opts.ai_call);
}

size_t ParentRPCClient::Outstanding() const {
  size_t n = 0;
  for (const auto& shard : impl_->shards) {
    MutexLock lk(shard.mu);
    n += shard.calls.size();
  }
  return n;
}

}  // namespace pelora::plugin_services
