/*
 * Serves the AI calls that plugins make over RPC. RegisterAIMethods puts the functions on the
 * server; each one decodes its record, gets the handler through handlerFor, checks or cuts its
 * input, runs the handler inside underLimit and encodes the reply. TRY carries a failure straight
 * out, so the order of these steps decides which error a plugin sees. A handler may still be
 * running after its caller has been answered, so the closures own what they use.
 */
#include "plugin_services/rpc/ai_methods.h"

#include <memory>

#include <fmt/format.h>

#include "runtime/format.h"
#include "runtime/race.h"
#include "runtime/text.h"
#include "plugin/ports/ai_public_handler.h"
#include "plugin_services/rpc/ai_records.h"
#include "plugin_services/rpc/parent_rpc_server.h"

namespace pelora::plugin_services {

namespace {

constexpr Duration kAICallLimit = seconds(60);
constexpr Duration kAIOCRLimit = seconds(90);

// The handler's work under `limit`: a context of its own that ends at the limit (on the server's
// clock), ended as soon as the race is decided either way.
template <class T>
Result<T> underLimit(ParentRPCServer& server, Duration limit, std::function<Result<T>(const Context&)> call) {
  // The context and the race both get this clock, so they measure the limit by the same time.
  Clock& clock = server.ServerClock();
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit, clock);
  // The outcome has two layers: the outer error belongs to the race, the inner Result to the
  // handler. The closure holds call and ctx by value because it can outlive this frame after a
  // timeout.
  auto outcome = RaceWithDeadline<Result<T>>(
      Context::Background(), limit, [call = std::move(call), ctx = ctx](const Context&) { return call(ctx); }, clock);
  // A handler that gave up because its context reached the limit lost the race too, whichever of
  // the two timers fired first.
  const Status end = ctx.Err();
  // Err() has to be read before cancel(), which ends the context as well. Only the deadline error
  // counts as expired.
  const bool expired = !end && Is(end.error(), ContextDeadlineExceeded());
  cancel();
  if (!outcome) {
    if (Is(outcome.error(), ContextDeadlineExceeded()))
      return Failf("ai public call timeout after {}", format::FormatDuration(limit));
    return Fail(outcome.error());
  }
  // Only a failed handler result is turned into a timeout. A good answer that won the race is
  // returned even if the context had expired by the time it was read.
  if (!*outcome && expired) return Failf("ai public call timeout after {}", format::FormatDuration(limit));
  return std::move(*outcome);
}

// The token check and the handler, common to all five methods.
Result<std::shared_ptr<plugin::AIPublicHandler>> handlerFor(ParentRPCServer& server, std::string_view token) {
  // The token comes first, so a caller without a valid one gets the token error whether or not a
  // handler is installed.
  TRY(server.CheckToken(token));
  auto h = server.Host().AIHandler();
  if (!h) return Fail("ai public service unavailable");
  return h;
}

// Only the upper end is clamped, because the callers replace values of 0 or less beforehand.
// 3000000000 becomes 2147483647, where a bare cast would change it to some other number.
int clampInt(int64_t v) { return v > INT32_MAX ? INT32_MAX : static_cast<int>(v); }

Result<std::string> AISummarize(ParentRPCServer& server, const ParentRPCServer::Call& call) {
  auto args = TRY(DecodeAIRecord<AISummarizeArgs>(call.params));
  auto h = TRY(handlerFor(server, args.Token));
  auto [text, cut] = CutToRunes(args.Text, kAITextBudget);
  // A missing wish, sent as 0 or less, means the default of 200; a larger one is passed on up to
  // the range of int.
  const int max = args.MaxChars <= 0 ? kAIDefaultSummaryChars : clampInt(args.MaxChars);
  // The closure has its own h and text, so both stay alive for a handler that runs past the limit.
  auto summary = TRY(underLimit<std::string>(server, kAICallLimit, [h, text = text, max](const Context& ctx) {
    return h->Summarize(ctx, text, max);
  }));
  return EncodeAIRecord(AISummarizeReply{std::move(summary), cut});
}

// Takes the same path as AISummarize, with max_tags for the length: 0 or less asks for 10 tags.
Result<std::string> AIExtractTags(ParentRPCServer& server, const ParentRPCServer::Call& call) {
  auto args = TRY(DecodeAIRecord<AIExtractTagsArgs>(call.params));
  auto h = TRY(handlerFor(server, args.Token));
  auto [text, cut] = CutToRunes(args.Text, kAITextBudget);
  const int max = args.MaxTags <= 0 ? kAIDefaultTags : clampInt(args.MaxTags);
  auto tags = TRY(underLimit<std::vector<std::string>>(
      server, kAICallLimit, [h, text = text, max](const Context& ctx) { return h->ExtractTags(ctx, text, max); }));
  return EncodeAIRecord(AIExtractTagsReply{std::move(tags), cut});
}

Result<std::string> AIClassify(ParentRPCServer& server, const ParentRPCServer::Call& call) {
  auto args = TRY(DecodeAIRecord<AIClassifyArgs>(call.params));
  auto h = TRY(handlerFor(server, args.Token));
  // Exactly 20 candidates still pass. A longer list is refused and not shortened, whereas the text
  // below is cut.
  if (args.Candidates.empty()) return Fail("candidates must not be empty");
  if (args.Candidates.size() > kAIMaxCandidates)
    return Failf("too many candidates: {} > {}", args.Candidates.size(), kAIMaxCandidates);
  auto [text, cut] = CutToRunes(args.Text, kAITextBudget);
  auto category = TRY(underLimit<std::string>(
      server, kAICallLimit, [h, text = text, candidates = args.Candidates](const Context& ctx) {
        return h->Classify(ctx, text, candidates);
      }));
  return EncodeAIRecord(AIClassifyReply{std::move(category), cut});
}

// Each attempt has its own 90 s, so with prefer_local a call can take about 180 s before it fails:
// the second attempt starts only once the local one has failed or run out of time.
Result<std::string> AIOCRImage(ParentRPCServer& server, const ParentRPCServer::Call& call) {
  auto args = TRY(DecodeAIRecord<AIOCRImageArgs>(call.params));
  auto h = TRY(handlerFor(server, args.Token));
  if (args.ImagePath.empty()) return Fail("image_path must not be empty");
  const std::string path = args.ImagePath;
  if (args.PreferLocal) {
    // The local attempt's failure, its time-out included, is dropped without a trace.
    auto local = underLimit<std::string>(server, kAIOCRLimit,
                                         [h, path](const Context& ctx) { return h->OCRImageLocal(ctx, path); });
    // A local success ends the call. The reply holds only the text and does not tell which attempt
    // produced it.
    if (local) return EncodeAIRecord(AIOCRImageReply{std::move(*local)});
  }
  auto text = TRY(underLimit<std::string>(server, kAIOCRLimit,
                                          [h, path](const Context& ctx) { return h->OCRImage(ctx, path); }));
  return EncodeAIRecord(AIOCRImageReply{std::move(text)});
}

Result<std::string> AIEmbed(ParentRPCServer& server, const ParentRPCServer::Call& call) {
  auto args = TRY(DecodeAIRecord<AIEmbedArgs>(call.params));
  auto h = TRY(handlerFor(server, args.Token));
  if (args.Texts.empty()) return Fail("texts must not be empty");
  if (args.Texts.size() > kAIMaxEmbedTexts) return Failf("too many texts: {} > {}", args.Texts.size(), kAIMaxEmbedTexts);
  // One text over the limit fails the whole batch before the handler is called, and the error
  // names its index, counted from 0. Texts are not cut here, unlike the one given to AISummarize.
  for (size_t i = 0; i < args.Texts.size(); ++i) {
    if (text::RuneCount(args.Texts[i]) > kAIMaxEmbedRunes)
      return Failf("texts[{}] exceeds {} runes", i, kAIMaxEmbedRunes);
  }
  auto emb = TRY(underLimit<plugin::AIEmbedding>(
      server, kAICallLimit, [h, texts = std::move(args.Texts)](const Context& ctx) { return h->Embed(ctx, texts); }));
  // This encoder returns a Result itself, so a vector holding NaN or infinity makes the call fail
  // even though the handler succeeded.
  return EncodeAIEmbedReply(AIEmbedReply{std::move(emb.Vectors), emb.Dim});
}

}  // namespace

