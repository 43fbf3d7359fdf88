/*
 * Binds the window's own service: three methods without arguments that share one copy of the
 * parts. Info answers stored fields, while the other two go through optional callbacks and answer
 * null when these are unset.
 */
#include "app/tool/tool_binding.h"
#include "app/tool/tool_services.h"

namespace pelora::app::tool {

BoundService BindToolService(ToolWindowParts parts) {
  auto p = std::make_shared<ToolWindowParts>(std::move(parts));
  return MakeToolService(
      "ToolService",
      {
          {"Info", "",
           [p](const Args&) -> Result<OJson> {
             OJson j = OJson::object();
             j["plugin_id"] = p->plugin_id;
             j["internal_id"] = p->internal_id;
             j["title"] = p->title;
             j["standalone"] = p->standalone;
             return j;
           }},
          {"ConsumePendingOpenItem", "",
           [p](const Args&) -> Result<OJson> {
             // No callback and no waiting item look the same to the page: both answer null.
             if (!p->consume_pending_open_item) return OJson(nullptr);
             auto item = p->consume_pending_open_item();
             if (!item) return OJson(nullptr);
             OJson j = OJson::object();
             // A key the item lacks reads as "", so type and payload are both present in an answer
             // that is not null.
             auto get = [&](const char* k) {
               auto it = item->find(k);
               return it == item->end() ? std::string() : it->second;
             };
             j["type"] = get("type");
             j["payload"] = get("payload");
             return j;
           }},
          {"ReadyToClose", "",
           [p](const Args&) -> Result<OJson> {
             if (p->ready_to_close) p->ready_to_close();
             return OJson(nullptr);
           }},
      });
}

}  // namespace pelora::app::tool
