// The management server of a running tool, spoken to over real loopback HTTP with the program's
// libcurl client, as the plugin host does: the token rule, routes and methods, the tools' searches,
// the note route, handing over an item to open, the "mgmt.port" file, waking an earlier instance,
// and the end of the server.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/http/client.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "tool_runtime/mgmt/mgmt_server.h"
#include "tool_runtime/nav/nav_store.h"
#include "tool_runtime/notes/notes_store.h"
#include "tool_runtime/recording_window.h"
#include "tool_runtime/runtime.h"

namespace pelora::tool_runtime {
namespace {

namespace fs = std::filesystem;
using pelora::testing::Eventually;
using pelora::testing::RecordingToolWindow;
using pelora::testing::TempDir;

// A default Reply has status 0, which is no HTTP status, so a request that failed can't pass for
// an answer in the tests' comparisons.
struct Reply {
  int status = 0;
  std::string body;
  std::string content_type;
};

// One runtime in a temporary folder of its own, with a client to speak to it. Members are
// destroyed in reverse order, so the runtime goes before the exit counter its hook writes to, and
// the folder goes last. The hook holds the address of this object, so a Tool has to stay where it
// was built.
struct Tool {
  TempDir root;
  std::shared_ptr<RecordingToolWindow> window = std::make_shared<RecordingToolWindow>();
  // Atomic because the quit is carried out in the background while the test thread polls the
  // count.
  std::atomic<int> exits{0};
  std::unique_ptr<Runtime> rt = std::make_unique<Runtime>();
  // With redirects off, the status a test sees is the one the server itself sent.
  foundation::HttpClient http{[] {
    foundation::HttpClientOptions o;
    o.timeout = seconds(10);
    o.follow_redirects = false;
    return o;
  }()};

  // The kind serves as both ids and as the folder name under plugins. Passing false for
  // with_window leaves the runtime without a window, for the cases where there is nothing to show
  // or quit.
  explicit Tool(std::string kind, bool with_window = true) {
    rt->PluginID = kind;
    rt->InternalID = kind;
    rt->PluginsDir = (root / "plugins").string();
    rt->PluginDir = (root / "plugins" / kind).string();
    // The exit is counted instead of carried out; a real one would end the test program along with
    // the tool.
    rt->Options.exit_process = [this](int) { ++exits; };
    EXPECT_TRUE(rt->Init());
    if (with_window) rt->SetShellCtx(window);
  }

