#include "rest/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "calls.h"

namespace rest {
namespace {

using testing::call;
using ::testing::HasSubstr;

Response echo(Request& request) {
  base::Map route;
  for (const auto& [key, value] : request.route) route.set(key, value);
  base::List query;
  for (const auto& [key, value] : request.query) query.push_back(base::List{key, value});
  return Response::json(base::Map{{"path", request.path}, {"route", route}, {"query", query}});
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    router_.get("/wf/api/workflows/", echo);
    router_.post("/wf/api/workflows/", echo);
    router_.get("/wf/api/workflows/{pk}/", echo);
    router_.del("/wf/api/workflows/{pk}/", echo);
    router_.get("/wf/api/workflows/count/", [](Request&) { return Response::text("never"); });
    router_.get("/wf/api/{kind}/{pk}/steps/", echo);
    router_.get("/open/", echo, Access::open);
    router_.post("/json/", [](Request& request) { return Response::json(request.json()); });
    router_.get("/down/", [](Request&) -> Response { throw base::Unavailable("db lost"); });
    router_.get("/broken/", [](Request&) -> Response { throw base::value_error("oops"); });
    router_.get("/mistaken/", [](Request&) -> Response {
      throw base::invalid_value("'wfLogId' must be a run's id, not \"x\".");
    });
    router_.get("/refuse/", [](Request&) -> Response { throw HttpError(409, "taken"); });
    router_.get("/refuse-body/", [](Request&) -> Response {
      throw HttpError(422, base::Value(base::Map{{"field", "bad"}}));
    });
    router_.get("/empty/", [](Request&) { return Response::empty(); });
    router_.redirect("/old/", "/wf/api/workflows/");
  }

  // Signed when the test says so, and its head tells as much.
  Router router_{
      [](const Request& request) -> std::optional<Identity> {
        if (!request.header("X-Test-Signed")) return std::nullopt;
        return testing::anyone(request);
      },
      [](const Request& request) { return request.header("X-Test-Signed").has_value(); }};
  const io::Headers signed_{{"X-Test-Signed", "1"}};
};

TEST_F(RouterTest, RoutesAreTriedInOrderAndNamePartsAreCaptured) {
  auto answer = call(router_, "GET", "/wf/api/workflows/count/", "", signed_);
  EXPECT_EQ(answer.json["route"]["pk"], base::Value("count"));  // added first, so it wins
  answer = call(router_, "GET", "/wf/api/runs/12/steps/", "", signed_);
  EXPECT_EQ(answer.json["route"], base::Value(base::Map{{"kind", "runs"}, {"pk", "12"}}));
  answer = call(router_, "GET", "/wf/api/workflows/a%2Fb%20c/", "", signed_);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json["route"]["pk"], base::Value("a/b c"));
  EXPECT_EQ(answer.json["path"], base::Value("/wf/api/workflows/a/b c/"));
}

TEST_F(RouterTest, UnknownPathsAndMethodsAreRefused) {
  const struct {
    const char* method;
    const char* target;
    int status;
  } cases[] = {{"GET", "/nowhere/", 404},
               {"GET", "/wf/api/workflows", 404},    // the closing slash counts
               {"GET", "/wf/api/workflows//", 404},  // a name part is never empty
               {"GET", "/wf/api/workflows/1/2/", 404},
               {"PUT", "/wf/api/workflows/", 405},
               {"PATCH", "/wf/api/workflows/1/", 405}};
  for (const auto& c : cases) {
    const auto answer = call(router_, c.method, c.target, "", signed_);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
    EXPECT_FALSE(answer.message().empty()) << c.target;
  }
  EXPECT_EQ(call(router_, "PUT", "/wf/api/workflows/").header("Allow"), "GET, POST");
  EXPECT_EQ(call(router_, "PATCH", "/wf/api/workflows/1/").header("Allow"), "GET, DELETE");
}

