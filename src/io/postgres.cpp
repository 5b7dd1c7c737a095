#include "io/postgres.h"

#include <charconv>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <libpq-fe.h>
#include <poll.h>

#include "base/json.h"
#include "base/text.h"

namespace io {
namespace {

// The type OIDs of pg_type that Row::to_map tells apart.
enum TypeOid : Oid {
  kBool = 16,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kJson = 114,
  kFloat4 = 700,
  kFloat8 = 701,
  kTextArray = 1009,
  kVarcharArray = 1015,
  kTimestampTz = 1184,
  kNumeric = 1700,
  kJsonb = 3802,
};

std::string kind_of(std::string_view sqlstate) {
  if (sqlstate.starts_with("23")) return "IntegrityError";
  if (sqlstate.starts_with("22")) return "DataError";
  return "DatabaseError";
}

// States after which the work may well succeed when tried again on a sound connection.
bool means_unavailable(std::string_view sqlstate) {
  return sqlstate.starts_with("08") || sqlstate.starts_with("57P") || sqlstate == "40P01" ||
         sqlstate == "40001" || sqlstate == "53300";
}

base::Error null_field(std::string_view wanted) {
  return base::type_error("the column is NULL, not {}", wanted);
}

void append_array_element(std::string& literal, const std::optional<std::string>& element) {
  if (!element) {
    literal += "NULL";
    return;
  }
  literal += '"';
  for (const char c : *element) {
    if (c == '"' || c == '\\') literal += '\\';
    literal += c;
  }
  literal += '"';
}

// One element of an array literal as PostgreSQL writes it: quoted with backslash escapes, or bare.
// A bare NULL is the empty text.
std::string next_array_element(std::string_view literal, std::size_t& position) {
  std::string element;
  if (literal[position] == '"') {
    for (++position; position < literal.size() && literal[position] != '"'; ++position) {
      if (literal[position] == '\\') ++position;
      if (position < literal.size()) element += literal[position];
    }
    if (position >= literal.size())
      throw base::value_error("an array literal lacks a closing quote");
    ++position;
    return element;
  }
  while (position < literal.size() && literal[position] != ',' && literal[position] != '}') {
    if (literal[position] == '\\') ++position;
    if (position < literal.size()) element += literal[position++];
  }
  const std::string_view bare = base::trim(element);
  if (bare.size() == 4 && base::to_upper(bare) == "NULL") return {};
  return std::string(bare);
}

std::vector<std::string> parse_text_array(std::string_view literal) {
  // Bounds other than the usual ones come first: "[0:1]={a,b}".
  if (literal.starts_with('[')) {
    const auto equals = literal.find('=');
    if (equals == std::string_view::npos) throw base::value_error("not an array literal");
    literal.remove_prefix(equals + 1);
  }
  if (literal.size() < 2 || literal.front() != '{' || literal.back() != '}') {
    throw base::value_error("not an array literal");
  }
  std::vector<std::string> elements;
  if (literal == "{}") return elements;
  std::size_t position = 1;
  for (;;) {
    if (literal[position] == '{') throw base::value_error("a nested array is no list of texts");
    elements.push_back(next_array_element(literal, position));
    if (position >= literal.size()) throw base::value_error("an array literal ends early");
    if (literal[position++] == '}') break;
  }
  if (position != literal.size()) throw base::value_error("an array literal goes on after its end");
  return elements;
}

// Reads `count` digits at `position` and moves past them.
bool read_digits(std::string_view text, std::size_t& position, std::size_t count, int& number) {
  if (position + count > text.size()) return false;
  const char* first = text.data() + position;
  const auto [end, failure] = std::from_chars(first, first + count, number);
  if (failure != std::errc() || end != first + count) return false;
  position += count;
  return true;
}

bool skip(std::string_view text, std::size_t& position, char expected) {
  if (position >= text.size() || text[position] != expected) return false;
  ++position;
  return true;
}

// PostgreSQL's output for timestamptz, timestamp and date: "2026-01-31 09:30:00.123456+00", with an
// offset of hours, minutes and seconds as the session's time zone needs.
std::optional<base::Time> parse_postgres_time(std::string_view text) {
  std::size_t position = 0;
  int year = 0, month = 0, day = 0;
  const std::size_t dash = text.find('-');
  if (dash < 4 || !read_digits(text, position, dash, year) || !skip(text, position, '-') ||
      !read_digits(text, position, 2, month) || !skip(text, position, '-') ||
      !read_digits(text, position, 2, day)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                         std::chrono::day(day)};
  if (!date.ok()) return std::nullopt;
  base::Time time = std::chrono::sys_days(date);
  if (position == text.size()) return time;
  int hour = 0, minute = 0, second = 0;
  if ((!skip(text, position, ' ') && !skip(text, position, 'T')) ||
      !read_digits(text, position, 2, hour) || !skip(text, position, ':') ||
      !read_digits(text, position, 2, minute) || !skip(text, position, ':') ||
      !read_digits(text, position, 2, second) || hour > 24 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  time += std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second);
  if (skip(text, position, '.')) {
    std::int64_t micros = 0;
    int digits = 0;
    for (; position < text.size() && text[position] >= '0' && text[position] <= '9'; ++position) {
      if (digits++ < 6) micros = micros * 10 + (text[position] - '0');
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 6; ++digits) micros *= 10;
    time += base::Duration(micros);
  }
  if (position == text.size() || skip(text, position, 'Z')) {
    return position == text.size() ? std::optional(time) : std::nullopt;
  }
  const char sign = text[position++];
  if (sign != '+' && sign != '-') return std::nullopt;
  int offset_hours = 0, offset_minutes = 0, offset_seconds = 0;
  if (!read_digits(text, position, 2, offset_hours)) return std::nullopt;
  if (skip(text, position, ':') && !read_digits(text, position, 2, offset_minutes)) {
    return std::nullopt;
  }
  if (skip(text, position, ':') && !read_digits(text, position, 2, offset_seconds)) {
    return std::nullopt;
  }
  if (position != text.size()) return std::nullopt;
  const auto offset = std::chrono::hours(offset_hours) + std::chrono::minutes(offset_minutes) +
                      std::chrono::seconds(offset_seconds);
  return sign == '+' ? time - offset : time + offset;
}

using ResultHandle = std::unique_ptr<PGresult, decltype(&PQclear)>;

ResultHandle own(PGresult* result) { return {result, &PQclear}; }

void refuse_nul(const std::vector<Param>& params) {
  for (const Param& param : params) {
    if (param.text() && param.text()->find('\0') != std::string::npos) {
      throw SqlError("22021", "", "a text parameter holds a NUL character");
    }
  }
}

// The parameters as libpq takes them: C strings, NULL for NULL.
std::vector<const char*> values_of(const std::vector<Param>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& param : params)
    values.push_back(param.text() ? param.text()->c_str() : nullptr);
  return values;
}

}  // namespace

