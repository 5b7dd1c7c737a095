#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/crypto.h"
#include "base/deadline.h"
#include "base/error.h"
#include "base/json.h"
#include "base/settings.h"
#include "gantrel/signing.h"
#include "io/http_server.h"
#include "workflow/builtins/library.h"
#include "workflow/tasks/env_files.h"
#include "world.h"

namespace workflow::builtins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::List;
using base::Map;
using base::Value;
using ::testing::HasSubstr;

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

class Files : public test::OneStep {
 protected:
  Files() {
    add_library_steps(table);
    fs::create_directories(root);
    // As a setting may be written.
    world.settings.tmp_file_root = root.string() + "/";
    world.settings.gantrel_url = url("");
  }
  ~Files() override {
    {
      const std::scoped_lock lock(mutex);
      released = true;
    }
    wake.notify_all();
    fs::remove_all(outside);
  }

  io::HttpResponse answer(const io::HttpRequest& request) {
    const std::string& path = request.target;
    if (path == "/redirect") return {.status = 302, .headers = {{"Location", "/named"}}};
    if (path == "/moved") return {.status = 307, .headers = {{"Location", "/upload"}}};
    if (path == "/named") {
      return {.headers = {{"Content-Disposition", R"(attachment; filename="../../etc/passwd")"}},
              .body = "from the server"};
    }
    if (path == "/big/report.bin") return {.body = big};
    if (path == "/missing") return {.status = 404, .body = "no such thing"};
    if (path == "/hold") {
      std::unique_lock lock(mutex);
      wake.wait_for(lock, 30s, [&] { return released; });
      return {.body = "late"};
    }
    {
      const std::scoped_lock lock(mutex);
      received.push_back(request);
    }
    const bool signed_well =
        static_cast<bool>(gantrel::verify(request.method, request.target, request.headers,
                                          request.body, gantrel::Keys::of(world.settings)));
    const auto user = io::find_header(request.headers, "X-User");
    const Value caller = user ? Value(std::string(*user)) : Value();
    if (path == "/api/3/files/f-1/$download") {
      return {
          .status = signed_well ? 200 : 403,
          .headers = {{"Content-Disposition", "attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.txt"}},
          .body = "platform bytes"};
    }
    if (path == "/api/3/files") {
      return {.status = signed_well ? 201 : 403,
              .body = base::to_json(Map{{"@id", "/api/3/files/f-1"}, {"user", caller}})};
    }
    if (path == "/api/3/attachments") {
      Map record = base::parse_json(request.body).as_map();
      record.set("@id", "/api/3/attachments/a-1");
      record.set("user", caller);
      return {.status = signed_well ? 201 : 403, .body = base::to_json(record)};
    }
    const auto type = io::find_header(request.headers, "Content-Type");
    return {.body = base::to_json(Map{{"method", request.method},
                                      {"type", type ? Value(std::string(*type)) : Value()},
                                      {"body", request.body}})};
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server.port()) + std::string(path);
  }

  // The announced file: it lies in its folder right below the root, which the result announces.
  fs::path announced(const Value& made) {
    const std::string& relative = made["path"].as_text();
    const fs::path folder = fs::path(relative).parent_path();
    EXPECT_EQ(fs::path(relative).filename(), made["filename"].as_text());
    EXPECT_EQ(made["env"],
              Value(Map{{"files", Map{{folder.string(), Map{{"filename", made["filename"]}}}}}}));
    const fs::path full = fs::canonical(root / relative);
    EXPECT_EQ(full.parent_path().parent_path(), fs::canonical(root)) << full;
    return full;
  }

  std::size_t folders() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(root), fs::directory_iterator()));
  }

  fs::path outside = fs::temp_directory_path() / ("brimor-files-" + base::random_uuid());
  fs::path root = outside / "root";
  std::string big = std::string(3 * 1024 * 1024, 'x') + "end";
  std::mutex mutex;
  std::condition_variable wake;
  bool released = false;
  std::vector<io::HttpRequest> received;
  io::HttpServer server{
      {"127.0.0.1", 0}, 4, [this](const io::HttpRequest& request) { return answer(request); }};
};

TEST_F(Files, MakesEachFileInsideTheRootWhateverItsName) {
  const struct {
    std::string given;
    std::string kept;
  } cases[] = {
      {"../../etc/passwd", "passwd"},  {"/etc/shadow", "shadow"},
      {R"(..\..\win.ini)", "win.ini"}, {"..", "file"},
      {"notes\n.txt", "notes.txt"},    {"report.csv", "report.csv"},
  };
  for (const auto& each : cases) {
    const Value made =
        result("create_file_from_string", {{"contents", "a,b\n1,2\n"}, {"filename", each.given}});
    EXPECT_EQ(made["filename"], Value(each.kept)) << each.given;
    EXPECT_EQ(base::read_file(announced(made)), "a,b\n1,2\n") << each.given;
    EXPECT_EQ(made["size"], Value(8));
  }
  const Value json =
      result("create_file_from_string", {{"contents", Map{{"a", 1}}}, {"filename", "a.json"}});
  EXPECT_EQ(base::parse_json(base::read_file(announced(json))), Value(Map{{"a", 1}}));
  EXPECT_THAT(failure("create_file_from_string", {{"contents", "x"}}).what(),
              HasSubstr("'filename'"));
}

