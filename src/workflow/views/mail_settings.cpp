#include "workflow/views/mail_settings.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/text.h"
#include "io/postgres.h"
#include "workflow/builtins/password_store.h"

namespace workflow::views {
namespace {

using base::Value;

constexpr base::Logger kLog("workflow.views");

enum class Literal : std::uint8_t { text, integer, boolean, password };

struct MailKey {
  std::string_view json;
  std::string_view name;
  Literal literal;
};

// In the order in which a line is tested against them. No name begins another.
constexpr MailKey kMailKeys[] = {
    {"smtpHost", "SMTP_HOST", Literal::text},
    {"smtpPort", "EMAIL_PORT", Literal::integer},
    {"smtpUser", "EMAIL_HOST_USER", Literal::text},
    {"smtpPassword", "EMAIL_HOST_PASSWORD", Literal::password},
    {"smtpUseTLS", "EMAIL_USE_TLS", Literal::boolean},
    {"smtpTimeout", "EMAIL_TIMEOUT", Literal::integer},
    {"smtpDefaultFrom", "DEFAULT_FROM_EMAIL", Literal::text},
};

// Each line with its line feed; a last line without one as it is.
std::vector<std::string_view> lines_of(std::string_view content) {
  std::vector<std::string_view> lines;
  while (!content.empty()) {
    const std::size_t feed = content.find('\n');
    const std::size_t length = feed == std::string_view::npos ? content.size() : feed + 1;
    lines.push_back(content.substr(0, length));
    content.remove_prefix(length);
  }
  return lines;
}

const MailKey* key_of(std::string_view line) {
  for (const MailKey& key : kMailKeys) {
    if (line.starts_with(key.name)) return &key;
  }
  return nullptr;
}

// ---- Reading ----

std::string_view value_text(std::string_view line, const MailKey& key) {
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) {
    throw base::value_error("The mail settings line of {} has no '='.", key.name);
  }
  return base::trim(line.substr(equals + 1));
}

// A quoted text's inside, a backslash standing for the character after it; an unquoted value
// with its quotes removed.
std::string text_of(std::string_view value) {
  if (value.size() < 2 || value.front() != '\'' || value.back() != '\'') {
    return base::replace_all(value, "'", "");
  }
  const std::string_view inside = value.substr(1, value.size() - 2);
  std::string text;
  for (std::size_t at = 0; at < inside.size(); ++at) {
    if (inside[at] == '\\' && at + 1 < inside.size()) ++at;
    text.push_back(inside[at]);
  }
  return text;
}

std::optional<std::int64_t> digits_of(std::string_view digits) {
  std::int64_t number = 0;
  const char* first = digits.data();
  const char* end = first + digits.size();
  const auto [stop, failure] = std::from_chars(first, end, number);
  if (digits.empty() || digits.front() == '-' || failure != std::errc() || stop != end) {
    return std::nullopt;
  }
  return number;
}

std::int64_t number_of(std::string_view value, const MailKey& key) {
  const bool negative = value.starts_with('-');
  if (negative || value.starts_with('+')) value.remove_prefix(1);
  const std::optional<std::int64_t> number = digits_of(value);
  if (!number) throw base::value_error("The mail setting {} is no whole number.", key.name);
  return negative ? -*number : *number;
}

// ---- Writing ----

bool has_control_character(std::string_view text) {
  for (const char c : text) {
    const auto code = static_cast<unsigned char>(c);
    if (code < 32 || code == 127) return true;
  }
  return false;
}

[[noreturn]] void refuse(const MailKey& key, std::string_view form) {
  throw base::invalid_value("{} must be {}.", key.json, form);
}

// The literal that the key's line holds for the posted value.
std::string literal_of(const MailKey& key, const Value& value) {
  switch (key.literal) {
    case Literal::text: {
      if (!value.is_text() || has_control_character(value.as_text())) {
        refuse(key, "a text without control characters");
      }
      return "'" + base::replace_all(base::replace_all(value.as_text(), "\\", "\\\\"), "'", "\\'") +
             "'";
    }
    case Literal::integer: {
      if (value.is_integer()) return std::to_string(value.as_integer());
      const std::optional<std::int64_t> number =
          value.is_text() ? digits_of(value.as_text()) : std::nullopt;
      if (!number) refuse(key, "a whole number");
      return std::to_string(*number);
    }
    case Literal::boolean:
      if (value.is_bool()) return value.as_bool() ? "True" : "False";
      if (value.is_text() && (value.as_text() == "True" || value.as_text() == "False")) {
        return value.as_text();
      }
      refuse(key, "true or false");
    case Literal::password:
      if (!value.is_text()) refuse(key, "a text");
      return "''";
  }
  refuse(key, "known");
}

// ---- The file ----

[[noreturn]] void fail(std::string_view what, const std::filesystem::path& path) {
  const int error = errno;
  throw base::Error("OSError", fmt::format("Could not {} {}: {}", what, path.string(),
                                           std::generic_category().message(error)));
}

// The writers' lock: an exclusive lock on the folder of the file, which every process of the host
// that opens the folder takes alike. Held until destruction. Unlike a lock file it leaves nothing
// behind, and unlike a lock on the file itself it survives the file's replacement.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& folder)
      : folder_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (folder_.get() < 0) fail("open the folder", folder);
    while (::flock(folder_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) fail("lock the folder", folder);
    }
  }

 private:
  base::Fd folder_;
};