SqlError::SqlError(std::string sqlstate, std::string constraint, const std::string& text)
    : base::Error(kind_of(sqlstate), text),
      sqlstate_(std::move(sqlstate)),
      constraint_(std::move(constraint)) {}

// --- Param, Statement ---------------------------------------------------------------------------

Param::Param(double number) {
  char buffer[32];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, number);
  text_ = std::string(buffer, written.ptr);
}

Param::Param(base::Time time) {
  std::string iso = base::to_iso(time);
  iso.pop_back();  // the "Z"
  text_ = iso + "+00";
}

Param::Param(const std::vector<Param>& elements) {
  std::string literal = "{";
  for (const Param& element : elements) {
    if (literal.size() > 1) literal += ',';
    append_array_element(literal, element.text());
  }
  text_ = literal + "}";
}

Param Param::json(const base::Value& value) { return Param(base::to_json(value)); }

std::string Statement::bind(Param param) {
  params.push_back(std::move(param));
  return "$" + std::to_string(params.size());
}

// --- Field, Row, Result -------------------------------------------------------------------------

std::string Field::text() const { return text_ ? std::string(*text_) : std::string(); }

std::vector<std::string> Field::texts() const {
  if (!text_) return {};
  return parse_text_array(*text_);
}

base::Value Field::json() const {
  if (!text_) return {};
  return base::parse_json(*text_);
}