TEST_F(RouterTest, AJsonSuffixStandsForTheClosingSlash) {
  const std::pair<const char*, int> cases[] = {{"/wf/api/workflows.json", 200},
                                               {"/wf/api/workflows/12.json", 200},
                                               {"/wf/api/workflows/.json", 404},
                                               {"/wf/api/workflows/12.xml", 404},
                                               {"/open.json?x=1", 200}};
  for (const auto& [target, status] : cases) {
    EXPECT_EQ(call(router_, "GET", target, "", signed_).status, status) << target;
  }
  EXPECT_EQ(call(router_, "GET", "/wf/api/workflows/12.json", "", signed_).json["route"]["pk"],
            base::Value("12"));
  EXPECT_EQ(call(router_, "PUT", "/wf/api/workflows.json", "", signed_).status, 405);
}

TEST_F(RouterTest, SaysWhichMethodAndPathItAnswers) {
  EXPECT_TRUE(router_.answers("GET", "/wf/api/workflows/"));
  EXPECT_TRUE(router_.answers("DELETE", "/wf/api/workflows/7/"));
  EXPECT_TRUE(router_.answers("PUT", "/old/"));  // a redirect takes every method
  EXPECT_FALSE(router_.answers("PUT", "/wf/api/workflows/"));
  EXPECT_FALSE(router_.answers("GET", "/wf/api/workflows"));
  EXPECT_FALSE(router_.answers("GET", "/nowhere/"));
}

TEST_F(RouterTest, SignedRoutesNeedASignatureAndOpenOnesDoNot) {
  const auto refused = call(router_, "GET", "/wf/api/workflows/");
  EXPECT_EQ(refused.status, 401);
  EXPECT_FALSE(refused.message().empty());
  EXPECT_EQ(call(router_, "GET", "/open/").status, 200);
  EXPECT_EQ(call(router_, "GET", "/old/").status, 301);
  EXPECT_EQ(call(router_, "POST", "/old/").header("Location"), "/wf/api/workflows/");
}

TEST_F(RouterTest, TheQueryIsSplitLenientlyAndDecoded) {
  const auto answer =
      call(router_, "GET",
           R"(/open/?timeWindow={"type":"diff"}&a=1&a=2&b&&c=x%26y&d=50%&e=one+two&f%20g=h=i)");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json["query"],
            base::Value(base::List{base::List{"timeWindow", R"({"type":"diff"})"},
                                   base::List{"a", "1"}, base::List{"a", "2"}, base::List{"b", ""},
                                   base::List{"c", "x&y"}, base::List{"d", "50%"},
                                   base::List{"e", "one two"}, base::List{"f g", "h=i"}}));
  EXPECT_EQ(answer.json["path"], base::Value("/open/"));
}

TEST_F(RouterTest, ErrorsBecomeAnswersWithAMessage) {
  const struct {
    const char* target;
    int status;
    const char* message;
  } cases[] = {{"/down/", 503, "unavailable"},
               {"/broken/", 500, "Internal server error"},
               {"/mistaken/", 400, "'wfLogId' must be a run's id, not \"x\"."},
               {"/refuse/", 409, "taken"},
               // Checked once for every route, before the handler reads any of it.
               {"/broken/?status=%ff", 400, "The query parameter 'status' is not UTF-8."},
               {"/broken/?a=1&search=%c0%af", 400, "The query parameter 'search' is not UTF-8."},
               {"/broken/?%ff=1", 400, "query parameter '\xEF\xBF\xBD' is not UTF-8"},
               {"/wf/api/workflows/%ff/", 404, "Not found."}};
  for (const auto& c : cases) {
    const auto answer = call(router_, "GET", c.target, "", signed_);
    EXPECT_EQ(answer.status, c.status) << c.target;
    EXPECT_THAT(answer.message(), HasSubstr(c.message)) << c.target;
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    if (c.status == 500) {
      EXPECT_EQ(answer.message(), "Internal server error.") << c.target;
    }
  }
  EXPECT_EQ(call(router_, "GET", "/refuse-body/", "", signed_).json,
            base::Value(base::Map{{"field", "bad"}}));
  const auto empty = call(router_, "GET", "/empty/", "", signed_);
  EXPECT_EQ(empty.status, 204);
  EXPECT_FALSE(empty.header("Content-Type"));
}

