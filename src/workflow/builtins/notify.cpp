#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <fmt/core.h>
#include <poll.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/text.h"
#include "base/time.h"
#include "base/value.h"
#include "workflow/builtins/arguments.h"
#include "workflow/builtins/connection.h"
#include "workflow/builtins/entries.h"
#include "workflow/builtins/password_store.h"
#include "workflow/builtins/run_files.h"
#include "workflow/models/family.h"

// Messages to people: mail over SMTP, and a line in an IRC channel.
namespace workflow::builtins {
namespace {

using base::Value;

constexpr std::int64_t kDefaultTimeout = 30;
constexpr std::size_t kIrcPiece = 400;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using List = std::unique_ptr<curl_slist, ListDeleter>;

Easy new_easy() {
  Easy easy(curl_easy_init());
  if (!easy) throw base::Error("ConnectionError", "No transfer handle could be made.");
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  return easy;
}

long milliseconds(base::Duration limit) {
  return static_cast<long>(std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
}

// ---- Mail settings ----

// The mail settings file's values: KEY = value lines, read and never run. The file that the
// repository ships (brimor/config) holds these defaults, so that the API finds every line to set.
struct MailSettings {
  std::string host = "127.0.0.1";
  int port = 25;
  std::string user;
  std::string password;
  bool use_tls = false;
  std::int64_t timeout = kDefaultTimeout;
  std::string from;
};

// A quoted text's inside, a backslash standing for the character after it; an unquoted value
// with its quotes removed.
std::string unquoted(std::string_view value) {
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    std::string inside;
    for (std::size_t at = 1; at + 1 < value.size(); ++at) {
      if (value[at] == '\\' && at + 2 < value.size()) ++at;
      inside += value[at];
    }
    return inside;
  }
  return base::replace_all(value, "'", "");
}

std::optional<std::int64_t> whole_number(std::string_view value) {
  std::int64_t number = 0;
  const char* end = value.data() + value.size();
  const char* start = value.data() + (!value.empty() && value.front() == '+' ? 1 : 0);
  const auto [stop, failure] = std::from_chars(start, end, number);
  if (failure != std::errc() || stop != end || start == end) return std::nullopt;
  return number;
}

MailSettings read_mail_settings(const std::filesystem::path& file) {
  MailSettings settings;
  if (file.empty()) return settings;
  std::ifstream in(file);
  if (!in) return settings;
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos || line.empty() || base::trim(line.substr(0, 1)).empty()) {
      continue;
    }
    const std::string key(base::trim(std::string_view(line).substr(0, equals)));
    const std::string_view value = base::trim(std::string_view(line).substr(equals + 1));
    const auto number = [&](std::int64_t& into) {
      if (const auto read = whole_number(value)) into = *read;
    };
    if (key == "SMTP_HOST") {
      settings.host = unquoted(value);
    } else if (key == "EMAIL_PORT") {
      std::int64_t port = settings.port;
      number(port);
      if (port > 0 && port < 65536) settings.port = static_cast<int>(port);
    } else if (key == "EMAIL_HOST_USER") {
      settings.user = unquoted(value);
    } else if (key == "EMAIL_HOST_PASSWORD") {
      settings.password = unquoted(value);
    } else if (key == "EMAIL_USE_TLS") {
      settings.use_tls = value == "True";
    } else if (key == "EMAIL_TIMEOUT") {
      number(settings.timeout);
    } else if (key == "DEFAULT_FROM_EMAIL") {
      settings.from = unquoted(value);
    }
  }
  return settings;
}

// ---- The message ----

// The bare address of "Name <address>", or the text itself.
std::string address_of(const std::string& text) {
  const std::size_t open = text.rfind('<');
  const std::size_t close = text.rfind('>');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    return text.substr(open + 1, close - open - 1);
  }
  return std::string(base::trim(text));
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
}

// A header value that is plain ASCII as it is, or else as an encoded word.
std::string header_text(const std::string& text) {
  if (is_ascii(text)) return text;
  return "=?UTF-8?B?" + base::to_base64(text) + "?=";
}

// Base64 in lines of 76 characters.
std::string base64_lines(std::string_view bytes) {
  const std::string encoded = base::to_base64(bytes);
  std::string lines;
  for (std::size_t at = 0; at < encoded.size(); at += 76) {
    lines += encoded.substr(at, 76) + "\r\n";
  }
  return lines;
}