  // `token` nullopt sends no token header.
  Reply call(const std::string& method, const std::string& path, std::optional<std::string> token,
             const std::string& body = "") {
    foundation::HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(rt->MgmtPort()) + path;
    // A missing header and an empty one are different requests: nullopt adds nothing, while ""
    // sends the header with an empty value.
    if (token) req.headers.push_back({"X-Auth-Token", *token});
    // A POST carries its body and content type even when the body is empty; another method gets
    // them only when the test gives a body.
    if (!body.empty() || method == "POST") {
      req.body = body;
      req.headers.push_back({"Content-Type", "application/json"});
    }
    auto res = http.Fetch(req, 4u << 20);
    EXPECT_TRUE(res) << method << " " << path << ": " << (res ? "" : res.error().Text());
    if (!res) return {};
    return {res->status, res->body, foundation::FindHeader(res->headers, "Content-Type").value_or("")};
  }
  Reply get(const std::string& path) { return call("GET", path, rt->MgmtToken()); }
  Reply post(const std::string& path, const std::string& body) { return call("POST", path, rt->MgmtToken(), body); }
};

// Throws when the body is not JSON or has no "items", which fails the test instead of passing for
// an empty result.
nlohmann::json Items(const Reply& r) {
  auto j = nlohmann::json::parse(r.body);
  return j.at("items");
}

// Nine paths, five wrong tokens and two methods make 90 requests, and each must end in 401 with an
// empty body. The token is checked before the method: a POST to the search route is 405 with the
// right token but 401 here.
TEST(MgmtServer, EveryRouteWantsTheToken) {
  Tool t("nav");
  const std::string token = t.rt->MgmtToken();
  const std::string paths[] = {"/health", "/live", "/ready", "/app/show", "/app/hide", "/app/quit",
                               "/app/search?q=a", "/app/note?id=x", "/app/open-item"};
  // No header, an empty value, one character short, one too many, and the right length with other
  // characters. Comparing only the length, or only the first characters, would let one of the last
  // two through.
  const std::optional<std::string> wrong[] = {std::nullopt, "", token.substr(1), token + "0",
                                              std::string(token.size(), '0')};
  for (const std::string& p : paths) {
    for (const auto& tok : wrong) {
      for (const char* method : {"GET", "POST"}) {
        // The POST body is one the open-item route takes when the token is right, so a refusal
        // there can come from the token alone.
        const Reply r = t.call(method, p, tok, std::string(method) == "POST" ? R"({"type":"t","payload":"p"})" : "");
        EXPECT_EQ(r.status, 401) << method << " " << p << " token=" << tok.value_or("<none>");
        EXPECT_EQ(r.body, "") << p;
      }
    }
  }
  // A path that is no route is not found, token or not.
  EXPECT_EQ(t.call("GET", "/nope", std::nullopt).status, 404);
  // Nothing the refused requests asked for happened.
  EXPECT_TRUE(t.window->Calls().empty());
  EXPECT_EQ(t.exits, 0);
  EXPECT_FALSE(t.rt->ConsumePendingOpenItem());
  t.rt->Close();
}

// Two tools are needed because the answer to a search also depends on the tool: nav has a search
// provider and the clipboard has none.
TEST(MgmtServer, RoutesAndMethods) {
  Tool nav("nav");
  Tool clip("clipboard");
  struct Case {
    Tool* tool;
    std::string method, path;
    int status;
  };
  // The three health routes answer whatever method the table tries, while search, note and
  // open-item answer 405 to a wrong one. Paths match whole, so /health/more is not found, but a
  // query string does not matter. A parameter is judged after decoding: %20%20%09 is two spaces
  // and a tab, hence blank, hence 400.
  const Case cases[] = {
      {&nav, "GET", "/health", 200},
      {&nav, "POST", "/live", 200},
      {&nav, "DELETE", "/ready", 200},
      {&nav, "GET", "/health?x=1", 200},
      {&nav, "GET", "/nope", 404},
      {&nav, "GET", "/health/more", 404},
      {&nav, "GET", "/app", 404},
      {&nav, "POST", "/app/search?q=a", 405},
      {&nav, "GET", "/app/search", 400},
      {&nav, "GET", "/app/search?q=%20%20%09", 400},
      {&nav, "POST", "/app/note?id=x", 405},
      {&nav, "GET", "/app/note?id=%20", 400},
      {&nav, "GET", "/app/note?id=missing", 404},
      {&nav, "GET", "/app/open-item", 405},
      {&nav, "PUT", "/app/open-item", 405},
      {&clip, "GET", "/app/search?q=abc", 404},  // the clipboard has no search provider
      {&clip, "GET", "/app/search?q=%20", 400},  // a blank query is refused before that
  };
  for (const Case& c : cases) {
    const Reply r = c.tool->call(c.method, c.path, c.tool->rt->MgmtToken());
    EXPECT_EQ(r.status, c.status) << c.tool->rt->InternalID << " " << c.method << " " << c.path;
    // The body is empty in every row, the successful ones included: these routes say all they have
    // to say with the status.
    EXPECT_EQ(r.body, "") << c.method << " " << c.path;
  }
  nav.rt->Close();
  clip.rt->Close();
}

// What the window was asked, in order, for a failure's message: a wait that ran out shows whether the
// call came late, twice or never.
std::string CallList(const RecordingToolWindow& w) {
  std::string out;
  // An emitted event is listed under its event name, other calls under their own, so a hide
  // followed by a show reads "[hide show]".
  for (const auto& c : w.Calls()) out += (out.empty() ? "" : " ") + (c.what == "emit" ? c.event : c.what);
  return "[" + out + "]";
}

// Each request is sent only after the effect of the one before has been seen, so the background
// calls can't overtake each other and every count is exact.
TEST(MgmtServer, ShowHideAndQuitAnswerAtOnceAndHappenInTheBackground) {
  Tool t("clipboard");
  const auto start = std::chrono::steady_clock::now();
  // Time since the start of the test, added to failure messages to tell a slow machine from a call
  // that never came.
  auto since = [&] {
    return std::to_string(
               std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()) +
           " ms in";
  };
  EXPECT_EQ(t.get("/app/hide").status, 200) << since();
  ASSERT_TRUE(Eventually([&] { return t.window->Count("hide") == 1; })) << since() << " " << CallList(*t.window);
  EXPECT_EQ(t.get("/app/show").status, 200) << since();
  ASSERT_TRUE(Eventually([&] { return t.window->Count("show") == 1; })) << since() << " " << CallList(*t.window);
  EXPECT_EQ(t.get("/app/quit").status, 200) << since();
  ASSERT_TRUE(Eventually([&] { return t.window->Count("quit") == 1; })) << since() << " " << CallList(*t.window);
  EXPECT_EQ(t.exits, 0);  // the window's loop ends the process, not the runtime
  t.rt->Close();

  // Without a window the quit closes the runtime and ends the process.
  Tool bare("nav", false);
  const fs::path port_file = bare.rt->MgmtPortPath();
  EXPECT_EQ(bare.get("/app/quit").status, 200) << since();
  ASSERT_TRUE(Eventually([&] { return bare.exits == 1; })) << since() << " exits=" << bare.exits;
  // There is no wait here: the file must already be gone when the exit is counted, so the runtime
  // has to close before it calls the exit hook. That is also why this tool needs no Close of its
  // own.
  EXPECT_FALSE(fs::exists(port_file));
}

// Of the 30 sites, the six with i = 0, 5, 10, 15, 20 and 25 are marked dead with status 1. The 24
// live ones are more than the largest limit of 20, so the result sizes below depend on the limit
// and not on a lack of matches.
TEST(MgmtServer, NavSearchSkipsDeadSitesAndScoresOutOfOne) {
  Tool t("nav");
  auto store = t.rt->Nav();
  ASSERT_TRUE(store);
  const int64_t cat = *store->EnsureCategory("开发");
  std::vector<int64_t> dead;
  for (int i = 0; i < 30; ++i) {
    auto id = store->UpsertSite(cat, "Docs " + std::to_string(i), "https://docs" + std::to_string(i) + ".example.com", "",
                                "data:image/png;base64,AA==");
    ASSERT_TRUE(id);
    if (i % 5 == 0) {
      ASSERT_TRUE(store->SetSiteCheck(*id, 1, "timeout"));
      dead.push_back(*id);
    }
  }
  // A title of spaces counts as blank, and the address holds the three characters whose escaping
  // is checked further down.
  ASSERT_TRUE(store->UpsertSite(cat, "   ", "https://untitled.example.com/<docs>&", "", ""));

  struct Case {
    std::string limit;
    size_t want;
  };
  // A missing limit, text, zero, a negative number and a fraction all give the default of 8.
  // "%2012%20" decodes to " 12 " and is trimmed to 12, and 50 is cut to 20.
  for (const Case& c : {Case{"", 8}, Case{"&limit=abc", 8}, Case{"&limit=0", 8}, Case{"&limit=-3", 8},
                        Case{"&limit=2.5", 8}, Case{"&limit=5", 5}, Case{"&limit=%2012%20", 12}, Case{"&limit=50", 20}}) {
    const Reply r = t.get("/app/search?q=docs" + c.limit);
    ASSERT_EQ(r.status, 200) << c.limit;
    EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
    ASSERT_FALSE(r.body.empty());
    EXPECT_EQ(r.body.back(), '\n');
    EXPECT_EQ(Items(r).size(), c.want) << c.limit;
  }

  // The handful the search wants comes in the order of the full site search, dead sites left out.
  for (const std::string q : {"docs", "DOCS 1", "example", "", "zzz"}) {
    // The expected ids are built from the full search by skipping status 1 and stopping at 12. The
    // short search must return the same ids in the same order, for an empty query too.
    std::vector<int64_t> want, got;
    for (const auto& s : store->SearchSites(q)) {
      if (s.Status != 1 && want.size() < 12) want.push_back(s.ID);
    }
    for (const auto& [score, s] : store->SearchSitesTop(q, 12, 1)) got.push_back(s.ID);
    EXPECT_EQ(got, want) << q;
  }

  // The query decodes to " DOCS ", so the search has to trim it and ignore case to find anything.
  // The limit of 50 brings the longest list the route gives, the best chance of catching a dead
  // site.
  const Reply all = t.get("/app/search?q=%20DOCS%20&limit=50");
  for (const auto& item : Items(all)) {
    const std::string url = item.at("payload");
    for (int64_t id : dead) {
      EXPECT_NE(url, store->GetSite(id)->URL);
    }
  }
  // Docs 3 is alive, as 3 is no multiple of 5, so the first hit of the full search, which includes
  // dead sites, is the same site the route returns.
  const nlohmann::json first = Items(t.get("/app/search?q=docs%203&limit=1")).at(0);
  auto site = store->SearchSites("docs 3").front();
  // The whole object is compared, so an extra or a missing field fails as well. The store's score
  // is divided by 100: a score of 80 would travel as 0.8.
  EXPECT_EQ(first, nlohmann::json({{"type", "url"},
                                          {"provider", "nav"},
                                          {"title", site.Title},
                                          {"subtitle", site.URL},
                                          {"icon", "data:image/png;base64,AA=="},
                                          {"action", "open_url"},
                                          {"payload", site.URL},
                                          {"score", nav::NavSiteSearchScore(site, "docs 3") / 100.0}}));

  // A blank title shows the address; the address's <, > and & travel escaped.
  const Reply untitled = t.get("/app/search?q=untitled");
  // The raw text is searched because parsing the JSON would turn the escapes back into plain
  // characters and hide whether they were there.
  EXPECT_NE(untitled.body.find(R"("title":"https://untitled.example.com/\u003cdocs\u003e\u0026")"), std::string::npos)
      << untitled.body;

  const Reply none = t.get("/app/search?q=nothing-like-this");
  EXPECT_EQ(none.status, 200);
  // No match is still a 200 with an empty array, not null or an empty body, so a reader can go
  // through "items" without a special case.
  EXPECT_EQ(none.body, "{\"items\":[]}\n");
  t.rt->Close();
}

// Five notes match the query by their text, so only their state decides. One is outside the
// knowledge base, one trashed and one archived, which leaves two.
TEST(MgmtServer, NotesSearchListsOnlyActiveKnowledgeBaseNotes) {
  Tool t("notes");
  auto store = t.rt->Notes();
  ASSERT_TRUE(store);
  // Every note gets the searched word in its content, whatever its title, so even the untitled one
  // can be found.
  auto make = [&](const std::string& title, bool kb) {
    auto n = store->Create(title, "周报 内容 " + title, "");
    EXPECT_TRUE(n);
    if (kb) {
      EXPECT_TRUE(store->SetKBState(n->id, true, "kb1", "doc-" + title));
    }
    return n->id;
  };
  const std::string in_kb = make("在知识库", true);
  make("不在知识库", false);
  const std::string trashed = make("已删除", true);
  ASSERT_TRUE(store->SetTrashed(trashed, true));
  const std::string archived = make("已归档", true);
  ASSERT_TRUE(store->SetArchived(archived, true));
  const std::string untitled = make("", true);

  const Reply r = t.get("/app/search?q=%E5%91%A8%E6%8A%A5");  // 周报
  ASSERT_EQ(r.status, 200);
  const auto items = Items(r);
  ASSERT_EQ(items.size(), 2u) << r.body;
  // Keyed by note id, since the order of the results is not part of what is checked here.
  std::map<std::string, nlohmann::json> by_id;
  for (const auto& it : items) by_id[it.at("payload")] = it;
  // This has to stop the test on failure: operator[] on a missing id would insert a null value,
  // and the later comparisons would report something misleading.
  ASSERT_TRUE(by_id.count(in_kb) && by_id.count(untitled)) << r.body;
  std::string excerpt;
  // The expected subtitle is the store's own excerpt, so the test does not repeat the rule by
  // which excerpts are cut.
  const auto listed = store->ListMeta("", "", "all");
  ASSERT_TRUE(listed);
  for (const auto& n : *listed) {
    if (n.id == in_kb) excerpt = n.excerpt;
  }
  ASSERT_FALSE(excerpt.empty());
  // Unlike a site, a note has neither an icon nor a score, and its payload is the id that the note
  // route takes.
  EXPECT_EQ(by_id[in_kb], nlohmann::json({{"type", "note"},
                                                 {"provider", "notes"},
                                                 {"title", "在知识库"},
                                                 {"subtitle", excerpt},
                                                 {"action", "open_note"},
                                                 {"payload", in_kb}}));
  EXPECT_EQ(by_id[untitled].at("title"), "未命名笔记");

  EXPECT_EQ(Items(t.get("/app/search?q=%E5%91%A8%E6%8A%A5&limit=1")).size(), 1u);
  EXPECT_EQ(t.get("/app/search?q=zzz").body, "{\"items\":[]}\n");
  t.rt->Close();
}

TEST(MgmtServer, NoteRouteReadsOneNote) {
  Tool t("notes");
  auto n = t.rt->Notes()->Create("标题 <b>", "正文 & 更多", "");
  ASSERT_TRUE(n);
  // The spaces around the id must be trimmed before the lookup.
  const Reply r = t.get("/app/note?id=%20" + n->id + "%20");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
  const auto got = t.rt->Notes()->Get(n->id);
  // Equality of ordered_json also compares the order of the keys, so id, title, content and
  // updated_at must arrive in just this order.
  nlohmann::ordered_json want = {{"id", n->id}, {"title", "标题 <b>"}, {"content", "正文 & 更多"}, {"updated_at", got->updated_at}};
  EXPECT_EQ(nlohmann::ordered_json::parse(r.body), want);
  // Checked on the raw body, as the parsed comparison above can't tell an escaped character from a
  // plain one.
  EXPECT_NE(r.body.find("\\u003cb\\u003e"), std::string::npos);
  EXPECT_NE(r.body.find("\\u0026"), std::string::npos);
  EXPECT_EQ(r.body.back(), '\n');
  // An id of the usual shape with no note behind it and one that looks like a path get the same
  // answer, 404.
  EXPECT_EQ(t.get("/app/note?id=20240101000000-deadbeef").status, 404);
  EXPECT_EQ(t.get("/app/note?id=../../etc").status, 404);
  t.rt->Close();
}

// The item travels two ways: as an event to the window and as a pending item in the runtime, which
// the first ConsumePendingOpenItem takes away.
TEST(MgmtServer, OpenItemShowsTheWindowAndHandsTheItemOverOnce) {
  Tool t("notes");
  const Reply r = t.post("/app/open-item", R"({"type":"note","payload":"20240101000000-abcdef01"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  ASSERT_TRUE(Eventually([&] { return t.window->Count("show") == 1; }));
  // The event carries the item as JSON text with its keys in alphabetical order, so payload comes
  // first although the request had type first. It must have been recorded by the time the show is
  // counted, as nothing waits for it.
  EXPECT_EQ(t.window->Events("app:open-item").at(0).arg, R"({"payload":"20240101000000-abcdef01","type":"note"})");
  auto item = t.rt->ConsumePendingOpenItem();
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, (std::map<std::string, std::string>{{"type", "note"}, {"payload", "20240101000000-abcdef01"}}));
  EXPECT_FALSE(t.rt->ConsumePendingOpenItem());

  // A newer item replaces an older one; the type may be empty; values are kept as sent.
  EXPECT_EQ(t.post("/app/open-item", R"({"type":"url","payload":"a"})").status, 200);
  EXPECT_EQ(t.post("/app/open-item", R"({"payload":" b "})").status, 200);
  // One read after two posts: the item "a" is gone and a missing type has become "". The payload
  // keeps its spaces, so trimming only serves to decide whether it is blank.
  EXPECT_EQ(*t.rt->ConsumePendingOpenItem(), (std::map<std::string, std::string>{{"type", ""}, {"payload", " b "}}));

  // Blank or missing payload, no JSON, JSON that is no object, and a number in place of either
  // string. Each is a 400, and none may leave a pending item behind.
  for (const std::string bad : {R"({"type":"note","payload":"   "})", R"({"type":"note"})", "not json", "[1,2]",
                                R"({"type":"note","payload":5})", R"({"type":1,"payload":"x"})"}) {
    EXPECT_EQ(t.post("/app/open-item", bad).status, 400) << bad;
  }
  EXPECT_FALSE(t.rt->ConsumePendingOpenItem());
  t.rt->Close();
}

// With no window to show, the post still succeeds and the item is kept until the front end asks
// for it.
TEST(MgmtServer, OpenItemBeforeTheWindowWaitsForTheFrontEnd) {
  Tool t("notes", false);
  EXPECT_EQ(t.post("/app/open-item", R"({"type":"note","payload":"x"})").status, 200);
  auto item = t.rt->ConsumePendingOpenItem();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->at("payload"), "x");
  t.rt->Close();
}

TEST(MgmtServer, OpenItemBodyAboveOneMebibyteIsRefused) {
  Tool t("notes");
  // The closing brace is left out so that spaces can be put before it. Both bodies are then valid
  // JSON with the same item, and only their size can make the difference.
  const std::string head = R"({"type":"note","payload":"x")";
  // The 1 taken off leaves room for the brace, which makes the body exactly the limit; the second
  // body omits that and comes out one byte longer.
  std::string exact = head + std::string(mgmt::kMaxOpenItemBody - head.size() - 1, ' ') + "}";
  ASSERT_EQ(exact.size(), mgmt::kMaxOpenItemBody);
  EXPECT_EQ(t.post("/app/open-item", exact).status, 200);
  ASSERT_TRUE(t.rt->ConsumePendingOpenItem());

  std::string over = head + std::string(mgmt::kMaxOpenItemBody - head.size(), ' ') + "}";
  ASSERT_EQ(over.size(), mgmt::kMaxOpenItemBody + 1);
  const Reply r = t.post("/app/open-item", over);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(t.rt->ConsumePendingOpenItem());
  // The server goes on answering.
  EXPECT_EQ(t.get("/health").status, 200);
  t.rt->Close();
}

TEST(MgmtServer, PortFileHoldsThePortAndTokenForTheOwnerOnly) {
  Tool t("clipboard");
  const fs::path file = t.rt->MgmtPortPath();
  const std::string bytes = pelora::testing::ReadFile(file);
  // No spaces, a port without a leading zero, and a token of 32 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(bytes, std::regex(R"(\{"port":[1-9][0-9]*,"token":"[0-9a-f]{32}"\})"))) << bytes;
  EXPECT_EQ(bytes, "{\"port\":" + std::to_string(t.rt->MgmtPort()) + ",\"token\":\"" + t.rt->MgmtToken() + "\"}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The file holds the token, so no one but its owner may read it; the mask drops the file type
  // bits from the mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

  // What the writer produced must read back to the same port and token, while a port given as a
  // string, or a document that is no object, is refused.
  auto ep = mgmt::DecodeMgmtPort(bytes);
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->port, t.rt->MgmtPort());
  EXPECT_EQ(ep->token, t.rt->MgmtToken());
  EXPECT_FALSE(mgmt::DecodeMgmtPort("{\"port\":\"1\"}"));
  EXPECT_FALSE(mgmt::DecodeMgmtPort("[]"));

  // A new start: another token.
  Tool again("clipboard");
  EXPECT_NE(again.rt->MgmtToken(), t.rt->MgmtToken());
  t.rt->Close();
  again.rt->Close();
}

// The whole trimmed text must be a number, so "1e2" gives the default. A number too large for 64
// bits also gives 8, not the cap of 20, while 21 is readable and is cut to 20.
TEST(MgmtServer, SearchLimitRule) {
  EXPECT_EQ(mgmt::AppSearchLimit(""), 8);
  EXPECT_EQ(mgmt::AppSearchLimit("x"), 8);
  EXPECT_EQ(mgmt::AppSearchLimit("0"), 8);
  EXPECT_EQ(mgmt::AppSearchLimit("-1"), 8);
  EXPECT_EQ(mgmt::AppSearchLimit("1e2"), 8);
  EXPECT_EQ(mgmt::AppSearchLimit("99999999999999999999"), 8);
  EXPECT_EQ(mgmt::AppSearchLimit(" 3 "), 3);
  EXPECT_EQ(mgmt::AppSearchLimit("+4"), 4);
  EXPECT_EQ(mgmt::AppSearchLimit("20"), 20);
  EXPECT_EQ(mgmt::AppSearchLimit("21"), 20);
}

// A port that listens but never answers: nothing accepts its connections.
class SilentPort {
 public:
  // Port 0 lets the system choose a free port, which getsockname then reads back. The kernel
  // completes connections to a listening socket by itself, so a client gets through and sends its
  // request, then waits for an answer.
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The runtime named second plays a newly started process and is never initialised, so it writes no
// port file of its own; the test writes the files it finds.
TEST(MgmtServer, ActivateExistingInstanceWakesOnlyALiveOne) {
  TempDir root;
  // Every runtime built here shares one plugins folder and id, and so the same port file, as two
  // starts of one installed tool would.
  auto launched = [&] {
    auto rt = std::make_unique<Runtime>();
    rt->InternalID = rt->PluginID = "nav";
    rt->PluginsDir = (root / "plugins").string();
    rt->PluginDir = (root / "plugins" / "nav").string();
    return rt;
  };
  auto second = launched();
  const fs::path file = second->MgmtPortPath();

  EXPECT_FALSE(second->ActivateExistingInstance());  // no file
  pelora::testing::WriteFile(file, "garbage");
  EXPECT_FALSE(second->ActivateExistingInstance());
  // Well-formed JSON is not enough: port 0 can't be connected to.
  pelora::testing::WriteFile(file, R"({"port":0,"token":"x"})");
  EXPECT_FALSE(second->ActivateExistingInstance());

  // A leftover of a process that is gone: refused at once, or silent until the limit.
  int dead_port = 0;
  {
    // The inner scope closes the socket again, which leaves a port number that was just valid and
    // now has no listener.
    SilentPort gone;
    dead_port = gone.port();
  }
  SilentPort silent;
  for (int port : {dead_port, silent.port()}) {
    // The token has the proper form, so the refusal comes from the connection and not from reading
    // the file.
    ASSERT_TRUE(mgmt::WriteMgmtPortFile(file.string(), port, "0123456789abcdef0123456789abcdef"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(second->ActivateExistingInstance()) << port;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << port;  // the 800 ms limit, not the client's default
  }

  // A live one with a window: it is shown, and the caller is told to end.
  auto first = launched();
  // Init replaces the leftover file with this instance's own port and token, which is how the
  // other runtime finds it.
  ASSERT_TRUE(first->Init());
  auto window = std::make_shared<RecordingToolWindow>();
  first->SetShellCtx(window);
  EXPECT_TRUE(second->ActivateExistingInstance());
  EXPECT_TRUE(Eventually([&] { return window->Count("show") == 1; }));

  // A standalone tool or one outside a plugins folder never asks.
  second->Standalone = true;
  EXPECT_FALSE(second->ActivateExistingInstance());
  // Set back so that the next refusal comes from the empty plugins folder alone. The first
  // instance is still running, so neither refusal is due to a missing one.
  second->Standalone = false;
  second->PluginsDir.clear();
  EXPECT_FALSE(second->ActivateExistingInstance());
  first->Close();
}

// A raw socket is used because the test must hold the connection itself and see how it ends.
TEST(MgmtServer, CloseDropsOpenConnectionsAndTheFile) {
  Tool t("clipboard");
  const int port = t.rt->MgmtPort();
  // A client that keeps its connection open after one answer.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // HTTP/1.1 keeps a connection open unless told otherwise, and this request has no Connection
  // header, so the socket is still in use when the runtime closes.
  const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Auth-Token: " + t.rt->MgmtToken() + "\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  char buf[1024];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  // The first 12 bytes are the protocol version, a space and the status code.
  EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 200");

  t.rt->Close();
  // With a limit of 5 seconds, a connection left open makes recv return -1 and fails the test
  // instead of hanging it; 0 means the other side ended it.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);  // the server ended the connection
  ::close(fd);
  EXPECT_FALSE(fs::exists(t.rt->MgmtPortPath()));
  foundation::HttpRequest after;
  after.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  // Any answer at all, even a 401 for the missing token, would count as a result here, so this
  // holds only if nothing listens on the port any more.
  EXPECT_FALSE(t.http.Fetch(after, 1024));
}

}  // namespace
}  // namespace pelora::tool_runtime
