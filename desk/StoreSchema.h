#ifndef CLUB_STORE_SCHEMA_H
#define CLUB_STORE_SCHEMA_H

// What every store of the registry shares of its schema, defined once: the mark of a club store,
// its schema version and the longest text that a row keeps.

#include <cstddef>

#include "desk/Fields.h"

namespace club {

// Marks a store as club's: SQLite's PRAGMA application_id, and PostgreSQL's identity row.
inline constexpr int kApplicationId = 0x636c7562;  // "club"
// Schema 1 has no history, schema 2 no token column in it, schema 3 no accounts, schema 4 no
// authors of the changes, schema 5 none of the web desk's logins, schema 6 no index of the
// history by client; a store opened to write is upgraded to 7 in place.
inline constexpr int kSchemaVersion = 7;
// The first schema that keeps the web desk's logins (sessions, secret, the throttle's counts).
inline constexpr int kWebLoginsSchema = 6;
// The longest text that a store takes or loads, in bytes: the longest that a field keeps.
inline constexpr std::size_t kStoreTextMax = kTextMax;

}  // namespace club

#endif  // CLUB_STORE_SCHEMA_H