struct Attachment {
  std::string name;
  std::string content;
};

std::string text_part(std::string_view subtype, std::string_view text) {
  return fmt::format(
      "Content-Type: text/{}; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n{}",
      subtype, base64_lines(text));
}

std::string boundary() { return "=_" + base::random_uuid(); }

std::string compose(const std::vector<std::pair<std::string, std::string>>& headers,
                    const std::string& text, const std::optional<std::string>& html,
                    const std::vector<Attachment>& attachments) {
  std::string body;
  std::string type;
  if (html) {
    const std::string mark = boundary();
    type = "multipart/alternative; boundary=\"" + mark + "\"";
    body = fmt::format("--{0}\r\n{1}--{0}\r\n{2}--{0}--\r\n", mark, text_part("plain", text),
                       text_part("html", *html));
  }
  if (!attachments.empty()) {
    const std::string mark = boundary();
    std::string mixed = "--" + mark + "\r\n";
    mixed += html ? "Content-Type: " + type + "\r\n\r\n" + body : text_part("plain", text);
    for (const Attachment& attachment : attachments) {
      mixed += fmt::format(
          "--{}\r\nContent-Type: application/octet-stream; name=\"{}\"\r\n"
          "Content-Disposition: attachment; filename=\"{}\"\r\n"
          "Content-Transfer-Encoding: base64\r\n\r\n{}",
          mark, attachment.name, attachment.name, base64_lines(attachment.content));
    }
    mixed += "--" + mark + "--\r\n";
    type = "multipart/mixed; boundary=\"" + mark + "\"";
    body = std::move(mixed);
  }
  std::string message;
  for (const auto& [name, value] : headers) {
    message.append(name).append(": ").append(value).append("\r\n");
  }
  message += "MIME-Version: 1.0\r\n";
  if (type.empty()) return message + text_part("plain", text);
  return message + "Content-Type: " + type + "\r\n\r\n" + body;
}

// A file below the run file folder, by its path relative to it.
Attachment read_attachment(const std::filesystem::path& root, const std::string& relative,
                           std::int64_t most_bytes) {
  if (root.empty()) throw base::Error("ConfigurationError", "TMP_FILE_ROOT is not set.");
  std::string content = read_run_file(root, relative, "attachments", most_bytes);
  std::string name = std::filesystem::path(relative).filename().string();
  std::replace_if(
      name.begin(), name.end(), [](char c) { return c == '"' || c == '\\'; }, '_');
  return {header_text(name), std::move(content)};
}

struct Upload {
  std::string_view data;
  std::size_t sent = 0;
};

std::size_t read_upload(char* into, std::size_t size, std::size_t count, void* user) {
  auto& upload = *static_cast<Upload*>(user);
  const std::size_t length = std::min(size * count, upload.data.size() - upload.sent);
  std::copy_n(upload.data.data() + upload.sent, length, into);
  upload.sent += length;
  return length;
}

