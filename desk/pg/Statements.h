// The statements on the registry's rows that the PostgreSQL store's files share: the position,
// the clients and the history. Internal to the PostgreSQL store.
#ifndef CLUB_PG_STATEMENTS_H
#define CLUB_PG_STATEMENTS_H

namespace club::pg {

// The record's columns, in the order the statements bind and read them.
#define CLUB_PG_RECORD_COLUMNS(p)                                                         \
  p "client, " p "sport_code, " p "sport, " p "coach, " p "duration, " p "start_year, " p \
    "start_month, " p "start_day, " p "price, " p "price_bits"
#define CLUB_PG_CHANGE_COLUMNS                                                              \
  "number, time, kind, id, " CLUB_PG_RECORD_COLUMNS("before_") ", " CLUB_PG_RECORD_COLUMNS( \
      "after_") ", undoes, author_kind, author, author_host"

// The position and the revision.
inline constexpr const char* kGetPosition =
    "SELECT data_file, version, next_id, (SELECT coalesce(max(number), 0) FROM history)"
    " FROM registry";
// Queues the writers: each change holds the registry row until it ends. What the change reads
// comes after it, in statements whose snapshots see what the previous holder committed.
inline constexpr const char* kLockPosition = "SELECT id FROM registry WHERE id = 1 FOR UPDATE";
inline constexpr const char* kLockedState = kGetPosition;
// Sets the position $1 to $3 where the registry row holds $4 to $6, waiting for the row's lock
// as kLockPosition does; fails (division by zero) when it holds another position.
inline constexpr const char* kSetSeenPosition =
    "WITH moved AS (UPDATE registry SET (data_file, version, next_id) = ROW($1, $2, $3)"
    " WHERE id = 1 AND data_file = $4 AND version = $5 AND next_id = $6 RETURNING id)"
    " SELECT 1 / count(*)::integer FROM moved";
// A change sets the position of the registry row that it holds.
inline constexpr const char* kSetPosition =
    "UPDATE registry SET (data_file, version, next_id) = ROW($1, $2, $3) WHERE id = 1";
inline constexpr const char* kPutPosition =
    "INSERT INTO registry (id, data_file, version, next_id) VALUES (1, $1, $2, $3)"
    " ON CONFLICT (id) DO UPDATE SET (data_file, version, next_id) ="
    " (EXCLUDED.data_file, EXCLUDED.version, EXCLUDED.next_id)";

// The clients.
inline constexpr const char* kGetClients =
    "SELECT id, " CLUB_PG_RECORD_COLUMNS("") " FROM clients ORDER BY id";
// The client that a replace or a delete changes, held until the change ends.
inline constexpr const char* kLockClient =
    "SELECT id, " CLUB_PG_RECORD_COLUMNS("") " FROM clients WHERE id = $1 FOR UPDATE";
inline constexpr const char* kPutClient = "INSERT INTO clients (id, " CLUB_PG_RECORD_COLUMNS(
    "") ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)";
inline constexpr const char* kUpdateClient = "UPDATE clients SET (" CLUB_PG_RECORD_COLUMNS(
    "") ") = ROW($2, $3, $4, $5, $6, $7, $8, $9, $10, $11) WHERE id = $1";
inline constexpr const char* kDropClient = "DELETE FROM clients WHERE id = $1";

// The history. A change's time is the server's clock as it records the change.
inline constexpr const char* kPutHistory =
    "INSERT INTO history (" CLUB_PG_CHANGE_COLUMNS
    ", token) VALUES ($1, floor(extract(epoch FROM clock_timestamp()))::bigint, $2, $3, $4, $5,"
    " $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, $21, $22, $23, $24,"
    " $25, $26, $27, $28) RETURNING time";
inline constexpr const char* kChangesAfter =
    "SELECT " CLUB_PG_CHANGE_COLUMNS " FROM history WHERE number > $1 ORDER BY number";
inline constexpr const char* kGetHistory =
    "SELECT " CLUB_PG_CHANGE_COLUMNS " FROM history ORDER BY number DESC LIMIT $1";
inline constexpr const char* kLatestOf =
    "SELECT " CLUB_PG_CHANGE_COLUMNS
    " FROM history WHERE id = $1 AND number > $2 ORDER BY number DESC LIMIT 1";
// The newest change that is not an undo and that no undo took back.
inline constexpr const char* kGetNextUndo =
    "SELECT " CLUB_PG_CHANGE_COLUMNS
    " FROM history AS h WHERE kind <> 'undo' AND NOT EXISTS"
    " (SELECT 1 FROM history WHERE undoes = h.number) ORDER BY number DESC LIMIT 1";
// The newest such change of the author $1, $2, $3 (kind, name, host).
inline constexpr const char* kGetOwnUndo =
    "SELECT " CLUB_PG_CHANGE_COLUMNS
    " FROM history AS h WHERE kind <> 'undo' AND author_kind = $1 AND author = $2 AND"
    " author_host = $3 AND NOT EXISTS (SELECT 1 FROM history WHERE undoes = h.number)"
    " ORDER BY number DESC LIMIT 1";
// The newest such change of client $1.
inline constexpr const char* kGetClientUndo =
    "SELECT " CLUB_PG_CHANGE_COLUMNS
    " FROM history AS h WHERE id = $1 AND kind <> 'undo' AND NOT EXISTS"
    " (SELECT 1 FROM history WHERE undoes = h.number) ORDER BY number DESC LIMIT 1";
// The client that an undo changes, held until the undo ends.
inline constexpr const char* kLockUndoClient = "SELECT id FROM clients WHERE id = $1 FOR UPDATE";
inline constexpr const char* kFindToken = "SELECT number FROM history WHERE token = $1";
inline constexpr const char* kGetByToken =
    "SELECT " CLUB_PG_CHANGE_COLUMNS " FROM history WHERE token = $1";

}  // namespace club::pg

#endif  // CLUB_PG_STATEMENTS_H
