#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/beneath.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "base/value.h"
#include "gantrel/record_api.h"
#include "gantrel/signing.h"
#include "io/http_client.h"
#include "workflow/builtins/arguments.h"
#include "workflow/builtins/entries.h"
#include "workflow/builtins/network.h"
#include "workflow/builtins/run_files.h"
#include "workflow/errors/catalogue.h"
#include "workflow/models/run.h"
#include "workflow/models/secrets.h"
#include "workflow/services.h"

// Steps that make, fetch and send the run's temporary files. Every file lives in a folder of its
// own under the run file root, and is announced in the step's result so that the run's end
// removes it.
namespace workflow::builtins {
namespace {

namespace fs = std::filesystem;
using base::Map;
using base::Value;

constexpr std::size_t kMaxNameBytes = 200;

// A sender's name for a file, as a plain name: its last path segment, without control
// characters. Nothing of it can lead out of the file's folder.
std::string safe_name(std::string_view given, std::string_view fallback) {
  const std::size_t slash = given.find_last_of("/\\");
  if (slash != std::string_view::npos) given.remove_prefix(slash + 1);
  std::string name;
  for (const char c : base::to_valid_utf8(given)) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) name += c;
  }
  name = std::string(base::trim(name));
  if (name.size() > kMaxNameBytes) {
    name = std::string(base::first_code_points(name, kMaxNameBytes / 4));
  }
  if (name.empty() || name == "." || name == "..") return std::string(fallback);
  return name;
}

base::Error file_error(std::string_view catalogue, std::string_view detail) {
  return base::Error("ValueError", fmt::format("{} ({})", catalogue, detail));
}

// The setting TMP_FILE_ROOT. Empty, it would put run files wherever the process happens to be.
fs::path file_root(const StepCall& call) {
  const fs::path& root = call.context.services.settings.tmp_file_root;
  if (root.empty()) throw base::Error("ConfigurationError", "TMP_FILE_ROOT is not set.");
  fs::path absolute = fs::absolute(root).lexically_normal();
  // "/tmp/brimor/" and "/tmp/brimor" alike.
  if (!absolute.has_filename() && absolute.has_parent_path()) absolute = absolute.parent_path();
  return absolute;
}

// A new file under the run file root: its folder is made now, and removed again unless the
// file is kept.
class NewFile {
 public:
  NewFile(const fs::path& root, std::string name)
      : root_(root), folder_(base::random_uuid()), name_(std::move(name)) {
    make_private_root(root_);
    root_fd_ = base::open_folder(root_);
    if (::mkdirat(root_fd_.get(), folder_.c_str(), 0700) != 0) {
      throw base::Error("OSError", fmt::format("The run file folder {} cannot be made: {}", folder_,
                                               std::generic_category().message(errno)));
    }
  }
  ~NewFile() {
    if (kept_) return;
    try {
      base::remove_beneath(root_fd_.get(), folder_);
    } catch (const base::PathRefused&) {  // NOLINT(bugprone-empty-catch): gone already
    }
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  const fs::path& root() const { return root_; }
  std::string relative() const { return folder_ + "/" + name_; }

  void rename(std::string name) {
    if (name == name_) return;
    const base::Fd folder = base::open_beneath(root_fd_.get(), folder_, O_PATH | O_DIRECTORY);
    if (::renameat(folder.get(), name_.c_str(), folder.get(), name.c_str()) != 0) {
      throw base::Error("OSError", fmt::format("The run file {} cannot be named {}: {}", name_,
                                               name, std::generic_category().message(errno)));
    }
    name_ = std::move(name);
  }

  // The result that announces the file: the run's end removes its folder.
  Value keep(const Map& extra) {
    const base::Fd file = base::open_beneath(root_fd_.get(), relative(), O_RDONLY);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
      throw base::Error("OSError", fmt::format("The run file {} cannot be read: {}", name_,
                                               std::generic_category().message(errno)));
    }
    kept_ = true;
    Map result{{"filename", name_},
               {"path", relative()},
               {"size", static_cast<std::int64_t>(status.st_size)}};
    result.update(extra);
    result.set("env", Map{{"files", Map{{folder_, Map{{"filename", name_}}}}}});
    return result;
  }

