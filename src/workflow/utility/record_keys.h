#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/settings.h"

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

}  // namespace workflow::utility
