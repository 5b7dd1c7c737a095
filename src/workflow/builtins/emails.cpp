#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <fmt/core.h>
#include <gmime/gmime.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/text.h"
#include "base/value.h"
#include "workflow/builtins/arguments.h"
#include "workflow/builtins/connection.h"
#include "workflow/builtins/entries.h"
#include "workflow/builtins/run_files.h"
#include "workflow/errors/catalogue.h"

// Mail in: fetching messages from an IMAP mailbox, and taking a message apart.
namespace workflow::builtins {
namespace {

using base::Value;

constexpr std::int64_t kDefaultTimeout = 30;
constexpr std::int64_t kDefaultLimit = 10;
constexpr std::size_t kLongestName = 100;

// ---- Fetching ----

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// One IMAP session: the handle keeps the connection, and each call is one command on it. All its
// answers together hold at most `most_bytes` (HTTP_ANSWER_LIMIT_MB).
class Mailbox {
 public:
  Mailbox(std::string url, const std::string& user, const std::string& password, bool tls,
          bool verify, base::Duration limit, const TunnelProxy& proxy, std::int64_t most_bytes)
      : easy_(curl_easy_init()), url_(std::move(url)), most_bytes_(most_bytes) {
    if (!easy_) throw base::Error("IMAPError", "No transfer handle could be made.");
    CURL* handle = easy_.get();
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "imap,imaps");
    curl_easy_setopt(handle, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(handle, CURLOPT_PASSWORD, password.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(
                         1, std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())));
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
    if (tls) curl_easy_setopt(handle, CURLOPT_USE_SSL, CURLUSESSL_ALL);
    curl_easy_setopt(handle, CURLOPT_PROXY, proxy.proxy.c_str());
    curl_easy_setopt(handle, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPPROXYTUNNEL, proxy.proxy.empty() ? 0L : 1L);
  }

  // The answer to a command on the selected folder; `suffix` picks a message, ";UID=7".
  std::string run(const std::string& command, const std::string& suffix = "") {
    answer_.clear();
    const std::string url = url_ + suffix;
    curl_easy_setopt(easy_.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_.get(), CURLOPT_CUSTOMREQUEST,
                     command.empty() ? nullptr : command.c_str());
    const CURLcode code = curl_easy_perform(easy_.get());
    if (over_) {
      throw base::Error("IMAPError",
                        fmt::format("The mailbox's answers are longer than {} bytes, the most that "
                                    "a step keeps (HTTP_ANSWER_LIMIT_MB).",
                                    most_bytes_));
    }
    if (code != CURLE_OK) {
      throw base::Error("IMAPError", fmt::format("The mailbox answered with an error: {}.",
                                                 curl_easy_strerror(code)));
    }
    kept_ += static_cast<std::int64_t>(answer_.size());
    return answer_;
  }

 private:
  static std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto& mailbox = *static_cast<Mailbox*>(user);
    const std::size_t length = size * count;
    if (std::cmp_greater(mailbox.kept_ + static_cast<std::int64_t>(mailbox.answer_.size()) +
                             static_cast<std::int64_t>(length),
                         mailbox.most_bytes_)) {
      mailbox.over_ = true;
      return 0;
    }
    mailbox.answer_.append(data, length);
    return length;
  }

  Easy easy_;
  std::string url_;
  std::string answer_;
  std::int64_t most_bytes_;
  // What the earlier answers of this session hold.
  std::int64_t kept_ = 0;
  bool over_ = false;
};

// The numbers of a "* SEARCH 3 5 8" answer.
std::vector<std::int64_t> found_uids(const std::string& answer) {
  std::vector<std::int64_t> uids;
  for (const std::string& line : base::split(answer, "\n")) {
    const std::string_view trimmed = base::trim(line);
    if (!trimmed.starts_with("* SEARCH")) continue;
    for (const std::string& word : base::split(trimmed.substr(8), " ")) {
      std::int64_t uid = 0;
      const auto [end, failure] = std::from_chars(word.data(), word.data() + word.size(), uid);
      if (failure == std::errc() && end == word.data() + word.size() && !word.empty()) {
        uids.push_back(uid);
      }
    }
  }
  return uids;
}