// What a playbook writes or fetches is for the service's user alone whatever the umask, and so is
// the run file root when the steps have to make it.
TEST_F(Files, RunFilesAndTheirFoldersAreForTheServicesUserAlone) {
  const auto mode_of = [](const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
  };
  const fs::path made_root = outside / "made" / "root";
  world.settings.tmp_file_root = made_root;
  const mode_t umask_before = ::umask(022);
  const Value written =
      result("create_file_from_string", {{"contents", "secret"}, {"filename", "a.txt"}});
  const Value downloaded = result("download_file_from_url", {{"url", url("/named")}});
  const Value exploded = result(
      "explode_email", {{"email", std::string("Subject: s\r\nMIME-Version: 1.0\r\n"
                                              "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
                                              "--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n"
                                              "--b\r\nContent-Type: text/csv\r\n"
                                              "Content-Disposition: attachment; filename=x.csv\r\n"
                                              "\r\na,b\r\n--b--\r\n")}});
  ::umask(umask_before);

  EXPECT_EQ(mode_of(outside / "made"), 0700U);
  EXPECT_EQ(mode_of(made_root), 0700U);
  for (const Value* made : {&written, &downloaded}) {
    const fs::path file = made_root / (*made)["path"].as_text();
    EXPECT_EQ(mode_of(file.parent_path()), 0700U) << file;
    EXPECT_EQ(mode_of(file), 0600U) << file;
  }
  const List& attachments = exploded["attachments"].as_list();
  ASSERT_EQ(attachments.size(), 1U);
  EXPECT_EQ(mode_of(made_root / attachments[0]["file"].as_text()), 0600U);

  // A root that the operator made keeps its mode.
  fs::permissions(root, fs::perms(0750));
  world.settings.tmp_file_root = root;
  result("create_file_from_string", {{"contents", "x"}, {"filename", "b.txt"}});
  EXPECT_EQ(mode_of(root), 0750U);
}

TEST_F(Files, ARootThatIsNotTheServicesOwnIsRefused) {
  const auto refusal = [&](const fs::path& given) {
    world.settings.tmp_file_root = given;
    return failure("create_file_from_string", {{"contents", "secret"}, {"filename", "a.txt"}});
  };
  const fs::path shared = outside / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(01777));
  const base::Error written_by_others = refusal(shared);
  EXPECT_EQ(written_by_others.kind(), "OSError");
  EXPECT_THAT(written_by_others.what(), HasSubstr("may be written by others (mode 1777)"));
  EXPECT_TRUE(fs::is_empty(shared));

  // Only root can give a folder away; as any other user the case cannot arise in a test.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  const fs::path squatted = outside / "squatted";
  fs::create_directories(squatted);
  ASSERT_EQ(::chown(squatted.c_str(), 65534, 65534), 0);
  EXPECT_THAT(refusal(squatted).what(), HasSubstr("belongs to another user (uid 65534)"));
  const fs::path link = outside / "link";
  fs::create_directory_symlink(root, link);
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  EXPECT_THAT(refusal(link).what(), HasSubstr("is a link of another user (uid 65534)"));
  EXPECT_TRUE(fs::is_empty(squatted));
}

TEST_F(Files, TheRunsEndRemovesWhatTheStepsAnnounced) {
  // As the step execution gathers them.
  Map files;
  for (const Value& made :
       {result("create_file_from_string", {{"contents", "x"}, {"filename", "a.txt"}}),
        result("download_file_from_url", {{"url", url("/named")}})}) {
    files.update(made["env"]["files"].as_map());
  }
  const Value env = Map{{"files", files}};
  EXPECT_EQ(folders(), 2U);
  tasks::clean_env_files(world.services, db, run->id(), env);
  EXPECT_EQ(folders(), 0U);
}

TEST_F(Files, DownloadsFollowingRedirectsAndNamesTheFileSafely) {
  const Value named = result("download_file_from_url", {{"url", url("/redirect")}});
  EXPECT_EQ(named["filename"], Value("passwd"));
  EXPECT_EQ(base::read_file(announced(named)), "from the server");

  const Value streamed = result("download_file_from_url", {{"url", url("/big/report.bin")}});
  EXPECT_EQ(streamed["filename"], Value("report.bin"));
  EXPECT_EQ(streamed["size"], Value(static_cast<std::int64_t>(big.size())));
  EXPECT_TRUE(base::read_file(announced(streamed)) == big);

  const Value chosen =
      result("download_file_from_url", {{"url", url("/named")}, {"filename", "../chosen.txt"}});
  EXPECT_EQ(chosen["filename"], Value("chosen.txt"));
}