TEST_F(RouterTest, BodiesThatAreNoJsonAre400) {
  const struct {
    std::string body;
    const char* message;
  } cases[] = {{"{", "JSON parse error"},
               {"[1,]", "JSON parse error"},
               {"\"\xff\"", "not UTF-8"},
               {std::string(300, '[') + std::string(300, ']'), "deeper than 200"}};
  for (const auto& c : cases) {
    const auto answer = call(router_, "POST", "/json/", c.body, signed_);
    EXPECT_EQ(answer.status, 400) << c.body.substr(0, 10);
    EXPECT_THAT(answer.message(), HasSubstr(c.message)) << c.body.substr(0, 10);
  }
  EXPECT_EQ(call(router_, "POST", "/json/", R"({"a":[1,"b"]})", signed_).json,
            base::Value(base::Map{{"a", base::List{1, "b"}}}));
  EXPECT_EQ(call(router_, "POST", "/json/", "", signed_).json, base::Value());
}

TEST_F(RouterTest, ABodyOver64MiBIs413) {
  const auto answer =
      call(router_, "POST", "/json/", std::string((std::size_t{64} << 20) + 1, ' '), signed_);
  EXPECT_EQ(answer.status, 413);
  EXPECT_THAT(answer.message(), HasSubstr("64 MiB"));
  EXPECT_EQ(
      call(router_, "POST", "/json/", std::string(std::size_t{64} << 20, ' '), signed_).status,
      200);
}

TEST_F(RouterTest, HeadIsAnsweredAsGet) {
  for (const char* target : {"/wf/api/workflows/", "/wf/api/workflows/7/", "/wf/api/workflows.json",
                             "/open/", "/old/", "/empty/", "/down/", "/nowhere/"}) {
    const auto get = router_.handle({.method = "GET", .target = target, .headers = signed_});
    const auto head = router_.handle({.method = "HEAD", .target = target, .headers = signed_});
    EXPECT_EQ(head.status, get.status) << target;
    EXPECT_EQ(head.headers, get.headers) << target;
    EXPECT_EQ(head.body, get.body) << target;  // the server leaves it out
  }
  EXPECT_EQ(call(router_, "HEAD", "/wf/api/workflows/").status, 401);
  const auto refused = call(router_, "HEAD", "/json/", "", signed_);
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.header("Allow"), "POST");
}

TEST_F(RouterTest, TheHeadAloneRefusesWhatNoBodyCouldChange) {
  const struct {
    const char* method;
    const char* target;
    bool signs;
    int refusal;  // 0: none
    bool wants_body;
  } cases[] = {
      {"POST", "/nowhere/", true, 404, true},
      {"PUT", "/wf/api/workflows/", true, 405, true},
      {"POST", "/wf/api/workflows/", false, 401, true},
      {"POST", "/wf/api/workflows/", true, 0, true},
      {"DELETE", "/wf/api/workflows/3.json", true, 0, true},
      // Routes open to all read no body.
      {"POST", "/old/", false, 0, false},
      {"GET", "/open/", false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const io::HttpRequest head{
        .method = c.method, .target = c.target, .headers = c.signs ? signed_ : io::Headers{}};
    const io::HeadVerdict verdict = router_.check_head(head);
    EXPECT_EQ(verdict.refusal ? verdict.refusal->status : 0, c.refusal);
    EXPECT_EQ(verdict.wants_body, c.wants_body);
    if (verdict.refusal) {
      EXPECT_FALSE(testing::read(*verdict.refusal).message().empty());
      // As the whole request is answered.
      const io::HttpResponse whole = router_.handle(head);
      EXPECT_EQ(verdict.refusal->status, whole.status);
      EXPECT_EQ(verdict.refusal->headers, whole.headers);
      EXPECT_EQ(verdict.refusal->body, whole.body);
    }
  }
}

TEST_F(RouterTest, AnAuthenticatorThatThrowsIsA500) {
  Router router([](const Request&) -> std::optional<Identity> { throw std::runtime_error("x"); });
  router.get("/", echo);
  EXPECT_EQ(call(router, "GET", "/").status, 500);
}

}  // namespace
}  // namespace rest