std::vector<std::string> fetch_messages(StepCall& call) {
  const std::string& host = one_line("host", required_text(call, "host"));
  const bool tls = optional_flag(call, "use_tls", true);
  const bool implicit_tls = tls && optional_flag(call, "ssl", true);
  const int port = optional_port(call, "port", implicit_tls ? 993 : 143);
  const std::string& user = one_line("username", required_text(call, "username"));
  const std::string& password = one_line("password", required_text(call, "password"));
  const std::string folder = one_line("folder", optional_text(call, "folder", "INBOX"));
  const std::string search = one_line("search", optional_text(call, "search", "UNSEEN"));
  const std::int64_t limit = optional_integer(call, "limit", kDefaultLimit, 1, 10000);
  const bool mark_seen = optional_flag(call, "mark_seen", true);
  const bool verify = optional_flag(call, "verify", true);
  if (folder.empty() || search.empty()) {
    throw base::value_error("The arguments 'folder' and 'search' must not be empty.");
  }
  const base::Duration wait = wait_limit(call, "timeout", kDefaultTimeout);
  const std::string url = fmt::format("{}://{}:{}/{}", implicit_tls ? "imaps" : "imap", host, port,
                                      base::percent_encode(folder));

  const TunnelProxy proxy = tunnel_proxy(call.context.services.proxies);
  return call.context.unlocked([&] {
    Mailbox mailbox(url, user, password, tls && !implicit_tls, verify, wait, proxy,
                    call.context.services.settings.http_answer_limit);
    std::vector<std::int64_t> uids = found_uids(mailbox.run("UID SEARCH " + search));
    if (std::cmp_greater(uids.size(), limit)) uids.resize(static_cast<std::size_t>(limit));
    // Reading a message marks it seen; those that were unseen are unmarked again afterwards.
    std::vector<std::int64_t> unseen;
    if (!mark_seen && !uids.empty()) unseen = found_uids(mailbox.run("UID SEARCH UNSEEN"));
    std::vector<std::string> messages;
    for (const std::int64_t uid : uids) {
      messages.push_back(mailbox.run("", fmt::format(";UID={}", uid)));
      if (!mark_seen && std::find(unseen.begin(), unseen.end(), uid) != unseen.end()) {
        mailbox.run(fmt::format("UID STORE {} -FLAGS (\\Seen)", uid));
      }
    }
    return messages;
  });
}

StepReturn fetch_email(StepCall& call) {
  base::List messages;
  for (const std::string& raw : fetch_messages(call))
    messages.emplace_back(base::to_valid_utf8(raw));
  return messages;
}

// ---- Taking a message apart ----

void start_gmime() {
  static std::once_flag started;
  std::call_once(started, [] { g_mime_init(); });
}

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Owned = std::unique_ptr<T, Unref>;

struct Free {
  void operator()(gpointer memory) const { g_free(memory); }
};
using OwnedText = std::unique_ptr<char, Free>;

std::string text_or_empty(const char* text) {
  return text == nullptr ? std::string() : base::to_valid_utf8(text);
}

std::string addresses(InternetAddressList* list) {
  if (list == nullptr) return {};
  const OwnedText text(internet_address_list_to_string(list, nullptr, FALSE));
  return text_or_empty(text.get());
}

// A file name that stays inside its folder: letters, digits, dots, dashes and underscores.
std::string sanitized(std::string_view name) {
  std::string safe;
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    safe += plain ? c : '_';
  }
  const std::size_t first = safe.find_first_not_of('.');
  safe = first == std::string::npos ? std::string() : safe.substr(first);
  if (safe.size() > kLongestName) safe = safe.substr(safe.size() - kLongestName);
  return safe.empty() ? "attachment" : safe;
}

struct Parts {
  std::filesystem::path root;
  std::string text;
  std::string html;
  base::List attachments;
  base::Map files;
  // What a part threw; it is not to unwind the library's C frames.
  std::exception_ptr failure;
};

