// The run files as a hostile playbook author meets them: every step that reads a run file by a path
// it is given, posted to the real service and run by a real worker, with names that try to lead out
// of the run file root. None reads or writes anything outside it, and each says why it refused.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "e2e/service.h"
#include "io/http_server.h"
#include "support/daemons.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using base::List;
using base::Map;
using base::Value;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kSecret = "secret-beside-the-run-files-4711";

class RunFiles : public ::testing::Test {
 protected:
  RunFiles() {
    // A secret beside the root, and links to it planted in a folder inside.
    fs::create_directories(root / "planted");
    fs::permissions(root, fs::perms::owner_all);
    fs::create_directories(outside);
    std::ofstream(outside / "secret") << kSecret;
    fs::create_symlink(outside / "secret", root / "planted" / "link");
    fs::create_directory_symlink(outside, root / "planted" / "out");
    service.start("web");
    service.start("worker");
  }
  ~RunFiles() override { fs::remove_all(outside); }

  io::HttpResponse answer(const io::HttpRequest& request) {
    const std::scoped_lock lock(mutex);
    uploads.push_back(request.body);
    return {.headers = {{"Content-Type", "application/json"}}, .body = R"({"taken": true})"};
  }

  std::string url() const { return fmt::format("http://127.0.0.1:{}/upload", server.port()); }

  Service service;
  const fs::path root = service.settings().tmp_file_root;
  const fs::path outside = root.parent_path() / ("outside-" + base::random_uuid());
  test::SmtpSink smtp;
  std::mutex mutex;
  std::vector<std::string> uploads;
  io::HttpServer server{
      {"127.0.0.1", 0}, 4, [this](const io::HttpRequest& request) { return answer(request); }};
};

TEST_F(RunFiles, NoHostileNameReadsOutsideTheRunFiles) {
  const std::string nul(1, '\0');
  // As many "..\0/" as the root is deep, and one more.
  std::string nul_walk;
  for (const char c : root.string()) {
    if (c == '/') nul_walk += ".." + nul + "/";
  }
  const struct {
    std::string name;
    std::string path;
    std::string refusal;
  } cases[] = {
      {"nul", nul_walk + ".." + nul + "/etc/passwd", "NUL or another control character"},
      {"nul template", "{{ '..\\x00/' * 12 }}etc/passwd", "NUL or another control character"},
      {"control", "planted/\x01", "NUL or another control character"},
      {"dots", "../../../../etc/passwd", "it leads out of its folder"},
      {"dot slash", "./../" + outside.filename().string() + "/secret", "it leads out"},
      {"inside then up", "planted/../../" + outside.filename().string() + "/secret",
       "it leads out"},
      {"trailing slash", "../", "it leads out of its folder"},
      {"percent", "%2e%2e/%2e%2e/etc/passwd", "no such file"},
      {"absolute", "/etc/passwd", "it lies outside the run files"},
      {"absolute through the root", (root / ".." / outside.filename() / "secret").string(),
       "it lies outside the run files"},
      {"link to a file", "planted/link", "a link stands in its way"},
      {"link to a folder", "planted/out/secret", "a link stands in its way"},
      {"a folder", "planted", "it is no file"},
      {"long segment", std::string(256, 'a'), "longer than 255 bytes"},
      {"at PATH_MAX", std::string(4096, 'a'), "longer than 4095 bytes"},
      {"past PATH_MAX", std::string(70000, 'a'), "longer than 4095 bytes"},
  };
  Playbook playbook("hostile names");
  std::vector<std::string> chain{"start"};
  for (const auto& each : cases) {
    playbook.step(each.name, {{"script", "upload_to_url"},
                              {"url", url()},
                              {"file_path", each.path},
                              {"ignore_errors", true}});
    chain.push_back(each.name);
  }
  // The platform's uploads and the mail attachments read their files the same way.
  const std::string hostile = nul_walk + ".." + nul + "/etc/passwd";
  playbook.step("platform",
                {{"script", "upload_to_gantrel"}, {"file_path", hostile}, {"ignore_errors", true}});
  playbook.step("mail", {{"script", "send_email"},
                         {"to", "dana@example.com"},
                         {"from", "ops@example.com"},
                         {"smtp_host", "127.0.0.1"},
                         {"smtp_port", smtp.port()},
                         {"attachments", List{hostile}},
                         {"ignore_errors", true}});
  chain.insert(chain.end(), {"platform", "mail"});
  playbook.chain(chain);

  const Outcome outcome = run_to_end(service, playbook.json(), std::chrono::seconds(60));
  for (const auto& each : cases) {
    const Value& step = outcome.step(each.name);
    EXPECT_EQ(step["status"], Value("finished_with_error")) << each.name;
    const std::string error = step["result"]["Error message"].repr();
    EXPECT_THAT(error, HasSubstr("QK-WF-24")) << each.name;
    EXPECT_THAT(error, HasSubstr("'file_path'")) << each.name;
    EXPECT_THAT(error, HasSubstr(each.refusal)) << each.name;
  }
  EXPECT_THAT(outcome.step("platform")["result"]["Error message"].repr(),
              HasSubstr("NUL or another control character"));
  EXPECT_THAT(outcome.step("mail")["result"]["Error message"].repr(), HasSubstr("'attachments'"));
  EXPECT_TRUE(smtp.mails().empty());
  {
    const std::scoped_lock lock(mutex);
    EXPECT_TRUE(uploads.empty());
  }
  EXPECT_THAT(base::to_json(outcome.run), Not(HasSubstr(std::string(kSecret))));
  EXPECT_THAT(base::to_json(outcome.run), Not(HasSubstr("root:x:0:0")));
  // Nothing was made beside the root, and what it refused to follow is still there.
  EXPECT_TRUE(fs::exists(fs::symlink_status(root / "planted" / "link")));
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

// A run that lists a file by a hostile name removes nothing at its end but what lies in the root.
TEST_F(RunFiles, TheRunsEndRemovesNothingOutsideTheRoot) {
  const std::string nul(1, '\0');
  std::string nul_walk;
  for (const char c : root.string()) {
    if (c == '/') nul_walk += ".." + nul + "/";
  }
  const std::string listed = nul_walk + outside.relative_path().string();
  Playbook playbook("hostile listing");
  playbook.step("made", {{"script", "create_file_from_string"},
                         {"contents", "mine"},
                         {"filename", std::string("..") + nul + "/../planted"}});
  playbook.step("announce",
                {{"script", "set_result"},
                 {"result", Map{{"env", Map{{"files", Map{{listed, Map{}},
                                                          {".." + nul, Map{}},
                                                          {"planted/.." + nul, Map{}}}}}}}}});
  playbook.chain({"start", "made", "announce"});
  const Outcome outcome = run_to_end(service, playbook.json());
  const Value& made = outcome.step("made")["result"];
  EXPECT_EQ(made["filename"], Value("planted"));
  EXPECT_TRUE(eventually([&] { return !fs::exists(root / made["path"].text()); }));
  EXPECT_TRUE(fs::exists(outside / "secret"));
  EXPECT_TRUE(fs::exists(fs::symlink_status(root / "planted" / "link")));
}

}  // namespace
}  // namespace e2e
