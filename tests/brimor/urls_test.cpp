#include "brimor/urls.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/settings.h"
#include "base/text.h"
#include "brimor/process.h"
#include "gantrel/signing.h"
#include "io/postgres.h"
#include "rest/authentication.h"
#include "rest/calls.h"
#include "support/servers.h"
#include "voskel/message.h"
#include "workflow/models/step.h"
#include "workflow/models/workflow.h"

namespace brimor {
namespace {

namespace fs = std::filesystem;
using rest::testing::Answer;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSubsetOf;
using ::testing::IsSupersetOf;
using ::testing::Not;

// The URL table as `web` serves it, over this process's own servers.
class UrlTable : public ::testing::Test {
 protected:
  explicit UrlTable(bool debug = false, const fs::path& docs = {})
      : settings_(settings_of(folder_, debug, docs)) {
    db_.execute_script("TRUNCATE workflow_workflow, workflow_step CASCADE");
    voskel::declare_queues(settings_);
    add_routes(router_, process_.services());
  }
  ~UrlTable() override { fs::remove_all(folder_); }

  // The docs folder with a file, a folder and a link that leads out of it, beside a secret; or the
  // folder `docs`.
  static base::Settings settings_of(const fs::path& folder, bool debug, const fs::path& docs) {
    fs::remove_all(folder);
    fs::create_directories(folder / "docs" / "guide");
    write(folder / "docs" / "index.html", "<h1>Brimor</h1>");
    write(folder / "docs" / "guide" / "steps.md", "# Steps");
    write(folder / "secret", "not for you");
    fs::create_symlink(folder / "secret", folder / "docs" / "link");
    write(folder / "mail", "SMTP_HOST = 'localhost'\n");
    write(folder / "output.json", "{}");
    base::Settings settings = test::settings();
    settings.debug = debug;
    settings.docs_root = docs.empty() ? folder / "docs" : docs;
    settings.mail_settings_file = folder / "mail";
    settings.output_format_file = folder / "output.json";
    return settings;
  }

  static void write(const fs::path& file, const std::string& content) {
    std::ofstream(file, std::ios::binary) << content;
  }

  Answer call(std::string method, std::string target, std::string body = {}, bool signing = true) {
    io::HttpRequest request{
        .method = std::move(method), .target = std::move(target), .body = std::move(body)};
    request.headers.emplace_back("Host", "brimor.test");
    if (signing) {
      gantrel::sign(request, base::Map{{"auth_method", "QK HMAC"}, {"user", "u-1"}},
                    gantrel::Keys::of(settings_));
    }
    const io::HttpResponse response = router_.handle(std::move(request));
    body_ = response.body;
    return {.status = response.status, .headers = response.headers};
  }

  workflow::models::Workflow run() {
    return workflow::models::insert(db_, workflow::models::Workflow{.owners = {"public"}});
  }

