#include "io/http_client.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <exception>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "base/error.h"

namespace io {

void ProxyTable::set(const std::string& name, std::string value) {
  std::lock_guard lock(mutex_);
  variables_[name] = std::move(value);
}

void ProxyTable::erase(const std::string& name) {
  std::lock_guard lock(mutex_);
  variables_.erase(name);
}

std::optional<std::string> ProxyTable::get(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto found = variables_.find(name);
  if (found == variables_.end()) return std::nullopt;
  return found->second;
}

namespace {

constexpr long kMaxRedirects = 30;
constexpr const char* kUserAgent = "brimor/1.0";

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;

struct ShareCleanup {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};

struct ListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;

// libcurl's process-wide state, counted by libcurl itself.
struct CurlLibrary {
  CurlLibrary() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw base::Error("OSError", "libcurl cannot be initialised");
    }
  }
  ~CurlLibrary() { curl_global_cleanup(); }
  CurlLibrary(const CurlLibrary&) = delete;
  CurlLibrary& operator=(const CurlLibrary&) = delete;
};

bool iequals(std::string_view left, std::string_view right) {
  return left.size() == right.size() &&
         std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

std::string lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

// "http" or "https"; anything else is refused before a connection is made.
std::string scheme_of(std::string_view url) {
  const auto end = url.find("://");
  if (end == std::string_view::npos || end == 0) {
    throw base::value_error("The URL has no scheme; only http and https URLs can be requested");
  }
  auto scheme = lower(url.substr(0, end));
  if (scheme != "http" && scheme != "https") {
    throw base::value_error("Only http and https URLs can be requested, not {}", scheme);
  }
  return scheme;
}

// The first variable of `names` that the table holds with a value, else the empty text, which
// tells libcurl to use no proxy and not to look in the process environment either.
std::string first_variable(const ProxyTable& table, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto value = table.get(name); value && !value->empty()) return *value;
  }
  return {};
}

