// The members `plugin.json` and a plugin's registry record share, as member lists (fields.h) that
// serve both records and both directions: the head up to "binary" and the tail from "ui_mode", in
// file order. Included by the sources that code the two records, never by headers.
#pragma once

#include "foundation/model/fields.h"

namespace pelora::plugin {

constexpr auto kPluginHeadFields = [](auto& v, auto& r) {
  v.Field("id", r.ID);
  v.FieldOmitEmpty("internal_id", r.InternalID);
  v.Field("name", r.Name);
  v.Field("version", r.Version);
  v.Field("description", r.Description);
  v.Field("author", r.Author);
  v.Field("category", r.Category);
  v.Field("dependencies", r.Dependencies);
  v.Field("ui_component", r.UIComponent);
  v.Field("binary", r.Binary);
};

constexpr auto kPluginTailFields = [](auto& v, auto& r) {
  v.Field("ui_mode", r.UIMode);
  v.Field("auto_start", r.AutoStart);
  v.Field("default_resident", r.DefaultResident);
  v.RecordOmitEmpty("window", r.Window);
  v.FieldOmitEmpty("icon", r.Icon);
};

}  // namespace pelora::plugin
