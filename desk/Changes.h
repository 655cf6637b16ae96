#ifndef CLUB_CHANGES_H
#define CLUB_CHANGES_H

// The words in which club tells of a change and of a change refused because of another desk,
// the same whichever store refused it.

#include <gymbrel/Gymbrel.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "desk/Store.h"

namespace club {

// "client 7 (Müller)", as messages name a client; the name escaped for the terminal.
std::string named(int id, const Sportsman& record);
// Whether `a` and `b` are the same record, field by field, the price bit for bit.
bool same_record(const Sportsman& a, const Sportsman& b);
// What a change did, in words: "deleted client 7 (Müller)", "undid change 4 of client 7 (Müller)".
std::string describe(const Change& change);
// Who made a change, in words: "ann at desk2" (a console), "web account ann", "the web desk at
// desk2 for 192.0.2.7", "an unknown author" (a change older than its store's authors); escaped
// for the terminal.
std::string author_words(const Author& author);
// The fields that differ between `before` and `after`, with `arrow` between the two texts:
// "coach Lee → Kim, price 2.5 → 3"; "" when none does.
std::string changed_fields(const Sportsman& before, const Sportsman& after,
                           std::string_view arrow = "→");
// describe() with the fields that an edit (or an undo of one) changed, as the undo asks it:
// "edited client 5 (O'Connor): coach Lee → Kim".
std::string describe_with_fields(const Change& change, std::string_view arrow = "→");
// That and who made it, as the history tells it: "edited client 5 (O'Connor): coach Lee → Kim,
// by ann at desk2".
std::string describe_in_full(const Change& change, std::string_view arrow = "→");
// The operating-system user that runs this program (its uid when it has no name) and this
// machine's host name ("?" when it has none), with which a front end names its author.
std::string user_name();
std::string host_name();
// A time in seconds since the epoch as local "2026-12-24 21:30".
std::string local_time(std::int64_t seconds);
// Why a change of client `id` is refused when another desk made `latest`, the newest change of
// that client: "another desk deleted client 7 (Müller) at 2026-12-24 21:30 (change 42)".
std::string changed_elsewhere(const Change& latest);

}  // namespace club

#endif  // CLUB_CHANGES_H