std::string proxy_for(const ProxyTable& table, std::string_view scheme) {
  if (scheme == "https") {
    return first_variable(table, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  }
  return first_variable(table, {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// "64 MiB", or the bytes when the size is no whole number of MiB.
std::string size_text(std::int64_t bytes) {
  constexpr std::int64_t kMiB = std::int64_t{1} << 20;
  if (bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

// What libcurl's callbacks fill in while a request runs.
struct Answer {
  HttpResponse response;
  // Null: the body is kept in the response.
  const HttpClient::BodySink* sink = nullptr;
  CURL* handle = nullptr;
  // Null: the request's body is sent.
  const HttpClient::BodySource* source = nullptr;
  // The most of the body that is kept or handed on, and the setting that says so.
  std::int64_t body_limit = 0;
  std::string_view limit_setting;
  std::int64_t received = 0;
  // What the sink or the source threw, or the limit that the answer passed; libcurl's C frames
  // are not to be unwound.
  std::exception_ptr failure;

  // Ends the transfer with an error that names the limit.
  std::size_t refuse(const std::string& text) {
    failure = std::make_exception_ptr(base::Error("HTTPError", text));
    return CURL_WRITEFUNC_ERROR;
  }

  static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& answer = *static_cast<Answer*>(user);
    try {
      return answer.source->read(buffer, size * count);
    } catch (...) {
      answer.failure = std::current_exception();
      return CURL_READFUNC_ABORT;
    }
  }

  static int on_seek(void* user, curl_off_t offset, int origin) {
    auto& answer = *static_cast<Answer*>(user);
    if (offset != 0 || origin != SEEK_SET || !answer.source->rewind) return CURL_SEEKFUNC_CANTSEEK;
    try {
      answer.source->rewind();
      return CURL_SEEKFUNC_OK;
    } catch (...) {
      answer.failure = std::current_exception();
      return CURL_SEEKFUNC_FAIL;
    }
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& answer = *static_cast<Answer*>(user);
    const std::size_t length = size * count;
    long status = 0;
    if (answer.sink != nullptr) curl_easy_getinfo(answer.handle, CURLINFO_RESPONSE_CODE, &status);
    if (answer.sink != nullptr && status >= 400) {
      std::string& body = answer.response.body;
      body.append(data, std::min(length, HttpClient::kErrorBodyLimit - body.size()));
      return length;
    }
    answer.received += static_cast<std::int64_t>(length);
    if (answer.received > answer.body_limit) {
      return answer.refuse(fmt::format(
          "The answer's body is larger than {}, the most that is read of one ({}); the call was "
          "stopped there",
          size_text(answer.body_limit), answer.limit_setting));
    }
    if (answer.sink == nullptr) {
      answer.response.body.append(data, length);
      return length;
    }
    try {
      (*answer.sink)(std::string_view(data, length));
    } catch (...) {
      answer.failure = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
    return length;
  }

  // Called once per header line of every answer, the interim and redirecting ones included;
  // only the last answer's headers are kept.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& headers = static_cast<Answer*>(user)->response.headers;
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      headers.clear();
    } else if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
      auto& value = headers.back().second;
      value += ' ';
      value += trim(line);
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      headers.emplace_back(std::string(trim(line.substr(0, colon))),
                           std::string(trim(line.substr(colon + 1))));
    }
    return size * count;
  }
};

void check(CURLcode code) {
  if (code != CURLE_OK) {
    throw base::Error("OSError",
                      fmt::format("libcurl refused an option: {}", curl_easy_strerror(code)));
  }
}

template <class T>
void set(CURL* handle, CURLoption option, T value) {
  check(curl_easy_setopt(handle, option, value));
}

HeaderList header_list(const Headers& headers, bool has_body) {
  HeaderList list;
  auto append = [&](const std::string& line) {
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (head == nullptr) throw std::bad_alloc();
    // Gives the same head again once the list has one.
    if (!list) list.reset(head);
  };
  bool content_type = false;
  bool expect = false;
  for (const auto& [name, value] : headers) {
    if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      throw base::value_error("An HTTP header may hold no line break, and its name no colon");
    }
    content_type = content_type || iequals(name, "Content-Type");
    expect = expect || iequals(name, "Expect");
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = name;
    line += value.empty() ? ";" : ": ";
    line += value;
    append(line);
  }
  // Else libcurl labels every body as a form, and holds a large one back until the server asks
  // for it.
  if (has_body && !content_type) append("Content-Type:");
  if (!expect) append("Expect:");
  return list;
}

}  // namespace

struct HttpClient::Pool {
  explicit Pool(const ProxyTable& proxy_table) : proxies(proxy_table) {
    check_share(curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &Pool::lock));
    check_share(curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &Pool::unlock));
    check_share(curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this));
    check_share(curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS));
    check_share(curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION));
  }

  // A handle keeps its connections open between requests, so the last one returned is the one
  // most likely to have the wanted connection still open.
  Easy acquire() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        Easy handle = std::move(idle.back());
        idle.pop_back();
        return handle;
      }
    }
    Easy handle(curl_easy_init());
    if (!handle) throw base::Error("OSError", "libcurl cannot make a handle");
    return handle;
  }

  void release(Easy handle) {
    std::lock_guard lock(mutex);
    if (idle.size() < kMaxIdle) idle.push_back(std::move(handle));
  }

  static void check_share(CURLSHcode code) {
    if (code != CURLSHE_OK) {
      throw base::Error(
          "OSError", fmt::format("libcurl refused a share option: {}", curl_share_strerror(code)));
    }
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
  }

  // Gives a handle back to the pool however the request ends.
  class Borrowed {
   public:
    explicit Borrowed(Pool& pool) : pool_(pool), handle_(pool.acquire()) {}
    ~Borrowed() { pool_.release(std::move(handle_)); }
    Borrowed(const Borrowed&) = delete;
    Borrowed& operator=(const Borrowed&) = delete;

    CURL* get() const { return handle_.get(); }

   private:
    Pool& pool_;
    Easy handle_;
  };

  static constexpr std::size_t kMaxIdle = 32;

  const ProxyTable& proxies;
  CurlLibrary library;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::unique_ptr<CURLSH, ShareCleanup> share{curl_share_init()};
  std::mutex mutex;
  std::vector<Easy> idle;  // guarded by mutex
};

HttpClient::HttpClient(const ProxyTable& proxies, HttpLimits limits)
    : pool_(std::make_unique<Pool>(proxies)), limits_(limits) {}