TEST_F(Files, FailedDownloadsLeaveNothingBehind) {
  const base::Error missing = failure("download_file_from_url", {{"url", url("/missing")}});
  EXPECT_EQ(missing.kind(), "HTTPError");
  EXPECT_THAT(missing.what(), HasSubstr("QK-WF-23"));
  EXPECT_THAT(missing.what(), HasSubstr("404"));
  EXPECT_THROW(
      call(table, "download_file_from_url", {{"url", url("/hold")}}, base::Deadline::after(300ms)),
      base::SoftTimeLimitExceeded);
  for (const std::string_view wrong : {"file:///etc/passwd", "ftp://127.0.0.1/x", "/local"}) {
    EXPECT_THAT(failure("download_file_from_url", {{"url", wrong}}).what(), HasSubstr("'url'"));
  }
  EXPECT_EQ(folders(), 0U);
}

TEST_F(Files, UploadsARunFileAsAFormOrAsTheBody) {
  const Value made =
      result("create_file_from_string", {{"contents", "payload"}, {"filename", "up.txt"}});
  const Value form = result("upload_to_url", {{"url", url("/upload")},
                                              {"file_path", made["path"]},
                                              {"form_data", Map{{"kind", "report"}}}});
  EXPECT_EQ(form["method"], Value("POST"));
  EXPECT_THAT(form["type"].as_text(), HasSubstr("multipart/form-data; boundary="));
  EXPECT_THAT(form["body"].as_text(), HasSubstr(R"(name="file"; filename="up.txt")"));
  EXPECT_THAT(form["body"].as_text(), HasSubstr("\r\n\r\npayload\r\n"));
  EXPECT_THAT(form["body"].as_text(), HasSubstr("name=\"kind\"\r\n\r\nreport\r\n"));

  // A full path inside the root does as well as one below it.
  const Value raw =
      result("upload_to_url", {{"url", url("/upload")},
                               {"file_path", (root / made["path"].as_text()).string()},
                               {"method", "put"},
                               {"multipart", false}});
  EXPECT_EQ(raw["method"], Value("PUT"));
  EXPECT_EQ(raw["type"], Value("application/octet-stream"));
  EXPECT_EQ(raw["body"], Value("payload"));

  // A redirect that keeps the method has the file sent again, whole.
  const Value again = result("upload_to_url", {{"url", url("/moved")},
                                               {"file_path", made["path"]},
                                               {"method", "PUT"},
                                               {"multipart", false}});
  EXPECT_EQ(again["body"], Value("payload"));
}

TEST_F(Files, UploadsReadNothingOutsideTheRoot) {
  write_file(outside / "secret.txt", "secret");
  fs::create_directories(root / "links");
  fs::create_symlink(outside / "secret.txt", root / "links" / "secret.txt");
  fs::create_directory_symlink(outside, root / "out");
  const std::string cases[] = {
      "/etc/passwd",
      (outside / "secret.txt").string(),
      "../secret.txt",
      "links/../../secret.txt",
      "links/secret.txt",
      "out/secret.txt",
      "links",
      "no-such-file",
      // The kernel reads a name up to its NUL: "..\0" would be "..".
      std::string("..\0/secret.txt", 14),
      std::string("links/..\0/..\0/secret.txt", 24),
      "links/\n",
      std::string(5000, 'a'),
  };
  for (const std::string& path : cases) {
    for (const std::string_view key : {"upload_to_url", "upload_to_gantrel"}) {
      const base::Error refused = failure(key, {{"url", url("/upload")}, {"file_path", path}});
      EXPECT_THAT(refused.what(), HasSubstr("QK-WF-24")) << key << " " << path;
      EXPECT_THAT(refused.what(), HasSubstr("'file_path'")) << key << " " << path;
      EXPECT_EQ(refused.message().find('\0'), std::string::npos) << key << " " << path;
    }
  }
  EXPECT_THAT(failure("upload_to_url", {{"url", url("/upload")}, {"file_path", cases[8]}}).what(),
              HasSubstr(R"('..\x00/secret.txt': it holds a NUL or another control character)"));
  EXPECT_TRUE(received.empty());
}

TEST_F(Files, ExchangesFilesWithThePlatformAsTheRunsCaller) {
  const Value fetched =
      result("download_file_from_gantrel", {{"iri", "/api/3/files/f-1/$download"}});
  EXPECT_EQ(fetched["filename"], Value("résumé.txt"));
  EXPECT_EQ(base::read_file(announced(fetched)), "platform bytes");

  const Value attached = result(
      "upload_to_gantrel", {{"file_path", fetched["path"]}, {"description", "from a playbook"}});
  EXPECT_EQ(attached["@id"], Value("/api/3/attachments/a-1"));
  EXPECT_EQ(attached["file"], Value("/api/3/files/f-1"));
  EXPECT_EQ(attached["name"], Value("résumé.txt"));
  EXPECT_EQ(attached["description"], Value("from a playbook"));
  EXPECT_EQ(attached["user"], Value("caller-uuid"));
  ASSERT_EQ(received.size(), 3U);
  EXPECT_THAT(received[1].body, HasSubstr("platform bytes"));

  EXPECT_THAT(failure("download_file_from_gantrel", {{"iri", "http://elsewhere/x"}}).what(),
              HasSubstr("'iri'"));
}

}  // namespace
}  // namespace workflow::builtins