std::int64_t Field::integer() const {
  if (!text_) throw null_field("an integer");
  std::int64_t number = 0;
  const char* first = text_->data();
  const char* end = first + text_->size();
  const auto [stop, failure] = std::from_chars(first, end, number);
  if (text_->empty() || failure != std::errc() || stop != end) {
    throw base::value_error("the column holds no integer: {}", *text_);
  }
  return number;
}

double Field::number() const {
  if (!text_) throw null_field("a number");
  double number = 0;
  const char* first = text_->data();
  const char* end = first + text_->size();
  const auto [stop, failure] = std::from_chars(first, end, number);
  if (text_->empty() || failure != std::errc() || stop != end) {
    throw base::value_error("the column holds no number: {}", *text_);
  }
  return number;
}

bool Field::boolean() const {
  if (!text_) throw null_field("a boolean");
  if (*text_ == "t" || *text_ == "true") return true;
  if (*text_ == "f" || *text_ == "false") return false;
  throw base::value_error("the column holds no boolean: {}", *text_);
}

base::Time Field::time() const {
  if (!text_) throw null_field("a time");
  const auto time = parse_postgres_time(*text_);
  if (!time) throw base::value_error("the column holds no time: {}", *text_);
  return *time;
}

std::optional<std::string> Field::optional_text() const {
  return text_ ? std::optional<std::string>(*text_) : std::nullopt;
}

std::optional<std::int64_t> Field::optional_integer() const {
  return text_ ? std::optional(integer()) : std::nullopt;
}

std::optional<base::Time> Field::optional_time() const {
  return text_ ? std::optional(time()) : std::nullopt;
}

Field Row::operator[](int column) const {
  if (column < 0 || column >= PQnfields(result_.get())) {
    throw base::Error("DatabaseError", fmt::format("the result has no column {}", column));
  }
  if (PQgetisnull(result_.get(), number_, column) != 0) return Field(std::nullopt);
  return Field(
      std::string_view(PQgetvalue(result_.get(), number_, column),
                       static_cast<std::size_t>(PQgetlength(result_.get(), number_, column))));
}

Field Row::operator[](std::string_view column) const {
  // PQfnumber folds unquoted names to lower case; columns are matched exactly here.
  for (int number = 0; number < PQnfields(result_.get()); ++number) {
    if (column == PQfname(result_.get(), number)) return (*this)[number];
  }
  throw base::Error("DatabaseError", fmt::format("the result has no column {}", column));
}

base::Map Row::to_map() const {
  base::Map map;
  for (int column = 0; column < PQnfields(result_.get()); ++column) {
    const Field field = (*this)[column];
    base::Value value;
    if (!field.is_null()) {
      switch (PQftype(result_.get(), column)) {
        case kInt2:
        case kInt4:
        case kInt8: value = field.integer(); break;
        case kBool: value = field.boolean(); break;
        case kFloat4:
        case kFloat8:
        case kNumeric: value = field.number(); break;
        case kJson:
        case kJsonb: value = field.json(); break;
        case kTimestampTz: value = base::to_iso(field.time()); break;
        case kTextArray:
        case kVarcharArray: value = field.texts(); break;
        default: value = field.text();
      }
    }
    map.set(PQfname(result_.get(), column), std::move(value));
  }
  return map;
}

