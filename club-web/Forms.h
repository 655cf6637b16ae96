#ifndef CLUBWEB_FORMS_H
#define CLUBWEB_FORMS_H

// What the pages read from requests and forms: numbers, url encoding, the record that a form
// carries in a hidden field, and the checks of a submitted client form.

#include <gymbrel/Gymbrel.h>
#include <web/Server.h>

#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "club-web/Frame.h"
#include "desk/Fields.h"

namespace clubweb {

// The number that the whole of `text` spells, or nothing.
template <class T>
std::optional<T> number_of(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// `text` percent-encoded for a query string.
std::string url_encode(std::string_view text);

// The record that a form showed, carried whole in one hidden field so that a change refers to
// exactly what the page showed (texts as hex: any bytes survive).
std::string encode_record(const Sportsman& s);
// The record of encode_record(), or nothing when `text` is not one.
std::optional<Sportsman> decode_record(std::string_view text);
// The record that a form of the desk says it showed (its field "shown"), which an edit or a
// delete is checked against; throws HttpError 400 for a form that says none.
Sportsman shown_record(const web::Form& form);
// The desk's revision at which a form showed its record (its field "revision"), the hidden field
// that carries it, and nothing for a form that says none (one shown by an older club-web, which
// is checked against the record alone).
std::optional<std::int64_t> shown_revision(const web::Form& form);
std::string revision_field(std::int64_t revision);
// The hidden field of a change's form that carries its change token (16 random bytes as hex):
// however often the form is sent (a double click, a send again after the store was away, the
// back button), the desk makes its change once (club::Desk::set_change_token). A new token, or
// the one that `form` carries, for a page that shows the form again.
std::string change_token_field();
std::string change_token_field(const web::Form& form);
// The token's bytes, "" for a form without one (shown by an older club-web); throws HttpError
// 400 for a field that holds no token.
std::string change_token(const web::Form& form);

// The field values of a client form as typed, and the messages beside them, by the fields' keys
// (club::kFieldTable).
struct FormState {
  std::map<std::string, std::string> values;
  std::map<std::string, std::string> errors;
};

// The client form of `s` as an edit shows it first.
FormState state_of(const Sportsman& s);

// Checks the fields of a submitted client form as the console's form does; the record, or the
// state with the messages. An edit gives the record it showed (`shown`): a text sent back as the
// form showed it keeps its stored bytes, which the form shows escaped when they hold control
// characters.
std::variant<Sportsman, FormState> check_form(const web::Form& form,
                                              const Sportsman* shown = nullptr);

}  // namespace clubweb

#endif  // CLUBWEB_FORMS_H