  fs::path folder_ = fs::temp_directory_path() / ("brimor-urls-" + std::to_string(::getpid()));
  base::Settings settings_;
  io::Connection db_{settings_.database_url};
  Process process_{settings_};
  rest::Router router_{rest::signature_authenticator(process_.settings())};
  std::string body_;
};

struct Route {
  const char* method;
  // "{run}", "{doomed}" and "{step}" stand for a run, a run that the table deletes, and a step.
  const char* path;
  int status;
  rest::Access access = rest::Access::signed_only;
  const char* body = "{}";
};

constexpr auto kOpen = rest::Access::open;

// Every route of the table with the answer that a signed request gets, and, where a method is
// refused, that refusal. The routes that change state stand where they harm no later line.
constexpr Route kRoutes[] = {
    {"GET", "/wf/", 302, kOpen},
    {"POST", "/wf/", 302, kOpen},
    {"GET", "/wf/favicon.ico", 301, kOpen},
    {"GET", "/wf/admin/", 501},
    {"GET", "/wf/api-auth/login/", 501, kOpen},
    {"POST", "/wf/api-auth/logout/", 501, kOpen},

    {"GET", "/wf/api/", 200},
    {"POST", "/wf/api/", 405},
    {"GET", "/rule/api/", 200},
    {"GET", "/wf/api.json", 200},

    {"GET", "/wf/api/workflows/", 200},
    {"POST", "/wf/api/workflows/", 201},
    {"DELETE", "/wf/api/workflows/", 405},
    {"GET", "/wf/api/workflows.json", 200},
    {"POST", "/wf/api/workflows/log_list/", 200},
    {"GET", "/wf/api/workflows/log_list/", 405},
    {"GET", "/wf/api/workflows/count/", 200},
    {"GET", "/wf/api/workflows/count.json", 200},
    {"POST", "/wf/api/workflows/count/", 405},
    {"GET", "/wf/api/workflows/statuslist/", 200},
    {"DELETE", "/wf/api/workflows/statuslist/", 405},
    {"GET", "/wf/api/workflows/metrics/", 200},
    {"PUT", "/wf/api/workflows/metrics/", 405},
    {"GET", "/wf/api/workflows/{run}/", 200},
    {"GET", "/wf/api/workflows/{run}.json", 200},
    {"PUT", "/wf/api/workflows/{run}/", 200},
    {"PATCH", "/wf/api/workflows/{run}/", 200},
    {"POST", "/wf/api/workflows/{run}/", 405},
    {"POST", "/wf/api/workflows/{run}/start/", 200},
    {"GET", "/wf/api/workflows/{run}/start/", 405},
    {"POST", "/wf/api/workflows/{run}/proxy/", 200},
    {"GET", "/wf/api/workflows/{run}/proxy/", 405},
    {"POST", "/wf/api/workflows/{run}/refresh_settings/", 200, rest::Access::signed_only,
     R"({"publicValues": {}})"},
    {"DELETE", "/wf/api/workflows/{run}/refresh_settings/", 405},
    {"POST", "/wf/api/workflows/{run}/wfinput_resume/", 400, rest::Access::signed_only, "[]"},
    {"GET", "/wf/api/workflows/{run}/wfinput_resume/", 405},
    {"GET", "/wf/api/workflows/{run}/retry/", 400},
    {"POST", "/wf/api/workflows/{run}/retry/", 405},
    {"POST", "/wf/api/workflows/{run}/approval/", 200},
    {"GET", "/wf/api/workflows/{run}/approval/", 405},
    // A plain run id is no token; the refused method below shows that the path is routed.
    {"POST", "/wf/api/workflows/{run}/resume/", 404},
    {"PUT", "/wf/api/workflows/{run}/resume/", 405},
    {"DELETE", "/wf/api/workflows/delete/", 200, rest::Access::signed_only, R"({"days": 3650})"},
    {"GET", "/wf/api/workflows/delete/", 405},
    {"POST", "/wf/api/workflows/auto_vacuum/", 200},
    {"DELETE", "/wf/api/workflows/auto_vacuum/", 405},
    {"DELETE", "/wf/api/workflows/{doomed}/", 204},

    {"POST", "/wf/api/query/workflow_logs/", 200, rest::Access::signed_only,
     R"({"logic": "AND", "filters": [{"field": "id", "operator": "gt", "value": 0}]})"},
    {"GET", "/wf/api/query/workflow_logs/", 405},

    {"GET", "/wf/api/steps/", 200},
    {"GET", "/wf/api/steps/{step}/", 200},
    {"PATCH", "/wf/api/steps/{step}/", 200},
    {"POST", "/wf/api/steps/{step}/", 405},

    {"GET", "/wf/api/scheduled/", 200},
    {"POST", "/wf/api/scheduled/", 400},
    {"DELETE", "/wf/api/scheduled/", 405},
    // No scheduled playbook has the body's id.
    {"POST", "/wf/api/scheduled/trigger-now/", 404},
    {"GET", "/wf/api/scheduled/trigger-now/", 405},
    {"PUT", "/wf/api/scheduled/trigger-now/", 405},
    // A plain id is no sealed key: the refused method below shows that the path is routed.
    {"GET", "/wf/api/scheduled/{run}/", 404},
    {"POST", "/wf/api/scheduled/{run}/", 405},
    {"GET", "/wf/api/crontab-schedule/", 200},
    {"POST", "/wf/api/crontab-schedule/", 201},
    {"POST", "/wf/api/crontab-schedule/{run}/", 405},
    {"GET", "/wf/api/interval-schedule/", 200},
    {"PATCH", "/wf/api/interval-schedule/", 405},
    {"POST", "/wf/api/interval-schedule/{run}/", 405},

    {"GET", "/wf/api/manual-wf-input/", 200},
    {"POST", "/wf/api/manual-wf-input/", 400},
    {"DELETE", "/wf/api/manual-wf-input/", 405},
    // No input has the id: the refused method below shows that the path is routed.
    {"PATCH", "/wf/api/manual-wf-input/{run}/", 404},
    {"POST", "/wf/api/manual-wf-input/{run}/", 405},
    {"POST", "/wf/api/manual-wf-input/list_wfinput/", 200},
    {"GET", "/wf/api/manual-wf-input/list_wfinput/", 405},
    {"PUT", "/wf/api/manual-wf-input/list_wfinput/", 405},
    {"POST", "/wf/api/manual-wf-input/{run}/retrieve_wfinput/", 200},
    {"GET", "/wf/api/manual-wf-input/{run}/retrieve_wfinput/", 405},

    {"GET", "/wf/api/dynamic-variable/", 200},
    {"GET", "/wf/api/dynamic-variable.json", 200},
    {"PATCH", "/wf/api/dynamic-variable/", 405},
    {"GET", "/wf/api/expressions/", 501},

    {"GET", "/rule/api/rules/", 200},
    {"GET", "/rule/api/rules.json", 200},
    {"POST", "/rule/api/rules/events/", 202, rest::Access::signed_only, "[]"},
    {"GET", "/rule/api/rules/events/", 405},
    {"GET", "/rule/api/sandrel/", 200},
    {"GET", "/rule/api/channel/", 200},
    {"GET", "/rule/api/pending-notification/", 200},
    {"DELETE", "/rule/api/pending-notification/", 405},

    {"GET", "/wf/workflow/healthcheck/", 200, kOpen},
    {"GET", "/wf/workflow/healthcheck/job/", 200, kOpen},
    {"GET", "/wf/workflow/healthcheck/job/t-1/", 200, kOpen},
    {"GET", "/wf/workflow/functions/no_op/", 200, kOpen},
    {"GET", "/wf/workflow/functions/", 200},
    {"GET", "/wf/workflow/output/", 200},
    {"GET", "/wf/workflow/mail-settings/", 200},
    {"POST", "/wf/workflow/mail-settings/", 200},
    {"DELETE", "/wf/workflow/mail-settings/", 405},
    {"POST", "/wf/workflow/start/", 200},
    {"GET", "/wf/workflow/start/", 200},
    {"POST", "/wf/workflow/create-and-start/", 200},
    {"GET", "/wf/workflow/create-and-start/", 405},
    {"POST", "/wf/workflow/revoke/", 200},
    {"POST", "/wf/workflow/purge/", 200},
    {"GET", "/wf/workflow/purge/", 405},
};

TEST_F(UrlTable, EveryRouteAnswersAtItsPathAndOnlySignedRequestsReachTheProtectedOnes) {
  const auto one = run();
  const auto doomed = run();
  const auto step =
      workflow::models::insert(db_, workflow::models::Step{.workflow = one.id, .name = "first"});
  const auto path_of = [&](std::string path) {
    path = base::replace_all(path, "{run}", std::to_string(one.id.value));
    path = base::replace_all(path, "{doomed}", std::to_string(doomed.id.value));
    return base::replace_all(path, "{step}", std::to_string(step.id.value));
  };
  for (const Route& route : kRoutes) {
    const std::string path = path_of(route.path);
    // A method that the path does not take is refused before anything else.
    if (route.access == rest::Access::signed_only) {
      const int refusal = call(route.method, path, route.body, false).status;
      if (route.status == 405) {
        EXPECT_THAT(refusal, AnyOf(401, 405)) << route.method << " " << path;
      } else {
        EXPECT_EQ(refusal, 401) << route.method << " " << path;
      }
    }
    EXPECT_EQ(call(route.method, path, route.body).status, route.status)
        << route.method << " " << path << ": " << body_;
  }
}

TEST_F(UrlTable, EveryGetRouteAnswersHeadAsItAnswersGet) {
  const auto one = run();
  const auto step =
      workflow::models::insert(db_, workflow::models::Step{.workflow = one.id, .name = "first"});
  for (const Route& route : kRoutes) {
    if (std::string_view(route.method) != "GET") continue;
    std::string path = base::replace_all(route.path, "{run}", std::to_string(one.id.value));
    path = base::replace_all(path, "{step}", std::to_string(step.id.value));
    const Answer get = call("GET", path);
    const std::string body = body_;
    const Answer head = call("HEAD", path);
    EXPECT_EQ(head.status, get.status) << path;
    EXPECT_EQ(head.header("Content-Type"), get.header("Content-Type")) << path;
    // A refusal names the method.
    if (get.status < 400) {
      EXPECT_EQ(body_.size(), body.size()) << path;
    }
  }
}

TEST_F(UrlTable, PathsOutsideTheTableAreNotFound) {
  for (const char* path :
       {"/favicon.ico", "/wf", "/wf/api/nothing/", "/wf/api/workflows/1/nothing/",
        "/wf/api/workflows//", "/wf/api/workflows/.json", "/wf/admin/users/", "/rule/api/nothing/",
        "/wf/docs/", "/wf/docs/index.html", "/wf/workflow/nothing/"}) {
    EXPECT_EQ(call("GET", path).status, 404) << path;
  }
}

TEST_F(UrlTable, RedirectsLeadToFixedPlaces) {
  const std::pair<const char*, const char*> cases[] = {{"/wf/", "/wf/api/"},
                                                       {"/wf/?next=/elsewhere", "/wf/api/"},
                                                       {"/wf/favicon.ico", "/static/favicon.ico"}};
  for (const auto& [path, target] : cases) {
    EXPECT_EQ(call("DELETE", path, {}, false).header("Location"), target) << path;
  }
}

TEST_F(UrlTable, TheRootsListTheirPrefixesThatHaveAListInTheirOrder) {
  const auto listed = [this](const char* root) {
    EXPECT_EQ(call("GET", root).status, 200) << root;
    std::vector<std::string> prefixes;
    const base::Value roots = base::parse_json(body_);
    for (const auto& [prefix, url] : roots.entries()) {
      prefixes.push_back(prefix);
      const std::string path = url.as_text().substr(std::string("http://brimor.test").size());
      EXPECT_EQ(call("GET", path).status, 200) << url;
    }
    return prefixes;
  };
  const std::vector<std::string> order = {
      "workflows",        "steps",          "scheduled", "crontab-schedule", "interval-schedule",
      "dynamic-variable", "manual-wf-input"};
  const std::vector<std::string> api = listed("/wf/api/");
  EXPECT_THAT(api, IsSubsetOf(order));
  EXPECT_TRUE(std::ranges::is_sorted(api, {}, [&](const std::string& prefix) {
    return std::ranges::find(order, prefix) - order.begin();
  })) << base::join(api, ", ");
  EXPECT_THAT(api, IsSupersetOf({"workflows", "steps", "dynamic-variable"}));
  EXPECT_THAT(listed("/rule/api/"),
              ElementsAre("rules", "sandrel", "channel", "pending-notification"));
}

class Documentation : public UrlTable {
 protected:
  Documentation() : UrlTable(true) {}
};

TEST_F(Documentation, ServesTheFilesOfItsFolderAndNothingOutsideIt) {
  const struct {
    const char* path;
    int status;
    const char* content_type;
  } cases[] = {
      {"/wf/docs/index.html", 200, "text/html; charset=utf-8"},
      {"/wf/docs/guide/steps.md", 200, "text/markdown; charset=utf-8"},
      {"/wf/docs/guide/../index.html", 200, "text/html; charset=utf-8"},
      {"/wf/docs/../secret", 404, nullptr},
      {"/wf/docs/%2e%2e/secret", 404, nullptr},
      {"/wf/docs/..%2Fsecret", 404, nullptr},
      {"/wf/docs/guide/..%2F..%2F..%2Fsecret", 404, nullptr},
      {"/wf/docs/%2Fetc%2Fpasswd", 404, nullptr},
      {"/wf/docs//etc/passwd", 404, nullptr},
      {"/wf/docs/link", 404, nullptr},
      {"/wf/docs/guide", 404, nullptr},
      {"/wf/docs/guide/", 404, nullptr},
      {"/wf/docs/missing.html", 404, nullptr},
      {"/wf/docs/a%00b", 404, nullptr},
  };
  for (const auto& each : cases) {
    const Answer answer = call("GET", each.path, {}, false);
    EXPECT_EQ(answer.status, each.status) << each.path;
    if (each.content_type) {
      EXPECT_EQ(answer.header("Content-Type"), each.content_type) << each.path;
    }
    EXPECT_THAT(body_, Not(HasSubstr("not for you"))) << each.path;
  }
  const Answer index = call("GET", "/wf/docs/", {}, false);
  EXPECT_EQ(index.status, 302);
  EXPECT_EQ(index.header("Location"), "/wf/docs/index.html");
  call("GET", "/wf/docs/index.html", {}, false);
  EXPECT_EQ(body_, "<h1>Brimor</h1>");
}

// The documents of the repository, in the folder that config.ini's DOCS_ROOT names.
class ShippedDocumentation : public UrlTable {
 protected:
  ShippedDocumentation() : UrlTable(true, folder()) {}