 private:
  fs::path root_;
  base::Fd root_fd_;
  std::string folder_;
  std::string name_;
  bool kept_ = false;
};

struct OpenFile {
  base::Fd descriptor;
  std::int64_t size = 0;
};

// A path as an error quotes it: its first code points, each control character written out.
std::string quoted_path(std::string_view given) {
  std::string shown;
  for (const char c : base::first_code_points(given, kQuotedText)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      shown += fmt::format("\\x{:02x}", byte);
    } else {
      shown += c;
    }
  }
  return shown;
}

base::Error path_error(std::string_view argument, std::string_view given, std::string_view why) {
  return file_error(errors::qk_wf_24,
                    fmt::format("argument '{}', '{}': {}", argument, quoted_path(given), why));
}

// A run file, named by its path below the run file root (or by its full path there), opened for
// reading beneath the root: neither "..", a link nor a name cut short at a NUL leads out of it.
OpenFile open_run_file(const fs::path& root, const std::string& given,
                       std::string_view argument = "file_path") {
  check_run_path(given, argument);
  std::string relative = given;
  if (given.starts_with('/')) {
    const fs::path inside = fs::path(given).lexically_normal().lexically_relative(root);
    if (inside.empty() || *inside.begin() == "..") {
      throw path_error(argument, given, "it lies outside the run files");
    }
    relative = inside.string();
  }
  try {
    const base::Fd folder = base::open_folder(root);
    base::Fd file = base::open_beneath(folder.get(), relative, O_RDONLY);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
      throw base::PathRefused("it is no file");
    }
    return {std::move(file), static_cast<std::int64_t>(status.st_size)};
  } catch (const base::PathRefused& refused) {
    throw path_error(argument, given, refused.what());
  }
}

// Up to `capacity` bytes of the file from `offset` on; fewer only at its end.
std::size_t read_at(const OpenFile& file, std::int64_t offset, char* buffer, std::size_t capacity) {
  std::size_t done = 0;
  while (done < capacity) {
    const ssize_t read = ::pread(file.descriptor.get(), buffer + done, capacity - done,
                                 static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) {
      throw file_error(errors::qk_wf_24, "argument 'file_path': it cannot be read");
    }
    if (read == 0) break;
    done += static_cast<std::size_t>(read);
  }
  return done;
}

// A body made of a head, a run file and a tail, read as it is sent.
class StreamedBody {
 public:
  StreamedBody(std::string head, OpenFile file, std::string tail)
      : head_(std::move(head)), file_(std::move(file)), tail_(std::move(tail)) {}

  io::HttpClient::BodySource source() {
    return {.size = static_cast<std::int64_t>(head_.size() + tail_.size()) + file_.size,
            .read = [this](char* buffer, std::size_t capacity) { return read(buffer, capacity); },
            .rewind = [this] { at_ = 0; }};
  }

  // The hex SHA-256 of the whole body, read through once.
  std::string sha256() {
    base::Sha256 digest;
    std::string piece(256 * 1024, '\0');
    at_ = 0;
    while (const std::size_t got = read(piece.data(), piece.size())) {
      digest.update(std::string_view(piece).substr(0, got));
    }
    at_ = 0;
    return base::to_hex(digest.digest());
  }

 private:
  std::size_t read(char* buffer, std::size_t capacity) {
    const auto head = static_cast<std::int64_t>(head_.size());
    std::size_t done = 0;
    while (done < capacity) {
      std::size_t got = 0;
      if (at_ < head) {
        got = std::min(capacity - done, static_cast<std::size_t>(head - at_));
        std::memcpy(buffer + done, head_.data() + at_, got);
      } else if (at_ < head + file_.size) {
        const auto left = static_cast<std::size_t>(head + file_.size - at_);
        got = read_at(file_, at_ - head, buffer + done, std::min(capacity - done, left));
        if (got == 0) {
          throw file_error(errors::qk_wf_24, "argument 'file_path': it shrank while it was sent");
        }
      } else {
        const auto in_tail = static_cast<std::size_t>(at_ - head - file_.size);
        if (in_tail >= tail_.size()) break;
        got = std::min(capacity - done, tail_.size() - in_tail);
        std::memcpy(buffer + done, tail_.data() + in_tail, got);
      }
      done += got;
      at_ += static_cast<std::int64_t>(got);
    }
    return done;
  }