Result::Result(pg_result* result) : result_(result, &PQclear) {
  const int count = PQntuples(result);
  rows_.reserve(static_cast<std::size_t>(count));
  for (int number = 0; number < count; ++number) rows_.emplace_back(result_, number);
}

std::int64_t Result::affected() const {
  const std::string_view count = PQcmdTuples(result_.get());
  std::int64_t number = 0;
  std::from_chars(count.data(), count.data() + count.size(), number);
  return number;
}

// --- Connection ---------------------------------------------------------------------------------

struct Connection::Session {
  std::unique_ptr<PGconn, decltype(&PQfinish)> connection{nullptr, &PQfinish};
  // The name of each prepared statement, by its SQL text.
  std::unordered_map<std::string, std::string> prepared;
  int statements_named = 0;
  bool lost = false;

  Session(const std::string& url, const SessionOptions& options);

  PGconn* get() const { return connection.get(); }
  std::string new_name() { return "s" + std::to_string(++statements_named); }
  bool sound() const { return !lost && PQstatus(get()) == CONNECTION_OK; }
  bool idle() const { return PQtransactionStatus(get()) == PQTRANS_IDLE; }
  void require_sound() const;
  // Throws what a failed result or a failed send means: SqlError, or Unavailable for a lost
  // session.
  [[noreturn]] void fail(const PGresult* result);
  Result take(PGresult* result);
  Result execute(const Statement& statement);
  std::vector<Result> execute_all(std::span<const Statement> statements);
  // Sends one statement into the open pipeline and gives the number of results to expect of it.
  int send(const Statement& statement, std::unordered_map<std::string, std::string>& parsing);
};

Connection::Session::Session(const std::string& url, const SessionOptions& options) {
  // The URL's own settings win over the defaults before it; the time zone is always UTC, since
  // times are read back from PostgreSQL's text output.
  std::string startup = "-c TimeZone=UTC";
  if (options.statement_timeout.count() > 0) {
    startup += fmt::format(" -c statement_timeout={}", options.statement_timeout.count());
  }
  const char* keys[] = {"connect_timeout",  "keepalives_idle",  "keepalives_interval",
                        "keepalives_count", "application_name", "dbname",
                        "options",          "client_encoding",  nullptr};
  const char* values[] = {"10",   "30",   "10", "3", "brimor", url.c_str(), startup.c_str(),
                          "UTF8", nullptr};
  connection.reset(PQconnectdbParams(keys, values, 1));
  if (!connection) throw base::Unavailable("PostgreSQL: out of memory");
  if (PQstatus(get()) != CONNECTION_OK) {
    throw base::Unavailable(
        fmt::format("cannot connect to PostgreSQL: {}", base::trim(PQerrorMessage(get()))));
  }
  PQsetNoticeProcessor(
      get(), [](void*, const char*) {}, nullptr);
}

void Connection::Session::require_sound() const {
  if (!sound()) throw base::Unavailable("the PostgreSQL session was lost");
}

void Connection::Session::fail(const PGresult* result) {
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  const std::string sqlstate = state ? state : "";
  const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const std::string text(primary ? std::string_view(primary) : base::trim(PQerrorMessage(get())));
  if (PQstatus(get()) != CONNECTION_OK) {
    lost = true;
    throw base::Unavailable(fmt::format("the PostgreSQL session was lost: {}", text));
  }
  if (means_unavailable(sqlstate)) {
    throw base::Unavailable(fmt::format("PostgreSQL: {} ({})", text, sqlstate));
  }
  const char* constraint = result ? PQresultErrorField(result, PG_DIAG_CONSTRAINT_NAME) : nullptr;
  throw SqlError(sqlstate, constraint ? constraint : "", text);
}

Result Connection::Session::take(PGresult* raw) {
  ResultHandle result = own(raw);
  const ExecStatusType status = PQresultStatus(result.get());
  if (!result || (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)) fail(result.get());
  return Result(result.release());
}