// A new file beside the old one, removed unless it has been renamed over it.
class NewFile {
 public:
  explicit NewFile(const std::filesystem::path& beside)
      : path_((beside.parent_path() / ("." + beside.filename().string() + ".XXXXXX")).string()),
        fd_(::mkstemp(path_.data())) {
    if (fd_.get() < 0) fail("make a file beside", beside);
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile() {
    if (!renamed_) ::unlink(path_.c_str());
  }

  void replace(const std::filesystem::path& file, std::string_view content) {
    struct stat old {};
    if (::stat(file.c_str(), &old) != 0) fail("read the permissions of", file);
    if (::fchmod(fd_.get(), old.st_mode & 07777) != 0) fail("set the permissions of", path_);
    while (!content.empty()) {
      const ssize_t written = ::write(fd_.get(), content.data(), content.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) fail("write", path_);
      content.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::fsync(fd_.get()) != 0) fail("flush", path_);
    // Closed now, so that a failure of the close is seen.
    if (::close(fd_.release()) != 0) fail("close", path_);
    if (::rename(path_.c_str(), file.c_str()) != 0) fail("rename over", file);
    renamed_ = true;
  }

 private:
  std::string path_;
  base::Fd fd_;
  bool renamed_ = false;
};

void rewrite(const Services& services, const std::filesystem::path& file, const Value& body) {
  const FolderLock lock(file.has_parent_path() ? file.parent_path() : ".");
  const MailRewrite rewritten = rewrite_mail_settings(base::read_file(file), body);
  if (rewritten.password) {
    auto db = services.database.acquire();
    builtins::PasswordStore(services.settings, *db)
        .put(builtins::kMailPasswordName, *rewritten.password);
  }
  NewFile(file.has_parent_path() ? file : std::filesystem::path(".") / file)
      .replace(file, rewritten.content);
}

}  // namespace

base::Map read_mail_settings(std::string_view content) {
  base::Map settings;
  for (const std::string_view line : lines_of(content)) {
    const MailKey* key = key_of(line);
    if (!key || key->literal == Literal::password) continue;
    const std::string_view value = value_text(line, *key);
    switch (key->literal) {
      case Literal::text: settings.set(key->json, text_of(value)); break;
      case Literal::integer: settings.set(key->json, number_of(value, *key)); break;
      case Literal::boolean: settings.set(key->json, value == "True"); break;
      case Literal::password: break;
    }
  }
  return settings;
}

MailRewrite rewrite_mail_settings(std::string_view content, const Value& body) {
  if (!body.is_null() && !body.is_map()) throw base::invalid_type("The mail settings are a map.");
  MailRewrite rewritten;
  if (const Value* password = body.find("smtpPassword")) {
    if (!password->is_text()) refuse(kMailKeys[3], "a text");
    rewritten.password = password->as_text();
  }
  for (const std::string_view line : lines_of(content)) {
    const MailKey* key = key_of(line);
    const Value* posted = key ? body.find(key->json) : nullptr;
    if (!posted) {
      rewritten.content += line;
      continue;
    }
    rewritten.content += fmt::format("{} = {}\n", key->name, literal_of(*key, *posted));
  }
  return rewritten;
}

rest::Response mail_settings_view(const Services& services, rest::Request& request) {
  const std::filesystem::path& file = services.settings.mail_settings_file;
  if (request.method == "POST") {
    const Value body = request.json();
    try {
      rewrite(services, file, body);
    } catch (const base::InvalidInput& error) {
      kLog.error("{}", error.message());
      return rest::Response::message(error.message(), 400);
    } catch (const base::Error& error) {
      kLog.error("{}", error.message());
      return rest::Response::empty(500);
    } catch (const std::exception& error) {
      kLog.error("{}", error.what());
      return rest::Response::empty(500);
    }
  }
  return rest::Response::json(read_mail_settings(base::read_file(file)));
}

}  // namespace workflow::views