std::string decoded_content(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return {};
  const Owned<GMimeStream> stream(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(content, stream.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
  return {reinterpret_cast<const char*>(bytes->data), bytes->len};
}

void keep_attachment(Parts& parts, GMimePart* part, const std::string& type) {
  const std::string name = text_or_empty(g_mime_part_get_filename(part));
  const std::string content = decoded_content(part);
  const std::string relative = base::random_uuid().substr(0, 8) + "-" + sanitized(name);
  // Empty, it would put the file wherever the process happens to be.
  if (parts.root.empty()) throw base::Error("ConfigurationError", "TMP_FILE_ROOT is not set.");
  make_private_root(parts.root);
  RunFileWriter out(parts.root, relative);
  out.write(content);
  out.close();
  parts.files.set(relative, base::Map{{"name", name}, {"content_type", type}});
  parts.attachments.emplace_back(base::Map{{"name", name.empty() ? sanitized(name) : name},
                                           {"content_type", type},
                                           {"size", static_cast<std::int64_t>(content.size())},
                                           {"file", relative}});
}

void take_part(GMimeObject* /*parent*/, GMimeObject* object, gpointer data) {
  auto& parts = *static_cast<Parts*>(data);
  if (!GMIME_IS_PART(object) || parts.failure) return;
  GMimePart* part = GMIME_PART(object);
  const OwnedText mime(g_mime_content_type_get_mime_type(g_mime_object_get_content_type(object)));
  const std::string type = base::to_lower(text_or_empty(mime.get()));
  const bool text = GMIME_IS_TEXT_PART(object) && (type == "text/plain" || type == "text/html");
  if (g_mime_part_is_attachment(part) || !text) {
    try {
      keep_attachment(parts, part, type);
    } catch (...) {
      parts.failure = std::current_exception();
    }
    return;
  }
  const OwnedText content(g_mime_text_part_get_text(GMIME_TEXT_PART(object)));
  std::string& into = type == "text/html" ? parts.html : parts.text;
  if (into.empty()) into = text_or_empty(content.get());
}

// `what` names the text in an error: "The argument 'email'".
Value explode(const std::string& raw, const std::filesystem::path& root, std::string_view what) {
  start_gmime();
  const Owned<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  const Owned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  const Owned<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message) throw base::value_error("{} is no mail message.", what);

  base::Map headers;
  GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(message.get()));
  for (int at = 0; at < g_mime_header_list_get_count(list); ++at) {
    GMimeHeader* header = g_mime_header_list_get_header_at(list, at);
    const std::string name = text_or_empty(g_mime_header_get_name(header));
    const std::string value(base::trim(text_or_empty(g_mime_header_get_value(header))));
    if (const Value* earlier = headers.find(name); earlier != nullptr && earlier->is_text()) {
      headers.set(name, earlier->as_text() + ", " + value);
    } else {
      headers.set(name, value);
    }
  }
  std::string date;
  if (GDateTime* when = g_mime_message_get_date(message.get())) {
    const OwnedText iso(g_date_time_format_iso8601(when));
    date = text_or_empty(iso.get());
  }
  Parts parts{.root = root};
  g_mime_message_foreach(message.get(), take_part, &parts);
  if (parts.failure) std::rethrow_exception(parts.failure);

  base::Map exploded{
      {"headers", std::move(headers)},
      {"from", addresses(g_mime_message_get_from(message.get()))},
      {"to", addresses(g_mime_message_get_to(message.get()))},
      {"cc", addresses(g_mime_message_get_cc(message.get()))},
      {"subject", text_or_empty(g_mime_message_get_subject(message.get()))},
      {"date", date},
      {"body", base::Map{{"text", parts.text}, {"html", parts.html}}},
      {"attachments", std::move(parts.attachments)},
  };
  if (!parts.files.empty()) exploded.set("env", base::Map{{"files", std::move(parts.files)}});
  return exploded;
}

std::filesystem::path file_root(const StepCall& call) {
  return call.context.services.settings.tmp_file_root;
}

StepReturn explode_email(StepCall& call) {
  const Value& message = call.required("email");
  if (!message.is_text()) {
    throw base::Error("TypeError", base::Map{{"message", std::string(errors::qk_wf_22)}});
  }
  return explode(message.as_text(), file_root(call), "The argument 'email'");
}

// Each message taken apart; each announces its own files.
StepReturn fetch_email_and_explode(StepCall& call) {
  base::List exploded;
  for (const std::string& raw : fetch_messages(call))
    exploded.push_back(explode(raw, file_root(call), "A fetched message"));
  return exploded;
}

std::vector<Parameter> mailbox_parameters() {
  return {
      {"host", std::nullopt, "The IMAP server."},
      {"port", Value(), "Its port: 993 with TLS from the start, 143 otherwise, by default."},
      {"username", std::nullopt, "The mailbox user."},
      {"password", std::nullopt, "That user's password."},
      {"use_tls", Value(true), "Whether the connection is encrypted."},
      {"ssl", Value(true), "With use_tls: TLS from the start; false asks for STARTTLS."},
      {"verify", Value(true), "Whether the server's certificate is checked."},
      {"folder", Value("INBOX"), "The folder to read."},
      {"search", Value("UNSEEN"),
       "The IMAP search that picks the messages, such as UNSEEN or "
       "FROM \"alerts@example.com\"."},
      {"limit", Value(kDefaultLimit), "At most this many messages, the oldest first."},
      {"mark_seen", Value(true), "Whether the messages read are marked seen."},
      {"timeout", Value(kDefaultTimeout), "Seconds to wait for the server."},
  };
}

}  // namespace

void add_email_steps(FunctionTable& table) {
  table.add({.key = "fetch_email",
             .name = "fetch_email",
             .label = "Fetch Email",
             .description = "Reads messages from an IMAP folder and gives them as raw texts.",
             .parameters = mailbox_parameters(),
             .function = fetch_email});
  table.add({.key = "explode_email",
             .name = "explode_email",
             .label = "Explode Email",
             .description =
                 "Takes a raw mail message apart: headers, sender, recipients, subject, date, "
                 "text and HTML bodies, and attachments, which are saved as the run's files.",
             .parameters = {{"email", std::nullopt, "The raw message text."}},
             .function = explode_email});
  table.add({.key = "fetch_email_and_explode",
             .name = "fetch_email_and_explode",
             .label = "Fetch and Explode Email",
             .description = "Reads messages from an IMAP folder and takes each apart.",
             .parameters = mailbox_parameters(),
             .function = fetch_email_and_explode});
}

}  // namespace workflow::builtins
