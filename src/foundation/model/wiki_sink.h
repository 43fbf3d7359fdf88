// The records of saving an answer into a knowledge base. Their JSON keys are camel case ("kbId").
//
// Plain values: copy freely; no operation here is tied to a thread.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "runtime/error.h"

namespace pelora::foundation {

struct WikiSinkRequest {
  std::string Title;
  std::string Content;
  std::string KBID;
  std::string Mode;
  std::string DocID;

  bool operator==(const WikiSinkRequest&) const = default;
};

struct WikiSinkDuplicate {
  std::string KBID;
  std::string DocID;
  std::string Title;
  double Score = 0;

  bool operator==(const WikiSinkDuplicate&) const = default;
};

struct WikiSinkResult {
  std::string Status;
  std::string KBID;
  std::string KBName;
  std::string DocID;
  std::string Title;
  double Score = 0;
  std::optional<WikiSinkDuplicate> Existing;  // omitted when absent

  bool operator==(const WikiSinkResult&) const = default;
};

// JSON forms as in search.h.
nlohmann::ordered_json ToJson(const WikiSinkRequest& r);
pelora::Status FromJson(const nlohmann::json& j, WikiSinkRequest* out);
nlohmann::ordered_json ToJson(const WikiSinkDuplicate& r);
pelora::Status FromJson(const nlohmann::json& j, WikiSinkDuplicate* out);
nlohmann::ordered_json ToJson(const WikiSinkResult& r);
pelora::Status FromJson(const nlohmann::json& j, WikiSinkResult* out);

}  // namespace pelora::foundation