std::pair<std::string, bool> CutToRunes(std::string_view text, size_t budget) {
  if (text::RuneCount(text) <= budget) return {std::string(text), false};
  std::string out;
  // A UTF-8 character takes at most 4 bytes. This only reserves space: out can still outgrow
  // text.size(), since one invalid byte turns into the three bytes of U+FFFD.
  out.reserve(std::min(text.size(), budget * 4));
  std::string_view rest = text;
  // Stepping by whole characters keeps the cut from landing inside one: "héllo" with a budget of 2
  // gives "hé", 3 bytes long, and true.
  for (size_t n = 0; n < budget && !rest.empty(); ++n) {
    auto [c, len] = text::DecodeRune(rest);
    out += text::EncodeUtf8(c);
    rest.remove_prefix(len);
  }
  return {std::move(out), true};
}

void RegisterAIMethods(ParentRPCServer& server) {
  using Fn = Result<std::string> (*)(ParentRPCServer&, const ParentRPCServer::Call&);
  const std::pair<const char*, Fn> table[] = {
      {"ParentRPC.AISummarize", AISummarize}, {"ParentRPC.AIExtractTags", AIExtractTags},
      {"ParentRPC.AIClassify", AIClassify},   {"ParentRPC.AIOCRImage", AIOCRImage},
      {"ParentRPC.AIEmbed", AIEmbed},
  };
  for (const auto& [name, fn] : table) {
    // fn is copied because table ends with this function. server is held by reference, so it must
    // outlive the registered methods. The Context passed in is ignored, as underLimit makes its
    // own.
    server.RegisterMethod(name, [&server, fn](const Context&, const ParentRPCServer::Call& call) {
      return fn(server, call);
    });
  }
}

}  // namespace pelora::plugin_services
