// The AI model settings operations of AppConfigManager.
#include <algorithm>
#include <mutex>

#include "foundation/config/app_config_manager.h"
#include "foundation/config/model_settings.h"
#include "foundation/log/logger.h"
#include "runtime/text.h"

namespace pelora::foundation {
namespace {

constexpr std::string_view kErrKeyRequired = "新增模型配置必须提供 API Key";
constexpr std::string_view kErrLLMNotFound = "大模型配置不存在";

std::string Trim(std::string_view s) { return std::string(text::TrimSpace(s)); }

// Picks the entry that counts as the default: the one whose ID equals DefaultLLMID, else the first
// in the list. An id left pointing at nothing therefore still gives a usable entry, and null comes
// back only for an empty list. The pointer leads into doc.LLMs, so it may be used only while the
// caller holds the lock.
const LLMSettings* FindDefault(const AppConfig& doc) {
  if (doc.LLMs.empty()) return nullptr;
  for (const LLMSettings& m : doc.LLMs) {
    if (m.ID == doc.DefaultLLMID) return &m;
  }
  return &doc.LLMs.front();
}

}  // namespace

// Takes the record by value and decrypts the key in that copy, so the document itself goes on
// holding the protected form that is written to disk. It serves each settings type here that has
// an APIKey field.
template <class T>
T AppConfigManager::withPlainKey(T copy) const {
  copy.APIKey = decrypt(copy.APIKey);
  return copy;
}

void AppConfigManager::ensureLegacyLLMMigratedLocked(AppConfig& doc) {
  if (!doc.LLM) return;
  LLMSettings moved = *doc.LLM;
  moved.ID = newLLMID();
  if (text::TrimSpace(moved.Name).empty()) moved.Name = "默认大模型";
  doc.LLMs.push_back(moved);
  // A default chosen earlier wins; the moved entry becomes the default only when none was set.
  if (doc.DefaultLLMID.empty()) doc.DefaultLLMID = moved.ID;
  doc.LLM.reset();
}

// Returns the entries in stored order with readable keys. Like the other getters, it takes a null
// doc_ to mean that nothing is configured and does not load anything.
std::vector<LLMSettings> AppConfigManager::GetLLMConfigs() const {
  ReaderLock lk(mu_);
  std::vector<LLMSettings> out;
  if (!doc_) return out;
  out.reserve(doc_->LLMs.size());
  for (const LLMSettings& m : doc_->LLMs) out.push_back(withPlainKey(m));
  return out;
}

std::optional<LLMSettings> AppConfigManager::GetLLMConfig(std::string_view id) const {
  ReaderLock lk(mu_);
  // Trimming serves only to reject a blank id. The comparison below uses the id as given, so " a "
  // does not find the entry "a".
  if (!doc_ || text::TrimSpace(id).empty()) return std::nullopt;
  for (const LLMSettings& m : doc_->LLMs) {
    if (m.ID == id) return withPlainKey(m);
  }
  return std::nullopt;
}

std::optional<LLMSettings> AppConfigManager::GetDefaultLLMConfig() const {
  ReaderLock lk(mu_);
  if (!doc_) return std::nullopt;
  const LLMSettings* m = FindDefault(*doc_);
  if (!m) return std::nullopt;
  return withPlainKey(*m);
}

// Returns the id of the entry in effect, not the raw DefaultLLMID. With DefaultLLMID "x" and
// entries a and b, the answer is "a", the same entry that GetDefaultLLMConfig returns.
std::string AppConfigManager::GetDefaultLLMID() const {
  ReaderLock lk(mu_);
  if (!doc_) return "";
  const LLMSettings* m = FindDefault(*doc_);
  return m ? m->ID : "";
}

bool AppConfigManager::GetAutoFailoverLLM() const {
  ReaderLock lk(mu_);
  return doc_ && doc_->AutoFailoverLLM;
}

Status AppConfigManager::SetAutoFailoverLLM(bool on) {
  WriterLock lk(mu_);
  // A setter needs a document to write to, so it calls this where the getters would just return an
  // empty answer.
  AppConfig& doc = ensureLoadedLocked();
  doc.AutoFailoverLLM = on;
  return saveFileUnsafe(doc);
}

// Updates the entry with this id, or creates one when the id is empty or matches no entry. A
// created entry gets a fresh id, not the one passed in, so callers must take the ID from the
// result.
Result<LLMSettings> AppConfigManager::SaveLLMConfig(std::string_view id, std::string_view name,
                                                    std::string_view provider, std::string_view api_key,
                                                    std::string_view base_url, std::string_view model,
                                                    const LLMAdvancedParams& advanced) {
  WriterLock lk(mu_);
  ensureLoadedLocked();
  // Checks come first, and the work is done on a copy, so that a refused save leaves the document
  // exactly as it was.
  std::string key = TRY(protectKey(api_key));
  AppConfig next = *doc_;
  // Done before the lookup, so that a record of the older layout can be found by the loop and
  // counts when the default is chosen. As it happens on the copy, a refused save drops the
  // migration too.
  ensureLegacyLLMMigratedLocked(next);

  std::string prov = Trim(provider), base = Trim(base_url), mdl = Trim(model);
  std::string ts = now();
  LLMAdvancedParams adv = normalizeLLMAdvanced(advanced);

  if (!id.empty()) {
    for (LLMSettings& m : next.LLMs) {
      if (m.ID != id) continue;
      m.Name = Trim(name);
      m.Provider = prov;
      m.BaseURL = base;
      m.Model = mdl;
      m.UpdatedAt = ts;
      // An empty key means "leave it alone": callers can change the name or model without sending
      // the key again.
      if (!key.empty()) m.APIKey = key;
      // Must follow the assignments above, because a blank name is built from Provider and Model.
      applyLLMAdvanced(m, adv);
      // Copied out now, since m refers into next.LLMs and next is moved away on the following
      // line.
      LLMSettings saved = m;
      *doc_ = std::move(next);
      TRY(saveFileUnsafe(*doc_));
      return withPlainKey(saved);
    }
  }

  // Reached only when no entry was updated. A new entry has no earlier key to fall back on, so an
  // empty one is refused, before doc_ is touched.
  if (key.empty()) return Fail(std::string(kErrKeyRequired));
  LLMSettings m;
  m.Name = Trim(name);
  m.Provider = prov;
  m.APIKey = key;
  m.BaseURL = base;
  m.Model = mdl;
  m.UpdatedAt = ts;
  applyLLMAdvanced(m, adv);  // gives the fresh id and the display name
  next.LLMs.push_back(m);
  // The only entry is made the default even if DefaultLLMID still names something else. Later
  // additions leave an existing choice as it is.
  if (next.DefaultLLMID.empty() || next.LLMs.size() == 1) next.DefaultLLMID = m.ID;
  *doc_ = std::move(next);
  TRY(saveFileUnsafe(*doc_));
  return withPlainKey(m);
}

// Deleting is idempotent: an empty id, an unknown id or a missing document gives Ok without
// writing the file.
Status AppConfigManager::DeleteLLMConfig(std::string_view id) {
  WriterLock lk(mu_);
  if (id.empty() || !doc_) return Ok();
  auto& list = doc_->LLMs;
  auto it = std::find_if(list.begin(), list.end(), [&](const LLMSettings& m) { return m.ID == id; });
  if (it == list.end()) return Ok();
  list.erase(it);
  // Keeps the default on an existing entry. With a, b, c and default a, deleting a makes b the
  // default; deleting the last entry clears it.
  if (doc_->DefaultLLMID == id) doc_->DefaultLLMID = list.empty() ? "" : list.front().ID;
  return saveFileUnsafe(*doc_);
}

// An empty id changes nothing and gives Ok, but an unknown one is an error, unlike in
// DeleteLLMConfig, so DefaultLLMID is never set here to an id that is not in the list.
Status AppConfigManager::SetDefaultLLMConfig(std::string_view id) {
  WriterLock lk(mu_);
  if (id.empty() || !doc_) return Ok();
  for (const LLMSettings& m : doc_->LLMs) {
    if (m.ID == id) {
      doc_->DefaultLLMID = std::string(id);
      return saveFileUnsafe(*doc_);
    }
  }
  return Fail(std::string(kErrLLMNotFound));
}

std::optional<OCRModelSettings> AppConfigManager::GetOCRModel() const {
  ReaderLock lk(mu_);
  if (!doc_ || !doc_->OCRModel) return std::nullopt;
  return withPlainKey(*doc_->OCRModel);
}

// There is one OCR record, not a list, so saving creates or overwrites it. The checks that can
// refuse the save run before doc.OCRModel is assigned.
Result<OCRModelSettings> AppConfigManager::SaveOCRModel(std::string_view provider, std::string_view api_key,
                                                        std::string_view base_url, std::string_view model) {
  WriterLock lk(mu_);
  AppConfig& doc = ensureLoadedLocked();
  std::string prov = Trim(provider), base = Trim(base_url), mdl = Trim(model);
  std::string ts = now();
  std::string key = TRY(protectKey(api_key));
  if (!doc.OCRModel && key.empty()) return Fail(std::string(kErrKeyRequired));
  // Starts from the stored record, so that its key survives when no new one is given.
  OCRModelSettings rec = doc.OCRModel.value_or(OCRModelSettings{});
  // A known provider fills in a blank base URL and model from its table row, the first listed
  // model being the default. The "custom" row has neither, so blanks stay blank there, as they do
  // for an unknown provider.
  if (const OCRProviderInfo* row = FindOCRProvider(prov)) {
    if (base.empty()) base = row->BaseURL;
    if (mdl.empty() && !row->Models.empty()) mdl = row->Models.front();
  }
  rec.Provider = prov;
  rec.BaseURL = base;
  rec.Model = mdl;
  rec.UpdatedAt = ts;
  if (!key.empty()) rec.APIKey = key;
  doc.OCRModel = rec;
  TRY(saveFileUnsafe(doc));
  return withPlainKey(rec);
}

std::optional<RerankModelSettings> AppConfigManager::GetRerankModel() const {
  ReaderLock lk(mu_);
  if (!doc_ || !doc_->RerankModel) return std::nullopt;
  return withPlainKey(*doc_->RerankModel);
}

Result<RerankModelSettings> AppConfigManager::SaveRerankModel(bool enabled, std::string_view provider,
                                                              std::string_view api_key, std::string_view base_url,
                                                              std::string_view model, int64_t top_n) {
  WriterLock lk(mu_);
  AppConfig& doc = ensureLoadedLocked();
  std::string prov = Trim(provider), base = Trim(base_url), mdl = Trim(model);
  std::string ts = now();
  std::string key = TRY(protectKey(api_key));
  // A first record may be stored without a key as long as it is disabled; enabling it in that
  // first save needs one. Once a record exists, an empty key is accepted and the stored one stays.
  if (!doc.RerankModel && enabled && key.empty()) return Fail(std::string(kErrKeyRequired));
  RerankModelSettings rec = doc.RerankModel.value_or(RerankModelSettings{});
  if (const RerankProviderInfo* row = FindRerankProvider(prov)) {
    if (base.empty()) base = row->BaseURL;
    if (mdl.empty() && !row->Models.empty()) mdl = row->Models.front();
  }
  rec.Enabled = enabled;
  rec.Provider = prov;
  rec.BaseURL = base;
  rec.Model = mdl;
  // Keeps the count within 0 to 20: -3 is stored as 0 and 25 as 20.
  rec.TopN = std::clamp<int64_t>(top_n, 0, 20);
  rec.UpdatedAt = ts;
  if (!key.empty()) rec.APIKey = key;
  doc.RerankModel = rec;
  TRY(saveFileUnsafe(doc));
  return withPlainKey(rec);
}

std::optional<EmbeddingModelSettings> AppConfigManager::GetTextEmbeddingModel() const {
  ReaderLock lk(mu_);
  if (!doc_ || !doc_->TextEmbeddingModel) return std::nullopt;
  return withPlainKey(*doc_->TextEmbeddingModel);
}

std::optional<EmbeddingModelSettings> AppConfigManager::GetVLEmbeddingModel() const {
  ReaderLock lk(mu_);
  if (!doc_ || !doc_->VLEmbeddingModel) return std::nullopt;
  return withPlainKey(*doc_->VLEmbeddingModel);
}

Result<EmbeddingModelSettings> AppConfigManager::SaveTextEmbeddingModel(std::string_view provider,
                                                                        std::string_view api_key,
                                                                        std::string_view base_url,
                                                                        std::string_view model) {
  return saveEmbeddingModel(false, provider, api_key, base_url, model);
}

Result<EmbeddingModelSettings> AppConfigManager::SaveVLEmbeddingModel(std::string_view provider,
                                                                      std::string_view api_key,
                                                                      std::string_view base_url,
                                                                      std::string_view model) {
  return saveEmbeddingModel(true, provider, api_key, base_url, model);
}

// Does the work of both public embedding saves. The flag chooses the record to write and the model
// list that supplies the default; all other steps are the same. It takes the lock itself, so
// callers must not hold it.
Result<EmbeddingModelSettings> AppConfigManager::saveEmbeddingModel(bool vision, std::string_view provider,
                                                                    std::string_view api_key,
                                                                    std::string_view base_url,
                                                                    std::string_view model) {
  WriterLock lk(mu_);
  AppConfig& doc = ensureLoadedLocked();
  // A reference, not a copy: the later assignment to slot writes straight into the document that
  // is then saved.
  std::optional<EmbeddingModelSettings>& slot = vision ? doc.VLEmbeddingModel : doc.TextEmbeddingModel;
  std::string prov = Trim(provider), base = Trim(base_url), mdl = Trim(model);
  std::string ts = now();
  std::string key = TRY(protectKey(api_key));
  if (!slot && key.empty()) return Fail(std::string(kErrKeyRequired));
  EmbeddingModelSettings rec = slot.value_or(EmbeddingModelSettings{});
  if (const EmbeddingProviderInfo* row = FindEmbeddingProvider(prov)) {
    if (base.empty()) base = row->BaseURL;
    // Text and vision models are listed separately in a provider row, so a blank model is filled
    // with one of the right kind.
    const auto& models = vision ? row->VLModels : row->Models;
    if (mdl.empty() && !models.empty()) mdl = models.front();
  }
  rec.Provider = prov;
  rec.BaseURL = base;
  rec.Model = mdl;
  rec.UpdatedAt = ts;
  if (!key.empty()) rec.APIKey = key;
  slot = rec;
  TRY(saveFileUnsafe(doc));
  return withPlainKey(rec);
}

}  // namespace pelora::foundation