StepReturn send_email(StepCall& call) {
  const base::Settings& service = call.context.services.settings;
  MailSettings server = read_mail_settings(service.mail_settings_file);
  // The mail settings API keeps the password in the store and leaves the file's line empty.
  if (std::optional<std::string> stored =
          PasswordStore(service, call.context.family.db()).get(kMailPasswordName)) {
    server.password = std::move(*stored);
  }
  server.host = one_line("smtp_host", optional_text(call, "smtp_host", server.host));
  server.port = optional_port(call, "smtp_port", server.port);
  server.user = optional_text(call, "smtp_user", server.user);
  server.password = optional_text(call, "smtp_password", server.password);
  server.use_tls = optional_flag(call, "use_tls", server.use_tls);

  const std::vector<std::string> to = text_list(call, "to");
  const std::vector<std::string> cc = text_list(call, "cc");
  const std::vector<std::string> bcc = text_list(call, "bcc");
  if (to.empty() && cc.empty() && bcc.empty()) {
    throw base::value_error("The argument 'to' must name at least one recipient.");
  }
  const std::string from = one_line("from", optional_text(call, "from", server.from));
  if (from.empty()) {
    throw base::value_error(
        "The argument 'from' is needed: the mail settings give no DEFAULT_FROM_EMAIL.");
  }
  const std::string subject = one_line("subject", optional_text(call, "subject", ""));
  const std::string text = optional_text(call, "body", "");
  const Value& html_given = call.argument("html");
  std::optional<std::string> html;
  if (!html_given.is_null()) html = optional_text(call, "html", "");

  // The attachments together are held in memory, and once more as they are encoded.
  std::vector<Attachment> attachments;
  std::int64_t left = service.http_answer_limit;
  for (const std::string& relative : text_list(call, "attachments")) {
    attachments.push_back(read_attachment(service.tmp_file_root, relative, left));
    left -= static_cast<std::int64_t>(attachments.back().content.size());
  }
  const base::Duration limit =
      wait_limit(call, "timeout", std::max<std::int64_t>(1, server.timeout));

  const std::string message_id = "<" + base::random_uuid() + "@brimor>";
  std::vector<std::pair<std::string, std::string>> headers{
      {"From", from},
      {"Subject", header_text(subject)},
      {"Message-ID", message_id},
      {"Date", base::format_time("%a, %d %b %Y %H:%M:%S +0000", base::now())}};
  if (!to.empty()) headers.emplace_back("To", base::join(to, ", "));
  if (!cc.empty()) headers.emplace_back("Cc", base::join(cc, ", "));
  const std::string message = compose(headers, text, html, attachments);

  Easy easy = new_easy();
  CURL* handle = easy.get();
  const bool implicit_tls = server.use_tls && server.port == 465;
  const std::string url =
      fmt::format("{}://{}:{}", implicit_tls ? "smtps" : "smtp", server.host, server.port);
  List recipients;
  for (const auto* group : {&to, &cc, &bcc}) {
    for (const std::string& each : *group) {
      curl_slist* grown = curl_slist_append(recipients.get(), address_of(each).c_str());
      if (grown == nullptr) throw base::Error("ConnectionError", "Out of memory.");
      // The list keeps its head once it has one.
      if (!recipients) recipients.reset(grown);
    }
  }
  const std::string envelope_from = address_of(from);
  Upload upload{message};
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(handle, CURLOPT_MAIL_FROM, envelope_from.c_str());
  curl_easy_setopt(handle, CURLOPT_MAIL_RCPT, recipients.get());
  curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(handle, CURLOPT_READFUNCTION, read_upload);
  curl_easy_setopt(handle, CURLOPT_READDATA, &upload);
  curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, milliseconds(limit));
  const TunnelProxy proxy = tunnel_proxy(call.context.services.proxies);
  curl_easy_setopt(handle, CURLOPT_PROXY, proxy.proxy.c_str());
  curl_easy_setopt(handle, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPPROXYTUNNEL, proxy.proxy.empty() ? 0L : 1L);
  if (server.use_tls && !implicit_tls) curl_easy_setopt(handle, CURLOPT_USE_SSL, CURLUSESSL_ALL);
  if (!server.user.empty()) {
    curl_easy_setopt(handle, CURLOPT_USERNAME, server.user.c_str());
    curl_easy_setopt(handle, CURLOPT_PASSWORD, server.password.c_str());
  }
  const CURLcode code = call.context.unlocked([&] { return curl_easy_perform(handle); });
  if (code != CURLE_OK) {
    throw base::Error("SMTPError", fmt::format("Sending mail through {}:{} failed: {}.",
                                               server.host, server.port, curl_easy_strerror(code)));
  }
  base::List sent_to;
  for (const auto* group : {&to, &cc, &bcc}) {
    for (const std::string& each : *group) sent_to.emplace_back(address_of(each));
  }
  return base::Map{{"message_id", message_id}, {"recipients", std::move(sent_to)}};
}

// ---- IRC ----

