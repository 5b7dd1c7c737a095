#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/id.h"
#include "base/time.h"
#include "base/value.h"

struct pg_result;

namespace io {

// The server refused a statement. Its kind is "IntegrityError", "DataError" or "DatabaseError".
// A lost connection, a shutdown and a deadlock are base::Unavailable instead.
class SqlError : public base::Error {
 public:
  SqlError(std::string sqlstate, std::string constraint, const std::string& text);

  const std::string& sqlstate() const { return sqlstate_; }
  // The violated constraint, if any.
  const std::string& constraint() const { return constraint_; }
  bool is_unique_violation() const { return sqlstate_ == "23505"; }
  bool is_foreign_key_violation() const { return sqlstate_ == "23503"; }
  // The session's statement_timeout cut the statement short (or it was cancelled).
  bool is_statement_timeout() const { return sqlstate_ == "57014"; }

 private:
  std::string sqlstate_;
  std::string constraint_;
};

// A bound value, in PostgreSQL's text form. A text that holds NUL is refused as a DataError when
// its statement runs.
class Param {
 public:
  // NOLINTBEGIN(google-explicit-constructor): parameters are written as plain values.
  Param(std::nullopt_t) {}
  template <std::same_as<bool> B>
  Param(B flag) : text_(flag ? "t" : "f") {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) Param(I number) : text_(std::to_string(number)) {}
  Param(double number);
  Param(std::string text) : text_(std::move(text)) {}
  Param(std::string_view text) : text_(text) {}
  Param(const char* text) : text_(text) {}
  Param(base::Time time);
  template <class Tag>
  Param(base::Id<Tag> id) : Param(id.value) {}
  template <class T>
  Param(const std::optional<T>& maybe) : Param(maybe ? Param(*maybe) : Param(std::nullopt)) {}
  // An array.
  Param(const std::vector<Param>& elements);
  template <class T>
  Param(const std::vector<T>& elements)
      : Param(std::vector<Param>(elements.begin(), elements.end())) {}
  // NOLINTEND(google-explicit-constructor)

  static Param json(const base::Value& value);

  // Empty for NULL.
  const std::optional<std::string>& text() const { return text_; }

 private:
  std::optional<std::string> text_;
};

struct Statement {
  std::string sql;
  std::vector<Param> params;
  // Prepared once per connection. Turn it off for SQL that is composed per request, so that each
  // execution is planned for its own values.
  bool prepare = true;

  // Adds a parameter and gives its placeholder, "$3".
  std::string bind(Param param);
};

// One column of one row; valid while its Result lives.
class Field {
 public:
  explicit Field(std::optional<std::string_view> text) : text_(text) {}

  bool is_null() const { return !text_; }
  // NULL is the empty text, the empty array and the null Value; the others throw on it.
  std::string text() const;
  std::vector<std::string> texts() const;
  base::Value json() const;
  std::int64_t integer() const;
  double number() const;
  bool boolean() const;
  base::Time time() const;
  template <class Id>
  Id id() const {
    return Id{integer()};
  }

  std::optional<std::string> optional_text() const;
  std::optional<std::int64_t> optional_integer() const;
  std::optional<base::Time> optional_time() const;
  template <class Id>
  std::optional<Id> optional_id() const {
    return is_null() ? std::nullopt : std::optional(id<Id>());
  }

 private:
  std::optional<std::string_view> text_;
};

// Shares its Result's rows, so it may outlive the Result.
class Row {
 public:
  Row(std::shared_ptr<pg_result> result, int number)
      : result_(std::move(result)), number_(number) {}

  Field operator[](int column) const;
  Field operator[](std::string_view column) const;
  // Every column by name, typed by its SQL type; times are ISO 8601 texts.
  base::Map to_map() const;

 private:
  std::shared_ptr<pg_result> result_;
  int number_;
};

class Result {
 public:
  // Takes ownership.
  explicit Result(pg_result* result);

  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  auto begin() const { return rows_.begin(); }
  auto end() const { return rows_.end(); }
  const Row& operator[](std::size_t row) const { return rows_.at(row); }
  // The first column of the first row.
  Field scalar() const { return (*this)[0][0]; }
  // How many rows an INSERT, UPDATE or DELETE touched.
  std::int64_t affected() const;

 private:
  std::shared_ptr<pg_result> result_;
  std::vector<Row> rows_;
};

// One PostgreSQL session, for one thread at a time. It never reconnects, since a new session would
// hold none of the old one's locks: once broken, every call throws base::Unavailable.
// What every session of a pool starts with.
struct SessionOptions {
  // A statement that runs longer fails with SQLSTATE 57014 (see is_statement_timeout()). Zero
  // leaves statements unbounded. A session may lift it with SET and go back to it with RESET.
  std::chrono::milliseconds statement_timeout{0};
};

class Connection {
 public:
  explicit Connection(const std::string& url, const SessionOptions& options = {});
  ~Connection();

  Result execute(const Statement& statement);
  Result execute(std::string sql, std::vector<Param> params = {});
  // All in one round trip and, unless a Transaction is open, in one transaction of their own.
  std::vector<Result> execute_all(std::span<const Statement> statements);
  // Unprepared and without parameters: migrations, VACUUM.
  void execute_script(const std::string& sql);

  bool broken() const;
  // Ends the session, and with it every lock that it holds.
  void close();

 private:
  struct Session;
  std::unique_ptr<Session> session_;
};

// Rolls back unless committed. Does not nest.
class Transaction {
 public:
  explicit Transaction(Connection& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();

 private:
  Connection& db_;
  bool open_ = true;
};

// A process's connections. They are opened when first needed and reused; the number of threads
// bounds them, so acquire() never waits. One that died while idle is never handed out.
class Database {
 public:
  struct Return {
    Database* database;
    void operator()(Connection* connection) const;
  };
  using Lease = std::unique_ptr<Connection, Return>;

  explicit Database(std::string url, SessionOptions options = {});
  ~Database();

  Lease acquire();

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace io