  static fs::path folder() {
    const auto ini = base::parse_ini(base::read_file(BRIMOR_SOURCE_DIR "/config.ini"));
    return fs::path(BRIMOR_SOURCE_DIR) / ini.at("DOCS_ROOT");
  }
};

TEST_F(ShippedDocumentation, TheFirstPageExistsAndLinksEveryDocument) {
  const Answer first = call("GET", "/wf/docs/", {}, false);
  ASSERT_EQ(first.status, 302);
  const Answer index = call("GET", std::string(first.header("Location").value_or("")), {}, false);
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.header("Content-Type"), "text/html; charset=utf-8");

  const std::string page = body_;
  std::set<std::string> linked;
  const std::regex link(R"re(href="([^"]+)")re");
  for (auto found = std::sregex_iterator(page.begin(), page.end(), link);
       found != std::sregex_iterator(); ++found) {
    linked.insert((*found)[1].str());
  }
  for (const std::string& each : linked) {
    EXPECT_EQ(call("GET", "/wf/docs/" + each, {}, false).status, 200) << each;
  }
  for (const auto& entry : fs::directory_iterator(folder())) {
    const std::string name = entry.path().filename().string();
    if (name != "index.html") {
      EXPECT_TRUE(linked.contains(name)) << name << " is not linked";
    }
  }
}

}  // namespace
}  // namespace brimor