  std::string head_;
  OpenFile file_;
  std::string tail_;
  std::int64_t at_ = 0;
};

// The file name that an answer's Content-Disposition gives, if any.
std::string disposition_name(const io::Headers& headers) {
  const auto header = io::find_header(headers, "Content-Disposition");
  if (!header) return {};
  const std::string_view text = *header;
  if (const auto star = text.find("filename*="); star != std::string_view::npos) {
    std::string_view value = text.substr(star + 10);
    value = value.substr(0, value.find(';'));
    if (const auto quote = value.find("''"); quote != std::string_view::npos) {
      return base::percent_decode(base::trim(value.substr(quote + 2)));
    }
  }
  const auto plain = text.find("filename=");
  if (plain == std::string_view::npos) return {};
  std::string_view value = base::trim(text.substr(plain + 9));
  if (value.starts_with('"')) {
    value.remove_prefix(1);
    return std::string(value.substr(0, value.find('"')));
  }
  return std::string(base::trim(value.substr(0, value.find(';'))));
}

// The last segment of a URL's path.
std::string url_name(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const auto scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  // The user info of the URL names no file; its password must not name one either.
  const auto at = url.find('@');
  if (at != std::string_view::npos && at < url.find('/')) url.remove_prefix(at + 1);
  const auto slash = url.find_last_of('/');
  return slash == std::string_view::npos ? std::string()
                                         : base::percent_decode(url.substr(slash + 1));
}

// Saves a downloaded body as a new run file, named by the step, else by the answer, else by the
// URL. The name is known only once the whole answer is in, so the body goes to a provisional
// name first.
Value save_download(const StepCall& call, const io::HttpRequest& request,
                    const io::HttpOptions& options, std::string_view request_line) {
  const std::string wanted = optional_text(call, "filename", "");
  NewFile file(file_root(call), "download");
  RunFileWriter output(file.root(), file.relative());
  io::HttpClient& http = call.context.services.http;
  const io::HttpResponse response = call.context.unlocked([&] {
    return http.download(request, options, [&](std::string_view piece) { output.write(piece); });
  });
  if (response.status >= 400) {
    throw base::Error(
        "HTTPError",
        fmt::format("{} ({} answered {}: {})", errors::qk_wf_23, request_line, response.status,
                    base::to_valid_utf8(base::first_code_points(response.body, kQuotedText))));
  }
  output.close();
  std::string name = wanted.empty() ? disposition_name(response.headers) : wanted;
  if (name.empty()) name = url_name(request.target);
  file.rename(safe_name(name, "download"));
  const auto type = io::find_header(response.headers, "Content-Type");
  return file.keep(Map{{"content_type", type ? Value(std::string(*type)) : Value()}});
}

StepReturn create_file_from_string(StepCall& call) {
  const Value& contents = call.required("contents");
  const std::string text = contents.is_text() ? contents.as_text() : base::to_json(contents);
  NewFile file(file_root(call), safe_name(required_text(call, "filename"), "file"));
  RunFileWriter output(file.root(), file.relative());
  output.write(text);
  output.close();
  return file.keep({});
}

StepReturn download_file_from_url(StepCall& call) {
  io::HttpRequest request{.target = http_url_argument(call, "url")};
  for (const auto& [name, value] : optional_map(call, "headers")) {
    request.headers.emplace_back(name, value.is_text() ? value.as_text() : base::to_json(value));
  }
  return save_download(call, request, http_options(call),
                       "GET " + std::string(base::first_code_points(
                                    models::masked_url(request.target), kQuotedText)));
}

// A path below the record API's base URL; one with a scheme would send the run's identity
// elsewhere.
std::string record_path(const StepCall& call, std::string_view name) {
  const std::string& path = required_text(call, name);
  if (path.empty() || base::contains(path, "://")) {
    throw base::value_error(
        "The argument '{}' must be a path of the record API, such as /api/3/files/<uuid>, not "
        "'{}'.",
        name, base::first_code_points(path, kQuotedText));
  }
  return path.front() == '/' ? path : "/" + path;
}