Result Connection::Session::execute(const Statement& statement) {
  require_sound();
  refuse_nul(statement.params);
  const std::vector<const char*> values = values_of(statement.params);
  const int count = static_cast<int>(values.size());
  if (!statement.prepare) {
    return take(PQexecParams(get(), statement.sql.c_str(), count, nullptr, values.data(), nullptr,
                             nullptr, 0));
  }
  auto found = prepared.find(statement.sql);
  if (found == prepared.end()) {
    const std::string name = new_name();
    take(PQprepare(get(), name.c_str(), statement.sql.c_str(), count, nullptr));
    found = prepared.emplace(statement.sql, name).first;
  }
  return take(
      PQexecPrepared(get(), found->second.c_str(), count, values.data(), nullptr, nullptr, 0));
}

int Connection::Session::send(const Statement& statement,
                              std::unordered_map<std::string, std::string>& parsing) {
  const std::vector<const char*> values = values_of(statement.params);
  const int count = static_cast<int>(values.size());
  if (!statement.prepare) {
    if (PQsendQueryParams(get(), statement.sql.c_str(), count, nullptr, values.data(), nullptr,
                          nullptr, 0) == 0) {
      fail(nullptr);
    }
    return 1;
  }
  int results = 1;
  std::string name;
  if (const auto found = prepared.find(statement.sql); found != prepared.end()) {
    name = found->second;
  } else if (const auto pending = parsing.find(statement.sql); pending != parsing.end()) {
    name = pending->second;
  } else {
    name = new_name();
    if (PQsendPrepare(get(), name.c_str(), statement.sql.c_str(), count, nullptr) == 0) {
      fail(nullptr);
    }
    parsing.emplace(statement.sql, name);
    ++results;
  }
  if (PQsendQueryPrepared(get(), name.c_str(), count, values.data(), nullptr, nullptr, 0) == 0) {
    fail(nullptr);
  }
  return results;
}

std::vector<Result> Connection::Session::execute_all(std::span<const Statement> statements) {
  require_sound();
  for (const Statement& statement : statements) refuse_nul(statement.params);
  if (statements.empty()) return {};
  if (PQenterPipelineMode(get()) == 0) fail(nullptr);
  // Until the one synchronisation point at the end, the statements form one implicit transaction
  // (or join the open one): the first failure skips the rest and undoes what went before.
  std::unordered_map<std::string, std::string> parsing;
  std::vector<int> expected;
  expected.reserve(statements.size());
  try {
    for (const Statement& statement : statements) expected.push_back(send(statement, parsing));
    if (PQpipelineSync(get()) == 0) fail(nullptr);
  } catch (...) {
    lost = true;  // a half-sent pipeline leaves the session in no known state
    throw;
  }
  std::vector<Result> results;
  results.reserve(statements.size());
  ResultHandle failure = own(nullptr);
  std::vector<std::string> parsed;
  for (std::size_t index = 0; index < statements.size(); ++index) {
    for (int part = 0; part < expected[index]; ++part) {
      ResultHandle result = own(PQgetResult(get()));
      if (!result) {
        lost = true;
        fail(nullptr);
      }
      while (ResultHandle extra = own(PQgetResult(get()))) {
      }
      const ExecStatusType status = PQresultStatus(result.get());
      const bool parse = part + 1 < expected[index];
      if (status == PGRES_FATAL_ERROR) {
        if (!failure) failure = std::move(result);
      } else if (parse && status == PGRES_COMMAND_OK) {
        parsed.push_back(statements[index].sql);
      } else if (!parse && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)) {
        results.emplace_back(result.release());
      }
      if (PQstatus(get()) != CONNECTION_OK) fail(failure.get());
    }
  }
  const ResultHandle sync = own(PQgetResult(get()));
  if (PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC || PQexitPipelineMode(get()) == 0) {
    lost = true;
    fail(failure ? failure.get() : sync.get());
  }
  for (const std::string& sql : parsed) prepared.emplace(sql, parsing.at(sql));
  if (failure) fail(failure.get());
  return results;
}