// One IRC connection over a transfer handle that only connects, plain or with TLS.
class IrcLine {
 public:
  IrcLine(const std::string& host, int port, bool tls, bool verify, base::Duration limit,
          const TunnelProxy& proxy)
      : easy_(new_easy()), end_(std::chrono::steady_clock::now() + limit) {
    const std::string url = fmt::format("{}://{}:{}", tls ? "https" : "http", host, port);
    curl_easy_setopt(easy_.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_.get(), CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(easy_.get(), CURLOPT_CONNECTTIMEOUT_MS, milliseconds(limit));
    curl_easy_setopt(easy_.get(), CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
    curl_easy_setopt(easy_.get(), CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
    // The URL's scheme only picks plain or TLS: without a proxy of its own the handle would take
    // one from the process environment for it.
    curl_easy_setopt(easy_.get(), CURLOPT_PROXY, proxy.proxy.c_str());
    curl_easy_setopt(easy_.get(), CURLOPT_NOPROXY, proxy.no_proxy.c_str());
    curl_easy_setopt(easy_.get(), CURLOPT_HTTPPROXYTUNNEL, proxy.proxy.empty() ? 0L : 1L);
    const CURLcode code = curl_easy_perform(easy_.get());
    if (code != CURLE_OK)
      fail(fmt::format("cannot connect to {}:{}: {}", host, port, curl_easy_strerror(code)));
    curl_socket_t socket = CURL_SOCKET_BAD;
    curl_easy_getinfo(easy_.get(), CURLINFO_ACTIVESOCKET, &socket);
    socket_ = socket;
  }

  void send(const std::string& line) {
    const std::string wire = line + "\r\n";
    std::size_t done = 0;
    while (done < wire.size()) {
      std::size_t sent = 0;
      const CURLcode code =
          curl_easy_send(easy_.get(), wire.data() + done, wire.size() - done, &sent);
      if (code == CURLE_AGAIN) {
        wait(POLLOUT);
        continue;
      }
      if (code != CURLE_OK) fail(curl_easy_strerror(code));
      done += sent;
    }
  }

  // The next line from the server, without its line end; nothing once the server has closed.
  std::optional<std::string> receive() {
    while (true) {
      const std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      char chunk[4096];
      std::size_t got = 0;
      const CURLcode code = curl_easy_recv(easy_.get(), chunk, sizeof chunk, &got);
      if (code == CURLE_AGAIN) {
        wait(POLLIN);
        continue;
      }
      if (code != CURLE_OK) fail(curl_easy_strerror(code));
      if (got == 0) return std::nullopt;
      buffer_.append(chunk, got);
      if (buffer_.size() > 65536) fail("the server sent an overlong line");
    }
  }

  [[noreturn]] static void fail(const std::string& why) {
    throw base::Error("IRCError", "The IRC notification failed: " + why + ".");
  }

 private:
  void wait(short events) const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) fail("the server did not answer in time");
    pollfd watched{.fd = static_cast<int>(socket_), .events = events, .revents = 0};
    if (::poll(&watched, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30))) == 0) {
      fail("the server did not answer in time");
    }
  }

  Easy easy_;
  std::chrono::steady_clock::time_point end_;
  curl_socket_t socket_ = CURL_SOCKET_BAD;
  std::string buffer_;
};

// The command and the parameters of a server line, its prefix left out.
std::vector<std::string> words_of(std::string_view line) {
  if (!line.empty() && line.front() == ':') {
    const std::size_t space = line.find(' ');
    line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  }
  std::vector<std::string> words;
  while (!line.empty()) {
    if (line.front() == ':') {
      words.emplace_back(line.substr(1));
      break;
    }
    const std::size_t space = line.find(' ');
    words.emplace_back(line.substr(0, space));
    line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  }
  return words;
}

// Reads until the wanted reply; answers pings, fails on an error reply or a closed line.
void await_reply(IrcLine& line, std::initializer_list<std::string_view> wanted,
                 std::string_view doing) {
  while (const std::optional<std::string> received = line.receive()) {
    const std::vector<std::string> words = words_of(*received);
    if (words.empty()) continue;
    const std::string& command = words.front();
    if (command == "PING") {
      line.send("PONG :" + (words.size() > 1 ? words[1] : std::string()));
    } else if (std::find(wanted.begin(), wanted.end(), command) != wanted.end()) {
      return;
    } else if (command == "ERROR" ||
               (command.size() == 3 && (command[0] == '4' || command[0] == '5'))) {
      IrcLine::fail(fmt::format("{} was refused: {}", doing,
                                base::to_valid_utf8(base::first_code_points(*received, 300))));
    }
  }
  IrcLine::fail(fmt::format("the server closed the connection while {}", doing));
}

// Pieces of at most kIrcPiece bytes, cut between code points.
std::vector<std::string> pieces_of(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(start + kIrcPiece, text.size());
    while (end < text.size() && end > start && (text[end] & 0xC0) == 0x80) --end;
    pieces.push_back(text.substr(start, end - start));
    start = end;
  }
  return pieces;
}

std::string one_word(std::string_view name, const std::string& text) {
  if (text.empty() || text.find_first_of(" ,\r\n\a") != std::string::npos ||
      text.find('\0') != std::string::npos) {
    throw base::value_error("The argument '{}' must be one word without commas or line breaks.",
                            name);
  }
  return text;
}