// Signed for the body, or else, when `body_sha256` is given, for the body of that digest that is
// sent from elsewhere.
io::HttpRequest signed_request(const StepCall& call, std::string method, std::string_view path,
                               io::Headers headers, std::string body,
                               std::string_view body_sha256 = {}) {
  const base::Settings& settings = call.context.services.settings;
  std::string_view base_url = settings.gantrel_url;
  if (base_url.ends_with('/')) base_url.remove_suffix(1);
  io::HttpRequest request{.method = std::move(method),
                          .target = fmt::format("{}{}", base_url, path),
                          .headers = std::move(headers),
                          .body = std::move(body)};
  // The run's own caller, whatever the step's arguments say.
  gantrel::sign_streamed(request, call.context.run.workflow().env["auth_info"],
                         gantrel::Keys::of(settings), body_sha256);
  return request;
}

StepReturn download_file_from_gantrel(StepCall& call) {
  const std::string path = record_path(call, "iri");
  const io::HttpRequest request = signed_request(call, "GET", path, {}, {});
  return save_download(call, request, {.deadline = call.context.deadline, .verify = true},
                       "GET " + path);
}

// A form of the given fields and one file: what goes before the file's content, and after it.
struct Multipart {
  std::string content_type;
  std::string head;
  std::string tail;
};

std::string form_quoted(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '"') {
      escaped += "%22";
    } else if (c == '\r' || c == '\n') {
      escaped += ' ';
    } else {
      escaped += c;
    }
  }
  return '"' + escaped + '"';
}

Multipart multipart(const Map& fields, std::string_view field, std::string_view filename) {
  const std::string boundary = "----brimor" + base::to_hex(base::random_uuid());
  std::string head;
  for (const auto& [name, value] : fields) {
    head += "--" + boundary + "\r\nContent-Disposition: form-data; name=" + form_quoted(name) +
            "\r\n\r\n" + (value.is_text() ? value.as_text() : base::to_json(value)) + "\r\n";
  }
  head += "--" + boundary + "\r\nContent-Disposition: form-data; name=" + form_quoted(field) +
          "; filename=" + form_quoted(filename) +
          "\r\nContent-Type: application/octet-stream\r\n\r\n";
  return {"multipart/form-data; boundary=" + boundary, std::move(head),
          "\r\n--" + boundary + "--\r\n"};
}

// The argument "file_path": the run file's plain name, and its path as given.
std::pair<std::string, std::string> file_path_argument(const StepCall& call) {
  const std::string& given = required_text(call, "file_path");
  check_run_path(given, "file_path");
  return {safe_name(given, "file"), given};
}

StepReturn create_attachment(StepCall& call) {
  const auto [filename, given] = file_path_argument(call);
  const std::string name = optional_text(call, "name", filename);
  const std::string description = optional_text(call, "description", "");
  Multipart form = multipart({}, "file", filename);
  const std::string type = form.content_type;
  // The signature covers the body: the file is read once for its digest, and again as it is sent.
  StreamedBody body(std::move(form.head), open_run_file(file_root(call), given),
                    std::move(form.tail));
  const std::string digest = call.context.unlocked([&] { return body.sha256(); });
  const io::HttpRequest upload =
      signed_request(call, "POST", "/api/3/files",
                     {{"Accept", "application/json"}, {"Content-Type", type}}, {}, digest);
  const gantrel::Caller caller{
      .auth_info = call.context.run.workflow().env["auth_info"].deep_copy(),
      .deadline = call.context.deadline};
  io::HttpClient& http = call.context.services.http;
  gantrel::RecordApi& api = call.context.services.record_api;
  return call.context.unlocked([&] {
    const Value stored = gantrel::maybe_json_or_raise(
        http.upload(upload, {.deadline = call.context.deadline, .verify = true}, body.source()));
    const Value& iri = stored["@id"];
    if (!iri.is_text()) {
      throw base::value_error("The record API gave the uploaded file no \"@id\".");
    }
    return api.make_request("/api/3/attachments", "POST",
                            Map{{"name", name}, {"description", description}, {"file", iri}},
                            caller);
  });
}

