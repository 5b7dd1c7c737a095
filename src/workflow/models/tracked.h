#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "io/postgres.h"

namespace workflow::models {

// The text form of each field that a statement writes, by field number.
using StoredTexts = std::vector<std::pair<std::size_t, std::optional<std::string>>>;

// What one commit writes of one record: its UPDATE or INSERT, and what it stores.
struct Write {
  io::Statement statement;
  StoredTexts stored;
};

// The saves of a record: which fields the next commit writes. A save only notes; a commit (store(),
// or Family::commit() under a family's lock) writes what was noted, in one statement per record.
//
// Derived describes its table:
//   static constexpr std::string_view kTable;
//   static constexpr std::array<std::string_view, Count> kColumns;  // by field number
//   static constexpr std::uint64_t kJsonFields;    // a bit for each field held as JSON
//   static constexpr std::optional<std::size_t> kModified;  // stamped by every write
//   io::Param field_value(std::size_t field) const;
//   std::int64_t key() const;
template <class Derived, class Field, std::size_t Count>
// NOLINTNEXTLINE(bugprone-crtp-constructor-accessibility): records are aggregates, built in place.
class Tracked {
 public:
  // Writes every field that differs from what was last read or written, and nothing when none
  // does.
  void save() { full_ = true; }
  // Writes these fields, whether they differ or not.
  void save(std::initializer_list<Field> fields) {
    for (Field field : fields) named_.set(static_cast<std::size_t>(field));
  }
  // Whether a save waits for its commit.
  bool has_unsaved() const { return full_ || named_.any(); }

  // For the store: the statement that the next commit runs for this record, if any. Stamps
  // `modified` in memory when it writes.
  std::optional<Write> prepare_write();
  // For the store: the write went out.
  void mark_written(const StoredTexts& stored);
  // For the store: the INSERT of every field but `modified`, without its RETURNING clause.
  Write prepare_insert() const;
  // For the store: the insert went out.
  void mark_inserted(const Write& write) {
    mark_written(write.stored);
    stored_known_ = true;
  }
  // For the store: the record is as `row` holds it.
  void remember_stored(const io::Row& row);

 private:
  Derived& self() { return static_cast<Derived&>(*this); }

  std::bitset<Count> named_;
  bool full_ = false;
  // The text form of each field as last read or written; unknown for a record never stored.
  std::array<std::optional<std::string>, Count> stored_;
  bool stored_known_ = false;
};

template <class Field>
constexpr std::uint64_t field_bit(Field field) {
  return std::uint64_t{1} << static_cast<unsigned>(field);
}

// The quoted form of a column name, "user" among them.
std::string quoted(std::string_view column);

template <class Derived, class Field, std::size_t Count>
std::optional<Write> Tracked<Derived, Field, Count>::prepare_write() {
  if (!has_unsaved()) return std::nullopt;
  Write write;
  std::string assignments;
  const auto assign = [&](std::size_t field, const io::Param& value) {
    if (!assignments.empty()) assignments += ", ";
    assignments += quoted(Derived::kColumns[field]) + " = " + write.statement.bind(value);
    write.stored.emplace_back(field, value.text());
  };
  for (std::size_t field = 0; field < Count; ++field) {
    if (Derived::kModified && field == *Derived::kModified) continue;
    const bool named = named_.test(field);
    if (!named && !full_) continue;
    io::Param value = self().field_value(field);
    if (!named && stored_known_ && value.text() == stored_[field]) continue;
    assign(field, std::move(value));
  }
  if constexpr (Derived::kModified.has_value()) {
    if (!write.stored.empty() || named_.test(*Derived::kModified)) {
      self().modified = base::now();
      assign(*Derived::kModified, self().field_value(*Derived::kModified));
    }
  }
  if (write.stored.empty()) return std::nullopt;
  write.statement.sql = "UPDATE " + std::string(Derived::kTable) + " SET " + assignments +
                        " WHERE id = " + write.statement.bind(self().key());
  return write;
}

template <class Derived, class Field, std::size_t Count>
Write Tracked<Derived, Field, Count>::prepare_insert() const {
  const Derived& record = static_cast<const Derived&>(*this);
  Write write;
  std::string columns;
  std::string values;
  for (std::size_t field = 0; field < Count; ++field) {
    if (Derived::kModified && field == *Derived::kModified) continue;
    io::Param value = record.field_value(field);
    if (!columns.empty()) {
      columns += ", ";
      values += ", ";
    }
    columns += quoted(Derived::kColumns[field]);
    write.stored.emplace_back(field, value.text());
    values += write.statement.bind(std::move(value));
  }
  write.statement.sql =
      "INSERT INTO " + std::string(Derived::kTable) + " (" + columns + ") VALUES (" + values + ")";
  return write;
}

template <class Derived, class Field, std::size_t Count>
void Tracked<Derived, Field, Count>::mark_written(const StoredTexts& stored) {
  for (const auto& [field, text] : stored) stored_[field] = text;
  named_.reset();
  full_ = false;
}

template <class Derived, class Field, std::size_t Count>
void Tracked<Derived, Field, Count>::remember_stored(const io::Row& row) {
  for (std::size_t field = 0; field < Count; ++field) {
    // JSON is compared as PostgreSQL keeps it, which spares writing every document out once more.
    const bool json = ((Derived::kJsonFields >> field) & 1U) != 0;
    stored_[field] =
        json ? row[Derived::kColumns[field]].optional_text() : self().field_value(field).text();
  }
  stored_known_ = true;
  named_.reset();
  full_ = false;
}

// The noted writes of several records, which go out together in one transaction and one round
// trip.
class Batch {
 public:
  template <class Record>
  void add(Record& record) {
    std::optional<Write> write = record.prepare_write();
    if (!write) return;
    statements_.push_back(std::move(write->statement));
    of_records_.push_back(true);
    written_.emplace_back(
        [&record, stored = std::move(write->stored)] { record.mark_written(stored); });
  }
  // A statement of no record, which runs in its place among the writes.
  void add_statement(io::Statement statement) {
    statements_.push_back(std::move(statement));
    of_records_.push_back(false);
  }
  bool empty() const { return statements_.empty(); }

  // Runs the statements, and tells each record that its write went out. When one fails, nothing
  // is written and every save stays noted.
  void run(io::Connection& db);
  // The same, with the records' writes and `gate` in one statement, where no write starts before
  // the gate, a query that may refuse them all by raising an error, has run; the statements of no
  // record, and the writes of a commit too large for one statement, follow in the same
  // transaction. The gate runs even when no record has a write.
  void run_gated(io::Connection& db, const io::Statement& gate);

 private:
  void went_out();

  std::vector<io::Statement> statements_;
  // Whether each of statements_ is the UPDATE of a record.
  std::vector<bool> of_records_;
  std::vector<std::function<void()>> written_;
};

template <class... Records>
void store(io::Connection& db, Records&... records) {
  Batch batch;
  (batch.add(records), ...);
  batch.run(db);
}

}  // namespace workflow::models
