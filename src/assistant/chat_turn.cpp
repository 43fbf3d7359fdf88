// One chat turn of the engine: set-up, the two attempts, the answer's repair and paced delivery, and
// the final choice of references.
#include "assistant/chat_turn.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "assistant/ai_service.h"
#include "assistant/citations.h"
#include "assistant/relevance.h"
#include "foundation/audit/audit_log.h"
#include "foundation/log/logger.h"
#include "foundation/model/permanent_error.h"
#include "runtime/mutex.h"
#include "runtime/text.h"

namespace pelora::assistant {

namespace {

constexpr std::string_view kNoPluginAnswer = "AI 助手暂不可用：墨渊阁插件未响应。（搜索功能不受影响）";

// Log lines of one turn, all carrying its trace id; nothing without a logger.
class TurnLog {
 public:
  TurnLog(const std::shared_ptr<foundation::Logger>& logger, const std::string& trace) {
    // Without a logger the entry stays empty, and the methods below then skip the formatting as
    // well as the writing.
    if (logger) entry_.emplace(logger->WithTraceID(trace));
  }
  template <class... A>
  void Info(fmt::format_string<A...> f, A&&... a) {
    if (entry_) entry_->Info(fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Warn(fmt::format_string<A...> f, A&&... a) {
    if (entry_) entry_->Warn(fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Error(fmt::format_string<A...> f, A&&... a) {
    if (entry_) entry_->Error(fmt::format(f, std::forward<A>(a)...));
  }

 private:
  std::optional<foundation::LogEntry> entry_;
};

// The length in bytes of the UTF-8 character starting with `lead` (1 for a stray byte).
size_t charLength(unsigned char lead) {
  // The high bits of the lead byte give the length: 0xE6, which starts "来", masked with 0xF0 is
  // 0xE0, hence 3 bytes.
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Expects one whole character, as Write cuts them; a single byte of "。" would not match.
bool endsPiece(std::string_view c) {
  return c == "\n" || c == "." || c == "!" || c == "。" || c == "！" || c == "？";
}

std::string durationText(Duration d) {
  // Fractions of a second are dropped. 3725 s gives "1h2m5s", 90 s gives "1m30s", and 59.9 s gives
  // "59s".
  auto total = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  const auto h = total / 3600;
  const auto m = (total % 3600) / 60;
  const auto s = total % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

}  // namespace

// ---------------------------------------------------------------- helpers

Status validateChatMessages(const std::vector<foundation::ChatMessage>& messages) {
  if (messages.empty()) return Fail("对话消息不能为空");
  // Just the last message is tested, as it is the question; blank ones earlier in the conversation
  // pass.
  if (text::TrimSpace(messages.back().Content).empty()) return Fail("发送内容不能为空，请输入要询问的问题");
  return {};
}

StreamBuffer::StreamBuffer(AnswerCallback out, const Context& ctx, Clock& clock, Limits limits)
    : out_(std::move(out)), ctx_(ctx), clock_(clock), limits_(limits) {}

void StreamBuffer::Write(std::string_view t) {
  size_t i = 0;
  while (i < t.size()) {
    // Tested for each character, so a turn that ends midway stops here and the text still held is
    // not delivered.
    if (ctx_.Done()) return;
    // Clipped to what is left, so a character cut off at the end of `t` is taken as it stands. `n`
    // is at least 1, which keeps the loop moving.
    const size_t n = std::min(charLength(static_cast<unsigned char>(t[i])), t.size() - i);
    const std::string_view c = t.substr(i, n);
    i += n;
    buf_.append(c);
    if (!first_sent_) {
      // Sentence ends don't count before the first piece. With the default of 50 bytes, Chinese
      // text of 3 bytes a character goes out at the 17th character, with 51 bytes held.
      if (buf_.size() >= limits_.first_piece) {
        deliver();
        first_sent_ = true;
      }
      continue;
    }
    if (endsPiece(c) || buf_.size() >= limits_.piece) deliver();
  }
}

void StreamBuffer::Flush() {
  if (ctx_.Done()) return;
  // Sends the tail that reached neither a sentence end nor the size limit. An answer shorter than
  // the first-piece limit is delivered entirely from here.
  deliver();
}

void StreamBuffer::deliver() {
  if (ctx_.Done() || buf_.empty()) return;
  std::string piece;
  // The buffer is emptied before the callback runs, so the piece cannot go out twice.
  piece.swap(buf_);
  out_(piece);
  if (limits_.pause > Duration::zero()) (void)SleepFor(ctx_, clock_, limits_.pause);  // cut short by ctx: fine
}

// ---------------------------------------------------------------- the turn

Result<TurnOutcome> AIService::ChatStream(const Context& parent, const std::vector<foundation::ChatMessage>& messages,
                                          const AnswerCallback& answer, const StatusCallback& status,
                                          const StructuredStatusCallback& structured) {
  const std::string trace = foundation::GenerateTraceID();
  Context ctx = trace.empty() ? parent : foundation::ContextWithTraceID(parent, trace);
  // Stored as a shared pointer, so the contexts derived from this one, those of both attempts
  // included, number their sources in the same list.
  ctx = WithTurnCitations(ctx, std::make_shared<TurnCitations>());
  const MonoTime start = clock_.Monotonic();
  TurnLog log(logger_, trace);

  // Everything handed to the caller, for the final selection.
  auto streamed = std::make_shared<std::string>();
  // A copy of the caller's callback: a second attempt abandoned at its deadline may still be leaving.
  const AnswerCallback deliver = [answer, streamed](const std::string& piece) {
    // Recorded even when the caller gave no callback, because the choice of references at the end
    // reads this text.
    streamed->append(piece);
    if (answer) answer(piece);
  };
  auto elapsedMs = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Monotonic() - start).count();
  };
  auto failed = [&](Error err) -> Result<TurnOutcome> {
    log.Error("回答生成失败：{}（耗时 {}ms）", err.Text(), elapsedMs());
    return Fail(std::move(err));
  };

  // A refused message list is logged as a failure; a turn whose context has already ended returns
  // on the next line without a log entry.
  if (auto st = validateChatMessages(messages); !st) return failed(st.error());
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  log.Info("收到提问，开始处理");

  const std::vector<foundation::ChatMessage> trimmed = trimContextWindow(messages);
  const std::string& question = trimmed.back().Content;
  (void)classifyQueryIntent(question);  // only the debug log reads it

  // One snapshot supplies the architecture tools, the loop and the host test below, so they belong
  // to the same wiring even if it changes during the turn.
  Collaborators c = wiring_.Snapshot();
  std::shared_ptr<ArchReplyTools> arch = c.arch;
  ToolLoop loop = c.loop;
  if (!loop) {
    loop = [this](const Context& x, const std::vector<foundation::ChatMessage>& m, const StatusCallback& s,
                  const StructuredStatusCallback& ss) { return loop_.chatViaPluginHTTP(x, m, s, ss); };
  }
  // Stays null unless excerpts were found; an architecture question without excerpts is then
  // answered like an ordinary one.
  std::shared_ptr<ArchReplyTools> turn_arch;
  if (arch && archassist::IsArchQuery(question)) {
    auto enrichment = arch->BuildEnrichment(question);
    log.Info("架构辅助模式命中，资料段 {} 条", enrichment ? enrichment->Excerpts.size() : 0);
    if (enrichment && !enrichment->Excerpts.empty()) {
      ctx = WithTurnEnrichment(ctx, std::make_shared<const archassist::Enrichment>(std::move(*enrichment)));
      turn_arch = arch;
    }
  }
  if (status) status("🧠 正在理解你的问题...");
  if (!c.host) return failed(Error::New(std::string(kNoPluginAnswer)));

  auto outcome = deliverAnswer(ctx, trimmed, deliver, status, structured, loop, turn_arch);
  if (!outcome) {
    const Error first = outcome.error();
    // The second attempt would run the same tool loop with the same messages, so a model that
    // cannot call functions ends the turn here.
    if (first.Kind() == kFCUnsupportedKind) {
      log.Error("当前模型不支持 Function Calling，放弃所有降级路径");
      return failed(Error::New(std::string(kFCUnsupportedAnswer)));
    }
    log.Warn("HTTP 直连流式失败，切换备用通道：{}", first.Text());
    // The first attempt also fails when the caller's context ends; without this test a second
    // attempt would be started for a turn that is over.
    if (auto st = ctx.Err(); !st) return failed(st.error());
    outcome = secondAttempt(ctx, trimmed, deliver, status, structured, loop, turn_arch);
    if (!outcome) {
      const Error second = outcome.error();
      // The order decides the text the user gets: the error of an ended turn and a permanent error
      // are returned as they are, any other is wrapped in the "unavailable" message with the
      // original kept as its cause.
      if (ctx.Done()) return failed(second);
      if (foundation::IsPermanentError(second)) {
        log.Error("AI 流式对话出现不可恢复错误，跳过降级：{}", second.Text());
        return failed(second);
      }
      log.Warn("AI 流式对话失败：{}", second.Text());
      return failed(Error::WithCause(fmt::format("AI 助手暂不可用：{}。（搜索功能不受影响）", second.Text()), second));
    }
  }
  // In a turn with excerpts the references belong to the architecture repair and are left alone.
  // Otherwise the text has already gone out with its old numbers, so the outcome carries a remap
  // from old to new positions instead of a changed answer.
  if (!TurnEnrichment(ctx)) {
    RenumberedRefs chosen = finalReferenceSelection(*streamed, outcome->refs);
    outcome->refs = std::move(chosen.refs);
    outcome->remap = std::move(chosen.remap);
  }
  log.Info("回答生成完成（耗时 {}ms）", elapsedMs());
  return outcome;
}

Result<TurnOutcome> AIService::deliverAnswer(const Context& ctx, const std::vector<foundation::ChatMessage>& messages,
                                             const AnswerCallback& answer, const StatusCallback& status,
                                             const StructuredStatusCallback& structured, const ToolLoop& loop,
                                             const std::shared_ptr<ArchReplyTools>& arch) {
  // An error leaves the function here, before any piece is delivered, so the second attempt does
  // not follow half an answer.
  std::string reply = TRY(loop(ctx, messages, status, structured));
  if (status) status("📝 正在生成回答...");
  if (structured) {
    foundation::FCStatusEvent e;
    e.Step = "generating";
    e.Message = "📝 正在生成回答...";
    e.Timestamp = clock_.NowUnixMillis();
    structured(e);
  }
  if (arch && TurnEnrichment(ctx)) {
    reply = postProcessArchReply(ctx, reply, messages, loop, *arch);
  } else {
    // Citations are cleaned before pacing because delivered pieces cannot be taken back. The
    // references are read after the loop, when the tools have submitted theirs.
    reply = sanitizeAnswerCitations(reply, finalTurnRefs(ctx).first);
  }
  StreamBuffer pacer(answer, ctx, clock_, options_.turn.pacing);
  pacer.Write(reply);
  pacer.Flush();
  // Read again rather than reused, as the architecture repair above may have replaced the turn's
  // list.
  auto [refs, conf] = finalTurnRefs(ctx);
  TurnOutcome out;
  out.refs = std::move(refs);
  out.confidence = conf;
  return out;
}

Result<TurnOutcome> AIService::secondAttempt(const Context& ctx, const std::vector<foundation::ChatMessage>& messages,
                                             const AnswerCallback& answer, const StatusCallback& status,
                                             const StructuredStatusCallback& structured, const ToolLoop& loop,
                                             const std::shared_ptr<ArchReplyTools>& arch) {
  const Duration limit = options_.turn.second_attempt;
  // Derived from the turn's context, so it ends at the limit or together with the turn, whichever
  // comes first.
  auto [attempt, cancel] = WithTimeout(ctx, limit, clock_);
  // The one-slot queue the worker reports through; it never blocks, also when nobody waits anymore.
  struct Slot {
    Mutex mu;
    std::condition_variable cv;
    std::optional<Result<TurnOutcome>> outcome GUARDED_BY(mu);
    bool done GUARDED_BY(mu) = false;  // the attempt's context ended
  };
  // Shared by this function, the watch and the worker, so the worker can still store its result
  // after this function has returned on a timeout.
  auto slot = std::make_shared<Slot>();
  const uint64_t watch = attempt.OnDone([slot] {
    MutexLock lk(slot->mu);
    slot->done = true;
    slot->cv.notify_all();
  });
  // The arguments are captured by copy because the worker may outlast this call and the caller's
  // variables. The token is held in the closure, so it lasts as long as the worker does.
  std::thread([this, token = tasks_.Begin(), attempt = attempt, messages, answer, status, structured, loop, arch, slot] {
    auto r = deliverAnswer(attempt, messages, answer, status, structured, loop, arch);
    // Locked after the answer is finished: holding the mutex during delivery would keep the waiter
    // below from seeing the deadline.
    MutexLock lk(slot->mu);
    slot->outcome.emplace(std::move(r));
    slot->cv.notify_all();
  }).detach();

  // The conditions are tested under the lock before each wait, so a result or an end that came
  // earlier is not missed and a spurious wake-up does no harm.
  MutexLock lk(slot->mu);
  while (!slot->outcome.has_value() && !slot->done) slot->cv.wait(lk.native());
  std::optional<Result<TurnOutcome>> got = slot->outcome;
  // Released before the watch is removed and the attempt cancelled, because the watch callback and
  // the worker lock this same mutex.
  lk.Unlock();
  // Before our own cancel below, the attempt's context ends only by its deadline or the turn's end;
  // a failure seen after that is the deadline's doing, whichever of the two woke us first.
  const bool ended = attempt.Done();
  attempt.RemoveOnDone(watch);
  cancel();  // stops the worker's calls when it is still running
  // A finished answer wins even when the deadline has passed meanwhile. Next comes the end of the
  // turn itself, then the worker's own error if the attempt was still live; what remains is the
  // timeout.
  if (got && got->has_value()) return *got;
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  if (got && !ended) return *got;
  TurnLog log(logger_, foundation::TraceIDFromContext(ctx));
  log.Error("插件流式聊天超时（{}），正在切换备用通道", durationText(limit));
  return Failf("plugin stream chat timeout after {}", durationText(limit));
}

std::string AIService::postProcessArchReply(const Context& ctx, const std::string& reply,
                                            const std::vector<foundation::ChatMessage>& messages, const ToolLoop& loop,
                                            ArchReplyTools& arch) {
  TurnLog log(logger_, foundation::TraceIDFromContext(ctx));
  auto parsed = arch.ParseArchContextJSON(reply);
  std::string answer = reply;
  if (!parsed) {
    // Starts as a failure, so without a host or messages the code below falls through to the plain
    // reply.
    Result<std::string> retried = Fail("retry unavailable");
    if (wiring_.Snapshot().host && !messages.empty()) {
      // The retry sends a single message, the last question with the parse error added, and none
      // of the earlier conversation. Null callbacks keep its progress from the reader.
      const std::vector<foundation::ChatMessage> one = {
          {"user", messages.back().Content + "\n\n[系统提示] 你上一次回答中的 arch_context JSON 块不合法（" +
                       parsed.error().Text() +
                       "）。请重新输出完整回答：正文 + 严格符合系统提示结构的 ```arch_context JSON 块。"}};
      retried = loop(ctx, one, nullptr, nullptr);
    }
    if (retried) {
      // Block and answer are switched together once the new block reads well. Otherwise the first
      // reply and its error are kept, and that reply is the one degraded.
      auto again = arch.ParseArchContextJSON(*retried);
      if (again) {
        parsed = std::move(again);
        answer = *retried;
      } else {
        log.Warn("架构辅助：重试后 arch_context JSON 仍不合法：{}", again.error().Text());
      }
    }
  }
  if (!parsed) {
    log.Warn("架构辅助：arch_context JSON 不合法，降级为纯文本回答：{}", parsed.error().Text());
    // Returns before the references are replaced, so the sources collected during the loop stay
    // with the plain reply.
    return arch.DegradeReply(answer);
  }
  // Used without a null test: deliverAnswer calls this method only when the context carries an
  // enrichment.
  const archassist::Enrichment* enrichment = TurnEnrichment(ctx);
  std::vector<std::string> ids;
  for (const auto& e : enrichment->Excerpts) ids.push_back(e.SourceID);
  const std::string rendered = arch.RenderInto(*parsed);
  // Runs on the rendered text, so citations that enter the answer through the block are checked
  // along with those of the body.
  ArchReplyTools::RefCheckResult checked = arch.RefCheck(rendered, ids);
  if (!checked.fixes.empty()) {
    // Fixes are recorded in the audit directory or, when that is unset, under the data root; with
    // both empty no record is written.
    const std::string dir = options_.turn.audit_dir.empty() ? options_.retrieval.data_root : options_.turn.audit_dir;
    if (!dir.empty()) foundation::Append(dir, foundation::RefFixEntry(checked.fixes), clock_);
  }
  // This drops the sources submitted during the loop, and the turn's confidence becomes 0, since
  // replaceTurnRefs passes that value.
  replaceTurnRefs(ctx, arch.BuildArchReferences(enrichment->Excerpts, checked.cited_ids));
  return checked.answer;
}

}  // namespace pelora::assistant
