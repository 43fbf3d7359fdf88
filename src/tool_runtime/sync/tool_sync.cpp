/*
 * Chooses the sources for a tool kind from the setup, builds the client and driver over them, and
 * ties the store's change hook to the driver. Make does the wiring, Start adds the hooks and the
 * loop, and Stop takes both away again. The setup is kept as a member because its shared pointers
 * keep alive the store that the sources hold by reference.
 */
#include "tool_runtime/sync/tool_sync.h"

#include "tool_runtime/history_store.h"
#include "tool_runtime/nav/nav_settings.h"
#include "tool_runtime/nav/nav_snapshot.h"
#include "tool_runtime/nav/nav_store.h"
#include "tool_runtime/notes/notes_store.h"
#include "tool_runtime/sync/sync_source.h"

namespace pelora::tool_runtime::sync {

std::unique_ptr<ToolSync> ToolSync::Make(ToolSyncSetup setup) {
  std::unique_ptr<ToolSync> s(new ToolSync());
  s->client_ = std::make_unique<RPCPluginDataClient>(setup.client);
  if (setup.kind == "clipboard" && setup.history) {
    s->sources_.push_back(std::make_unique<HistorySyncSource>(*setup.history));
  } else if (setup.kind == "notes" && setup.notes) {
    s->sources_.push_back(std::make_unique<NotesSyncSource>(*setup.notes));
  } else if (setup.kind == "nav" && setup.nav) {
    if (nav::LoadNavSettings(setup.plugin_dir).SyncEnabled == false) return nullptr;
    s->pusher_ = std::make_unique<nav::RPCNavSitesPusher>(setup.client);
    s->snapshot_ = std::make_unique<nav::NavSnapshot>(*setup.nav, *s->pusher_, setup.logger);
    // Categories first, so that a pulled site finds the category it names.
    s->sources_.push_back(std::make_unique<NavSyncSource>(*setup.nav, "link_category", s->snapshot_.get()));
    s->sources_.push_back(std::make_unique<NavSyncSource>(*setup.nav, "link", s->snapshot_.get()));
  } else {
    return nullptr;
  }
  SyncDriverOptions o;
  o.plugin_id = setup.plugin_id;
  o.interval = setup.interval;
  o.clock = setup.clock;
  o.logger = setup.logger;
  std::vector<SyncSource*> raw;
  for (auto& src : s->sources_) raw.push_back(src.get());
  s->driver_ = std::make_unique<SyncDriver>(*s->client_, std::move(raw), std::move(o));
  // Moved last, since the lines above still read setup; the store object itself stays where it is,
  // so the sources' references remain valid.
  s->setup_ = std::move(setup);
  return s;
}

std::unique_ptr<ToolSync> ToolSync::Start(ToolSyncSetup setup) {
  auto s = Make(std::move(setup));
  if (!s) return nullptr;
  SyncDriver* d = s->driver_.get();
  // Hooks run under the store's lock: Notify only marks the loop due.
  if (s->setup_.kind == "clipboard") s->setup_.history->SetChangeHook([d] { d->Notify(); });
  if (s->setup_.kind == "notes") s->setup_.notes->SetChangeHook([d] { d->Notify(); });
  if (s->setup_.kind == "nav") s->setup_.nav->SetChangeHook([d] { d->Notify(); });
  d->Start();
  return s;
}

// driver_ is the last member and so is destroyed first, before the sources and the client it
// refers to.
ToolSync::~ToolSync() { Stop(); }

Status ToolSync::RunOnce() { return driver_->RunOnce(); }

SyncStats ToolSync::Stats() const { return driver_->Stats(); }

void ToolSync::Stop() {
  // Make can give up after creating the object, and the destructor then arrives here without a
  // driver.
  if (!driver_) return;
  // Unhooked before the driver stops, so that later store changes no longer call Notify on a
  // driver about to be destroyed.
  if (setup_.kind == "clipboard" && setup_.history) setup_.history->SetChangeHook(nullptr);
  if (setup_.kind == "notes" && setup_.notes) setup_.notes->SetChangeHook(nullptr);
  if (setup_.kind == "nav" && setup_.nav) setup_.nav->SetChangeHook(nullptr);
  driver_->Stop();
}

}  // namespace pelora::tool_runtime::sync
