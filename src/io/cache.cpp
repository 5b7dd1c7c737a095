#include "io/cache.h"

#include <cerrno>
#include <charconv>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <hiredis/hiredis.h>

#include "base/error.h"
#include "base/json.h"

namespace io {
namespace {

using Context = std::unique_ptr<redisContext, decltype(&redisFree)>;
using Reply = std::unique_ptr<redisReply, decltype(&freeReplyObject)>;

constexpr timeval kConnectTimeout{.tv_sec = 2, .tv_usec = 0};
constexpr timeval kCommandTimeout{.tv_sec = 3, .tv_usec = 0};

// Sets a missing counter to its initial value and lifetime, then counts, in one step of the server.
constexpr std::string_view kIncrement = R"(
if redis.call('EXISTS', KEYS[1]) == 0 then
  redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2])
end
return redis.call('INCR', KEYS[1]))";

// Where a redis://[user:password@]host[:port][/database] URL points.
struct Address {
  std::string host;
  int port = 6379;
  std::string user;
  std::string password;
  int database = 0;
};

Address parse_address(const std::string& url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme() != "redis" || parsed->host().empty()) {
    throw base::value_error("the cache's URL is no redis://host:port/database URL");
  }
  Address address;
  address.host = parsed->host();
  if (parsed->has_port()) address.port = parsed->port_number();
  address.user = parsed->user();
  address.password = parsed->password();
  const std::string path = parsed->path();
  if (path.size() > 1) {
    const char* first = path.data() + 1;
    const char* end = path.data() + path.size();
    const auto [stop, failure] = std::from_chars(first, end, address.database);
    if (failure != std::errc() || stop != end || address.database < 0) {
      throw base::value_error("the cache's URL names no database number");
    }
  }
  return address;
}

// One command with binary-safe arguments. A reply is missing when the connection failed.
Reply command(redisContext* context, const std::vector<std::string_view>& arguments) {
  std::vector<const char*> texts;
  std::vector<std::size_t> lengths;
  for (const std::string_view argument : arguments) {
    texts.push_back(argument.data());
    lengths.push_back(argument.size());
  }
  return {static_cast<redisReply*>(redisCommandArgv(context, static_cast<int>(texts.size()),
                                                    texts.data(), lengths.data())),
          &freeReplyObject};
}

// Replies by which the server says that it cannot serve for now.
bool means_unavailable(std::string_view error) {
  for (const std::string_view prefix : {"LOADING", "BUSY", "TRYAGAIN", "MASTERDOWN", "NOAUTH"}) {
    if (error.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

struct Cache::Pool {
  Address address;
  std::mutex mutex;
  std::vector<Context> idle;  // guarded by mutex

  Context connect() const;
  Context take(bool& reused);
  void give_back(Context context);
  // Runs one command on a pooled connection. A connection that the server dropped since it was last
  // used fails at once, and the command goes once more over a new one.
  Reply run(const std::vector<std::string_view>& arguments);
  std::string where() const { return address.host + ":" + std::to_string(address.port); }
};

Context Cache::Pool::connect() const {
  Context context(redisConnectWithTimeout(address.host.c_str(), address.port, kConnectTimeout),
                  &redisFree);
  if (!context) throw base::Unavailable("the cache: out of memory");
  if (context->err != 0) {
    throw base::Unavailable(
        fmt::format("cannot connect to the cache at {}: {}", where(), context->errstr));
  }
  redisSetTimeout(context.get(), kCommandTimeout);
  redisEnableKeepAlive(context.get());
  const auto check = [&](Reply reply, std::string_view what) {
    if (!reply) {
      throw base::Unavailable(fmt::format("the cache at {} failed: {}", where(), context->errstr));
    }
    if (reply->type == REDIS_REPLY_ERROR) {
      throw base::Unavailable(fmt::format("the cache at {} refused {}", where(), what));
    }
  };
  if (!address.password.empty()) {
    check(address.user.empty() ? command(context.get(), {"AUTH", address.password})
                               : command(context.get(), {"AUTH", address.user, address.password}),
          "the password");
  }
  if (address.database != 0) {
    const std::string database = std::to_string(address.database);
    check(command(context.get(), {"SELECT", database}), "the database number");
  }
  return context;
}

Context Cache::Pool::take(bool& reused) {
  {
    const std::lock_guard lock(mutex);
    if (!idle.empty()) {
      Context context = std::move(idle.back());
      idle.pop_back();
      reused = true;
      return context;
    }
  }
  reused = false;
  return connect();
}

void Cache::Pool::give_back(Context context) {
  const std::lock_guard lock(mutex);
  idle.push_back(std::move(context));
}

Reply Cache::Pool::run(const std::vector<std::string_view>& arguments) {
  for (bool retry = true;; retry = false) {
    bool reused = false;
    Context context = take(reused);
    Reply reply = command(context.get(), arguments);
    if (!reply) {
      const int error = errno;
      // The server closed a connection that lay idle, as it does when it restarts: the command
      // never reached it, and the other idle connections are just as stale. A time-out is no such
      // sign.
      const bool dropped =
          context->err == REDIS_ERR_EOF ||
          (context->err == REDIS_ERR_IO && (error == ECONNRESET || error == EPIPE));
      if (reused && dropped && retry) {
        const std::lock_guard lock(mutex);
        idle.clear();
        continue;
      }
      throw base::Unavailable(fmt::format("the cache at {} failed: {}", where(), context->errstr));
    }
    give_back(std::move(context));
    if (reply->type == REDIS_REPLY_ERROR) {
      const std::string_view error(reply->str, reply->len);
      if (means_unavailable(error)) {
        throw base::Unavailable(fmt::format("the cache at {} cannot serve: {}", where(), error));
      }
      throw base::Error("CacheError", fmt::format("the cache refused {}: {}", arguments[0], error));
    }
    return reply;
  }
}

Cache::Cache(const std::string& url) : pool_(std::make_unique<Pool>()) {
  pool_->address = parse_address(url);
}

Cache::~Cache() = default;

std::optional<base::Value> Cache::get(std::string_view key) {
  const Reply reply = pool_->run({"GET", key});
  if (reply->type == REDIS_REPLY_NIL) return std::nullopt;
  return base::parse_json(std::string_view(reply->str, reply->len));
}

void Cache::set(std::string_view key, const base::Value& value,
                std::optional<std::chrono::seconds> lifetime) {
  const std::string json = base::to_json(value);
  if (!lifetime) {
    pool_->run({"SET", key, json});
    return;
  }
  if (lifetime->count() <= 0) throw base::value_error("a cache entry's lifetime must be positive");
  const std::string seconds = std::to_string(lifetime->count());
  pool_->run({"SET", key, json, "EX", seconds});
}

void Cache::erase(std::string_view key) { pool_->run({"DEL", key}); }

std::int64_t Cache::increment(std::string_view key, std::int64_t initial,
                              std::chrono::seconds lifetime) {
  if (lifetime.count() <= 0) throw base::value_error("a counter's lifetime must be positive");
  const std::string start = std::to_string(initial);
  const std::string seconds = std::to_string(lifetime.count());
  const Reply reply = pool_->run({"EVAL", kIncrement, "1", key, start, seconds});
  if (reply->type != REDIS_REPLY_INTEGER) {
    throw base::Error("CacheError", "the cache answered an increment with no number");
  }
  return reply->integer;
}

}  // namespace io