HttpClient::~HttpClient() = default;

HttpResponse HttpClient::send(const HttpRequest& request, const HttpOptions& options) {
  return perform(request, options, nullptr);
}

HttpResponse HttpClient::download(const HttpRequest& request, const HttpOptions& options,
                                  const BodySink& sink) {
  return perform(request, options, &sink);
}

HttpResponse HttpClient::upload(const HttpRequest& request, const HttpOptions& options,
                                const BodySource& source) {
  return perform(request, options, nullptr, &source);
}

HttpResponse HttpClient::perform(const HttpRequest& request, const HttpOptions& options,
                                 const BodySink* sink, const BodySource* source) {
  const auto scheme = scheme_of(request.target);
  const auto limit = options.deadline.bound(options.timeout);
  const bool deadline_binds = limit < options.timeout;
  const bool has_body = source != nullptr || !request.body.empty() ||
                        (request.method != "GET" && request.method != "HEAD");
  const auto headers = header_list(request.headers, has_body);
  const auto proxy = proxy_for(pool_->proxies, scheme);
  const auto no_proxy = first_variable(pool_->proxies, {"no_proxy", "NO_PROXY"});

  Pool::Borrowed easy(*pool_);
  CURL* handle = easy.get();
  curl_easy_reset(handle);
  std::array<char, CURL_ERROR_SIZE> error{};
  Answer answer{
      .sink = sink,
      .handle = handle,
      .source = source,
      .body_limit = sink != nullptr ? limits_.download_bytes : limits_.answer_bytes,
      .limit_setting = sink != nullptr ? "HTTP_DOWNLOAD_LIMIT_MB" : "HTTP_ANSWER_LIMIT_MB"};
  set(handle, CURLOPT_ERRORBUFFER, error.data());
  set(handle, CURLOPT_SHARE, pool_->share.get());
  set(handle, CURLOPT_NOSIGNAL, 1L);
  set(handle, CURLOPT_URL, request.target.c_str());
  set(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  set(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(handle, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  set(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  set(handle, CURLOPT_SSL_VERIFYPEER, options.verify ? 1L : 0L);
  set(handle, CURLOPT_SSL_VERIFYHOST, options.verify ? 2L : 0L);
  set(handle, CURLOPT_PROXY, proxy.c_str());
  set(handle, CURLOPT_NOPROXY, no_proxy.c_str());
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  set(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(milliseconds, 1)));
  set(handle, CURLOPT_ACCEPT_ENCODING, "");
  set(handle, CURLOPT_USERAGENT, kUserAgent);
  set(handle, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "HEAD") {
    set(handle, CURLOPT_NOBODY, 1L);
  } else if (!has_body) {
    set(handle, CURLOPT_HTTPGET, 1L);
  } else if (source != nullptr) {
    set(handle, CURLOPT_POST, 1L);
    set(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(source->size));
    set(handle, CURLOPT_READFUNCTION, &Answer::on_read);
    set(handle, CURLOPT_READDATA, &answer);
    set(handle, CURLOPT_SEEKFUNCTION, &Answer::on_seek);
    set(handle, CURLOPT_SEEKDATA, &answer);
    if (request.method != "POST") set(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    set(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(handle, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST") set(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  set(handle, CURLOPT_WRITEFUNCTION, &Answer::on_body);
  set(handle, CURLOPT_WRITEDATA, &answer);
  set(handle, CURLOPT_HEADERFUNCTION, &Answer::on_header);
  set(handle, CURLOPT_HEADERDATA, &answer);

  const CURLcode code = curl_easy_perform(handle);
  if (answer.failure) std::rethrow_exception(answer.failure);
  if (code == CURLE_OPERATION_TIMEDOUT && (deadline_binds || options.deadline.passed())) {
    throw base::SoftTimeLimitExceeded();
  }
  if (code != CURLE_OK) {
    std::string message = error[0] != '\0' ? error.data() : curl_easy_strerror(code);
    if (code == CURLE_UNSUPPORTED_PROTOCOL) throw base::Error("ValueError", message);
    throw base::Error("ConnectionError", message);
  }
  long status = 0;
  check(curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status));
  answer.response.status = static_cast<int>(status);
  return std::move(answer.response);
}

}  // namespace io
