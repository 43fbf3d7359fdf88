// The market's health and the comparison of its API version with the one this program requires.
#include "foundation/log/logger.h"
#include "market/marketplace_client.h"
#include "market/marketplace_internal.h"

namespace pelora::market {

// TRY returns a transport or envelope error at once, so the decode below runs only on data the
// envelope helper handed back.
Result<MarketplaceHealth> MarketplaceClient::CheckHealth() const {
  foundation::HttpRequest req;
  req.url = url("/api/health");
  auto data = TRY(detail::getEnvelopeData(health_http_, req, options_.envelope_limit,
                                          {"商城健康检查请求失败", "商城健康检查失败", "解析健康检查响应失败",
                                           "商城健康检查失败", "解析健康数据失败"}));
  return detail::decodeData<MarketplaceHealth>(data, "解析健康数据失败");
}

// A failed health check is not returned as an error: it ends up as text in Message, and Reachable
// is set to true only once the check has succeeded.
MarketplaceHealthStatus MarketplaceClient::NegotiateVersion() const {
  MarketplaceHealthStatus out;
  // Filled in before the check, so the early return for an unreachable service reports it too.
  out.ClientAPIVersion = std::string(kClientAPIVersion);
  auto health = CheckHealth();
  if (!health) {
    if (logger_) logger_->Warnf("[Marketplace] Health check failed: {}", health.error().Text());
    out.Message = fmt::format("商城服务不可达: {}", health.error().Text());
    return out;
  }
  out.Reachable = true;
  out.Service = health->Service;
  out.ServerVersion = health->Version;
  out.APIVersion = health->APIVersion;
  // Only a lower bound: a comparison result of 0 or above passes, so a server with a newer API
  // version still counts as compatible.
  out.Compatible = compareAPIVersion(health->APIVersion, kClientAPIVersion) >= 0;
  out.Message = out.Compatible ? std::string("商城服务正常")
                               : fmt::format("商城 API 版本过旧（{}），桌面端要求 ≥ {}，部分功能可能不可用",
                                             health->APIVersion, kClientAPIVersion);
  if (logger_) {
    logger_->Infof("[Marketplace] Version negotiation: server={} api={} compatible={}", out.ServerVersion,
                   out.APIVersion, out.Compatible);
  }
  return out;
}

}  // namespace pelora::market
