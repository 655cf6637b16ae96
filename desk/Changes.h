#ifndef CLUB_CHANGES_H
#define CLUB_CHANGES_H

// The words in which club tells of a change and of a change refused because of another desk,
// the same whichever store refused it.

#include <gymbrel/Gymbrel.h>

#include <cstdint>
#include <string>

#include "desk/Store.h"

namespace club {

// "client 7 (Müller)", as messages name a client; the name escaped for the terminal.
std::string named(int id, const Sportsman& record);
// Whether `a` and `b` are the same record, field by field, the price bit for bit.
bool same_record(const Sportsman& a, const Sportsman& b);
// What a change did, in words: "deleted client 7 (Müller)", "undid change 4 of client 7 (Müller)".
std::string describe(const Change& change);
// A time in seconds since the epoch as local "2026-12-24 21:30".
std::string local_time(std::int64_t seconds);
// Why a change of client `id` is refused when another desk made `latest`, the newest change of
// that client: "another desk deleted client 7 (Müller) at 2026-12-24 21:30 (change 42)".
std::string changed_elsewhere(const Change& latest);

}  // namespace club

#endif  // CLUB_CHANGES_H