StepReturn upload_to_url(StepCall& call) {
  const std::string url = http_url_argument(call, "url");
  const std::string method = base::to_upper(optional_text(call, "method", "POST"));
  if (method != "POST" && method != "PUT" && method != "PATCH") {
    throw base::value_error("The argument 'method' must be POST, PUT or PATCH, not '{}'.", method);
  }
  const Value& as_form = call.argument("multipart");
  const bool form = as_form.is_null() || as_form.truthy();
  const std::string field = optional_text(call, "field_name", "file");
  const Map fields = optional_map(call, "form_data");
  const io::HttpOptions options = http_options(call);
  const auto [filename, given] = file_path_argument(call);
  OpenFile file = open_run_file(file_root(call), given);
  io::HttpRequest request{.method = method, .target = url};
  for (const auto& [name, value] : optional_map(call, "headers")) {
    request.headers.emplace_back(name, value.is_text() ? value.as_text() : base::to_json(value));
  }
  Multipart frame;
  if (form) {
    frame = multipart(fields, field, filename);
    request.headers.emplace_back("Content-Type", frame.content_type);
  } else if (!io::find_header(request.headers, "Content-Type")) {
    request.headers.emplace_back("Content-Type", "application/octet-stream");
  }
  // The file goes out as it is read: it is never held whole in memory.
  StreamedBody body(std::move(frame.head), std::move(file), std::move(frame.tail));
  io::HttpClient& http = call.context.services.http;
  const io::HttpResponse response =
      call.context.unlocked([&] { return http.upload(request, options, body.source()); });
  if (response.status >= 400) {
    throw base::Error(
        "HTTPError",
        fmt::format("{} {} answered {}: {}", method,
                    base::first_code_points(models::masked_url(url), kQuotedText), response.status,
                    base::to_valid_utf8(base::first_code_points(response.body, kQuotedText))));
  }
  if (base::trim(response.body).empty()) return Value();
  if (auto decoded = base::try_parse_json(response.body)) return *decoded;
  return base::to_valid_utf8(response.body);
}

constexpr std::string_view kAnnounced =
    " Gives the file's \"filename\", its \"path\" below the run files, its \"size\" in bytes; the "
    "file is removed when the run ends.";

}  // namespace

void check_run_path(std::string_view given, std::string_view argument) {
  if (base::holds_control(given)) {
    throw path_error(argument, given, "it holds a NUL or another control character");
  }
  if (given.size() > base::kMostPathBytes) {
    throw path_error(argument, given,
                     fmt::format("it is longer than {} bytes", base::kMostPathBytes));
  }
}

std::string read_run_file(const std::filesystem::path& root, const std::string& given,
                          std::string_view argument, std::int64_t most_bytes) {
  const OpenFile file = open_run_file(root, given, argument);
  if (file.size > most_bytes) {
    throw path_error(argument, given,
                     fmt::format("it is longer than {} bytes, what is left of the most that a step "
                                 "keeps (HTTP_ANSWER_LIMIT_MB)",
                                 most_bytes));
  }
  std::string content(static_cast<std::size_t>(file.size), '\0');
  if (read_at(file, 0, content.data(), content.size()) != content.size()) {
    throw file_error(errors::qk_wf_24,
                     fmt::format("argument '{}': the file changed while it was read", argument));
  }
  return content;
}