Connection::Connection(const std::string& url, const SessionOptions& options)
    : session_(std::make_unique<Session>(url, options)) {}

Connection::~Connection() = default;

Result Connection::execute(const Statement& statement) {
  if (!session_) throw base::Unavailable("the PostgreSQL session was closed");
  return session_->execute(statement);
}

Result Connection::execute(std::string sql, std::vector<Param> params) {
  return execute(Statement{.sql = std::move(sql), .params = std::move(params)});
}

std::vector<Result> Connection::execute_all(std::span<const Statement> statements) {
  if (!session_) throw base::Unavailable("the PostgreSQL session was closed");
  return session_->execute_all(statements);
}

void Connection::execute_script(const std::string& sql) {
  if (!session_) throw base::Unavailable("the PostgreSQL session was closed");
  session_->require_sound();
  // Outside a transaction a ROLLBACK does nothing, so returning a connection to its pool costs no
  // round trip.
  if (sql == "ROLLBACK" && session_->idle()) return;
  const ResultHandle result = own(PQexec(session_->get(), sql.c_str()));
  const ExecStatusType status = PQresultStatus(result.get());
  if (!result || (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)) {
    session_->fail(result.get());
  }
  // COMMIT of a transaction that an error aborted rolls back, and says so only in its tag.
  if (sql == "COMMIT" && std::string_view(PQcmdStatus(result.get())) == "ROLLBACK") {
    throw SqlError("25P02", "", "the transaction was rolled back after an error inside it");
  }
}

bool Connection::broken() const {
  if (!session_ || !session_->sound()) return true;
  // An idle session hears from the server only when the server ends it (this code never LISTENs),
  // so anything to read now means that the session is going away.
  if (session_->idle()) {
    pollfd descriptor{.fd = PQsocket(session_->get()), .events = POLLIN, .revents = 0};
    if (::poll(&descriptor, 1, 0) != 0) {
      session_->lost = true;
      return true;
    }
  }
  return false;
}

void Connection::close() { session_.reset(); }

// --- Transaction --------------------------------------------------------------------------------

Transaction::Transaction(Connection& db) : db_(db) { db_.execute_script("BEGIN"); }

Transaction::~Transaction() {
  if (!open_) return;
  try {
    db_.execute_script("ROLLBACK");
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): nothing is left to undo
    // A session that cannot roll back has lost its transaction anyway.
  }
}

void Transaction::commit() {
  open_ = false;
  db_.execute_script("COMMIT");
}

// --- Database -----------------------------------------------------------------------------------

struct Database::Pool {
  std::string url;
  SessionOptions options;
  std::mutex mutex;
  std::vector<std::unique_ptr<Connection>> idle;  // guarded by mutex
};

void Database::Return::operator()(Connection* connection) const {
  std::unique_ptr<Connection> returned(connection);
  try {
    // A transaction that its owner left open is rolled back; a session that cannot do even that is
    // dropped.
    if (!returned->broken()) returned->execute_script("ROLLBACK");
  } catch (const std::exception&) {
    return;
  }
  if (returned->broken()) return;
  const std::lock_guard lock(database->pool_->mutex);
  database->pool_->idle.push_back(std::move(returned));
}

Database::Database(std::string url, SessionOptions options) : pool_(std::make_unique<Pool>()) {
  pool_->url = std::move(url);
  pool_->options = options;
}

Database::~Database() = default;

Database::Lease Database::acquire() {
  {
    const std::lock_guard lock(pool_->mutex);
    while (!pool_->idle.empty()) {
      std::unique_ptr<Connection> connection = std::move(pool_->idle.back());
      pool_->idle.pop_back();
      if (!connection->broken()) return Lease(connection.release(), Return{this});
    }
  }
  return Lease(new Connection(pool_->url, pool_->options), Return{this});
}

}  // namespace io
