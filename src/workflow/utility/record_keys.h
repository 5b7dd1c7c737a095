#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/settings.h"
#include "base/value.h"

namespace workflow::utility {

// The tables whose record keys clients see only sealed. A key sealed for one table does not open
// for another, so a schedule's key never passes as a run's.
enum class KeyOf : std::uint8_t { run, schedule };

// The sealed form of a record id: one path segment of hex digits, under SECRET_KEY. Equal ids seal
// to equal keys, so a client may keep them.
std::string encrypt(const base::Settings& settings, KeyOf table, std::int64_t id);

// The record id of a sealed key. Throws NotFound (a 404 for the client) for anything that
// encrypt() did not make for this table with this SECRET_KEY.
std::int64_t decrypt(const base::Settings& settings, KeyOf table, std::string_view key);

// A record id given in the clear: the whole text a decimal integer. Nothing for anything else.
std::optional<std::int64_t> plain_id(std::string_view text);
// The same for a value: an integer, or a text that plain_id() reads.
std::optional<std::int64_t> plain_id_in(const base::Value& given);

}  // namespace workflow::utility