StepReturn irc_notify(StepCall& call) {
  const std::string& host = one_line("host", required_text(call, "host"));
  const bool tls = optional_flag(call, "use_tls", false);
  const int port = optional_port(call, "port", tls ? 6697 : 6667);
  const std::string nick = one_word("nick", optional_text(call, "nick", "brimor"));
  std::string channel = one_word("channel", required_text(call, "channel"));
  if (channel.front() != '#' && channel.front() != '&') channel.insert(0, "#");
  const std::string& message = one_line("text", required_text(call, "text"));
  const std::string password = one_line("password", optional_text(call, "password", ""));
  const std::string channel_key = one_line("channel_key", optional_text(call, "channel_key", ""));
  const bool verify = optional_flag(call, "verify", true);
  const base::Duration limit = wait_limit(call, "timeout", kDefaultTimeout);

  const TunnelProxy proxy = tunnel_proxy(call.context.services.proxies);
  call.context.unlocked([&] {
    IrcLine line(host, port, tls, verify, limit, proxy);
    if (!password.empty()) line.send("PASS " + password);
    line.send("NICK " + nick);
    line.send("USER " + nick + " 0 * :" + nick);
    await_reply(line, {"001"}, "logging in");
    line.send("JOIN " + channel + (channel_key.empty() ? "" : " " + channel_key));
    await_reply(line, {"366", "JOIN"}, "joining " + channel);
    for (const std::string& piece : pieces_of(message))
      line.send(fmt::format("PRIVMSG {} :{}", channel, piece));
    line.send("QUIT :done");
    while (const std::optional<std::string> received = line.receive()) {
      const std::vector<std::string> words = words_of(*received);
      if (!words.empty() && words.front() == "ERROR") break;
    }
  });
  return base::Map{{"channel", channel}, {"sent", true}};
}

}  // namespace

void add_notify_steps(FunctionTable& table) {
  table.add({.key = "send_email",
             .name = "send_email",
             .label = "Send Email",
             .description =
                 "Sends a mail over SMTP. The server comes from the mail settings file unless the "
                 "step names its own. Attachments are files of the run's file folder.",
             .parameters =
                 {
                     {"to", std::nullopt,
                      "Recipients: a list, or a text of addresses separated "
                      "by commas."},
                     {"cc", Value(base::List{}), "Recipients shown as copied."},
                     {"bcc", Value(base::List{}), "Recipients that no header shows."},
                     {"subject", Value(""), "The subject line."},
                     {"body", Value(""), "The plain-text body."},
                     {"html", Value(), "An HTML body, sent beside the plain one."},
                     {"from", Value(), "The sender; the mail settings' default sender otherwise."},
                     {"attachments", Value(base::List{}),
                      "Paths of files, relative to the run's file folder."},
                     {"smtp_host", Value(), "The SMTP server, in place of the mail settings'."},
                     {"smtp_port", Value(), "Its port."},
                     {"smtp_user", Value(), "The user to log in as."},
                     {"smtp_password", Value(), "That user's password."},
                     {"use_tls", Value(),
                      "Whether the connection must be encrypted (STARTTLS, "
                      "or TLS from the start on port 465)."},
                     {"timeout", Value(), "Seconds to wait for the server."},
                 },
             .function = send_email});
  table.add({.key = "send_irc_notification",
             .name = "irc_notify",
             .label = "Send IRC Notification",
             .description = "Joins an IRC channel, says the message there and leaves.",
             .parameters =
                 {
                     {"host", std::nullopt, "The IRC server."},
                     {"port", Value(), "Its port: 6667, or 6697 with TLS, by default."},
                     {"use_tls", Value(false), "Whether to connect with TLS."},
                     {"verify", Value(true), "Whether the server's TLS certificate is checked."},
                     {"nick", Value("brimor"), "The nickname to use."},
                     {"password", Value(), "The server password, if the server wants one."},
                     {"channel", std::nullopt, "The channel, such as #alerts."},
                     {"channel_key", Value(), "The channel's key, if it has one."},
                     {"text", std::nullopt, "The message, on one line."},
                     {"timeout", Value(kDefaultTimeout), "Seconds to wait for the server."},
                 },
             .function = irc_notify});
}

}  // namespace workflow::builtins
