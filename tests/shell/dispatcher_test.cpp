/*
 * Checks how BindingDispatcher turns a service name, a method name and a JSON argument text into a
 * call on a bound function. MakeDispatcher builds a fresh dispatcher from stubs that echo their
 * name and arguments, so a result shows both which method ran and what it received. The tests then
 * compare exact results, refusal texts and the JSON description.
 */
#include "shell/dispatcher.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/error.h"

namespace pelora::shell {
namespace {

// The echo is not escaped: Search called with [1,"x"] returns text that is not valid JSON, so the
// routing test passes only if results go through unparsed.
app::BoundService Service(std::string name, std::vector<std::string> methods) {
  app::BoundService s;
  s.Name = std::move(name);
  for (auto& m : methods) {
    // `m` is captured by value because the lambda outlives `methods`, which ends with this call.
    s.Methods[m] = [m](std::string_view args) -> Result<std::string> { return "\"" + m + ":" + std::string(args) + "\""; };
  }
  return s;
}

// AService is bound last and lists Z before A, so binding order and sorted order give different
// descriptions.
BindingDispatcher MakeDispatcher() {
  auto search = Service("SearchService", {"Search", "GetHistory", "Clear"});
  search.Methods["Fail"] = [](std::string_view) -> Result<std::string> {
    // A user-facing text with characters JSON would escape must reach the page unchanged.
    return Fail("索引尚未建立 <\"quoted\"> & more");
  };
  search.Methods["Throw"] = [](std::string_view) -> Result<std::string> { throw std::runtime_error("boom"); };
  return BindingDispatcher({Service("IndexService", {"GetStatus", "Start"}), std::move(search),
                            Service("AService", {"Z", "A"})});
}

TEST(BindingDispatcherTest, RoutesCallsAndNormalisesEmptyArguments) {
  auto d = MakeDispatcher();
  struct Case {
    std::string args, want;
  } cases[] = {
      {"[1,\"x\"]", "\"Search:[1,\"x\"]\""},
      {"", "\"Search:[]\""},
      {"  \n", "\"Search:[]\""},
      {"[]", "\"Search:[]\""},
  };
  for (const auto& c : cases) {
    auto r = d.Call("SearchService", "Search", c.args);
    ASSERT_TRUE(r.has_value()) << c.args << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.args;
  }
}

TEST(BindingDispatcherTest, RefusesUnknownNamesAndBadArguments) {
  auto d = MakeDispatcher();
  // Names match by exact case, and arguments that are valid JSON are still refused unless they are
  // an array.
  struct Case {
    std::string service, method, args, want;
  } cases[] = {
      {"NoSuchService", "Search", "[]", "unknown service: NoSuchService"},
      {"searchservice", "Search", "[]", "unknown service: searchservice"},
      {"SearchService", "NoSuchMethod", "[]", "unknown method: SearchService.NoSuchMethod"},
      {"SearchService", "search", "[]", "unknown method: SearchService.search"},
      {"SearchService", "Search", "{\"a\":1}", "invalid arguments: not a JSON array"},
      {"SearchService", "Search", "\"text\"", "invalid arguments: not a JSON array"},
  };
  for (const auto& c : cases) {
    auto r = d.Call(c.service, c.method, c.args);
    ASSERT_FALSE(r.has_value()) << c.service << "." << c.method;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // Text cut off in mid-array is no JSON at all; only the prefix is compared, leaving the rest of
  // the message open.
  auto broken = d.Call("SearchService", "Search", "[1,");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Text().starts_with("invalid arguments: ")) << broken.error().Text();
}

TEST(BindingDispatcherTest, MethodErrorsPassUnchanged) {
  auto d = MakeDispatcher();
  auto r = d.Call("SearchService", "Fail", "[]");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "索引尚未建立 <\"quoted\"> & more");

  // An exception becomes an error result prefixed with service and method, so "boom" gains
  // "SearchService.Throw: ", while the returned error above gets no prefix.
  auto thrown = d.Call("SearchService", "Throw", "[]");
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().Text(), "SearchService.Throw: boom");
}

TEST(BindingDispatcherTest, DescribesServicesInBindingOrderWithSortedMethods) {
  EXPECT_EQ(MakeDispatcher().DescribeJSON(),
            "{\"IndexService\":[\"GetStatus\",\"Start\"],"
            "\"SearchService\":[\"Clear\",\"Fail\",\"GetHistory\",\"Search\",\"Throw\"],"
            "\"AService\":[\"A\",\"Z\"]}");
  // With no services the description is still a valid, empty JSON object.
  EXPECT_EQ(BindingDispatcher({}).DescribeJSON(), "{}");
}

}  // namespace
}  // namespace pelora::shell