void make_private_folders(const fs::path& folder) {
  const fs::path whole = fs::absolute(folder).lexically_normal();
  fs::path made;
  for (const fs::path& segment : whole) {
    made /= segment;
    if (segment.empty() || segment == made.root_path()) continue;
    if (::mkdir(made.c_str(), 0700) == 0 || errno == EEXIST) continue;
    throw base::Error("OSError",
                      fmt::format("The run file folder {} cannot be made: {}", made.string(),
                                  std::generic_category().message(errno)));
  }
  struct stat status {};
  if (::stat(whole.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    throw base::Error("OSError",
                      fmt::format("The run file folder {} is no folder.", whole.string()));
  }
}

void make_private_root(const fs::path& root) {
  make_private_folders(root);
  const fs::path whole = fs::absolute(root).lexically_normal();
  const auto refuse = [&](const std::string& why) {
    throw base::Error("OSError",
                      fmt::format("The run file root {} (TMP_FILE_ROOT) {}: remove it, or "
                                  "name a folder of the service's own user.",
                                  whole.string(), why));
  };
  const uid_t self = ::geteuid();
  struct stat link {};
  if (::lstat(whole.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && link.st_uid != self &&
      link.st_uid != 0) {
    refuse(fmt::format("is a link of another user (uid {})", link.st_uid));
  }
  struct stat status {};
  if (::stat(whole.c_str(), &status) != 0) {
    refuse(fmt::format("cannot be read: {}", std::generic_category().message(errno)));
  }
  if (status.st_uid != self) refuse(fmt::format("belongs to another user (uid {})", status.st_uid));
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    refuse(fmt::format("may be written by others (mode {:o})", status.st_mode & 07777));
  }
}

RunFileWriter::RunFileWriter(const fs::path& root, std::string_view relative) {
  try {
    const base::Fd folder = base::open_folder(root);
    fd_ = base::open_beneath(folder.get(), relative, O_WRONLY | O_CREAT | O_EXCL, 0600);
  } catch (const base::PathRefused& refused) {
    throw base::Error("OSError",
                      fmt::format("The run file {} cannot be made: {}",
                                  fs::path(relative).filename().string(), refused.what()));
  }
}

void RunFileWriter::write(std::string_view piece) {
  while (!piece.empty()) {
    const ssize_t written = ::write(fd_.get(), piece.data(), piece.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      throw base::Error("OSError", fmt::format("The run file cannot be written: {}",
                                               std::generic_category().message(errno)));
    }
    piece.remove_prefix(static_cast<std::size_t>(written));
  }
}

void RunFileWriter::close() {
  if (!fd_) return;
  if (::close(fd_.release()) != 0) {
    throw base::Error("OSError", fmt::format("The run file cannot be written: {}",
                                             std::generic_category().message(errno)));
  }
}

void add_files_steps(FunctionTable& table) {
  table.add({.key = "create_file_from_string",
             .name = "create_file_from_string",
             .label = "Create File from String",
             .description =
                 "Writes a text (or data, as JSON) into a new run file." + std::string(kAnnounced),
             .parameters = {{"contents", std::nullopt, "The text to write."},
                            {"filename", std::nullopt, "The file's name."}},
             .function = create_file_from_string});
  table.add({.key = "download_file_from_gantrel",
             .name = "download_file_from_gantrel",
             .label = "Download File from the Platform",
             .description = "Saves a file of the platform's record API, fetched as the run's "
                            "caller, as a new run file." +
                            std::string(kAnnounced),
             .parameters = {{"iri", std::nullopt, "The file's path on the record API."},
                            {"filename", Value(), "The file's name; else the platform's."}},
             .function = download_file_from_gantrel});
  table.add({.key = "download_file_from_url",
             .name = "download_file_from_url",
             .label = "Download File from URL",
             .description = "Saves the body of an http or https URL as a new run file, "
                            "following redirects." +
                            std::string(kAnnounced),
             .parameters = {{"url", std::nullopt, "The http or https URL."},
                            {"filename", Value(),
                             "The file's name; else the server's or the "
                             "URL's."},
                            {"headers", Value(Map{}), "Request headers, by name."},
                            verify_parameter(),
                            timeout_parameter()},
             .function = download_file_from_url});
  table.add({.key = "upload_to_gantrel",
             .name = "create_attachment",
             .label = "Upload File to the Platform",
             .description = "Uploads a run file to the platform as the run's caller and makes "
                            "an attachment of it; gives the attachment record.",
             .parameters = {{"file_path", std::nullopt, "The run file's path."},
                            {"name", Value(), "The attachment's name; else the file's."},
                            {"description", Value(""), "The attachment's description."}},
             .function = create_attachment});
  table.add({.key = "upload_to_url",
             .name = "upload_to_url",
             .label = "Upload File to URL",
             .description = "Sends a run file to an http or https URL, as a multipart form or "
                            "as the body itself, and gives the answer: its decoded JSON, or "
                            "else its text. An error status fails the step.",
             .parameters = {{"url", std::nullopt, "The http or https URL."},
                            {"file_path", std::nullopt, "The run file's path."},
                            {"method", Value("POST"), "POST, PUT or PATCH."},
                            {"multipart", Value(true), "A form, or else the file as the body."},
                            {"field_name", Value("file"), "The form field of the file."},
                            {"form_data", Value(Map{}), "Further form fields."},
                            {"headers", Value(Map{}), "Request headers, by name."},
                            verify_parameter(),
                            timeout_parameter()},
             .function = upload_to_url});
}

}  // namespace workflow::builtins
