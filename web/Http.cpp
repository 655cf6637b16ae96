/*
 * Parses queries and looks up the fields of requests and responses. parse_query cuts the text at
 * '&' and '=' before percent_decode sees the pieces, so an encoded separator stays part of its
 * name or value. The lookups by name share value_at, and set_content and set_stream each undo what
 * the other has set.
 */
#include "web/Http.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace web {
namespace {

template <class Map>
std::string value_at(const Map& map, std::string_view name, std::size_t index) {
  // A multimap keeps equal names in the order they were added, so `index` counts in that order;
  // past the last one the result is "".
  auto [begin, end] = map.equal_range(name);
  if (static_cast<std::size_t>(std::distance(begin, end)) <= index) {
    return {};
  }
  std::advance(begin, index);
  return begin->second;
}

}  // namespace

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" decodes to 'A', while "%4" at the end or "%4G"
    // keeps its '%' and the rest is read as plain characters.
    const int high = i + 2 < text.size() && text[i] == '%' ? hex_value(text[i + 1]) : -1;
    const int low = high >= 0 ? hex_value(text[i + 2]) : -1;
    if (plus_is_space && text[i] == '+') {
      out += ' ';
    } else if (low >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool CaseLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // tolower is undefined for negative values, which bytes from 0x80 up have where char is
    // signed.
    return std::tolower(static_cast<unsigned char>(x)) <
           std::tolower(static_cast<unsigned char>(y));
  });
}

Params parse_query(std::string_view query) {
  Params params;
  while (!query.empty()) {
    const std::size_t end = std::min(query.find('&'), query.size());
    const std::string_view pair = query.substr(0, end);
    query.remove_prefix(std::min(end + 1, query.size()));
    if (pair.empty()) {
      continue;
    }
    // Only the first '=' splits: "a=b=c" gives "a" the value "b=c", and "a" alone gets "".
    const std::size_t equals = std::min(pair.find('='), pair.size());
    params.emplace(percent_decode(pair.substr(0, equals), true),
                   percent_decode(pair.substr(std::min(equals + 1, pair.size())), true));
  }
  return params;
}

std::string Request::get_header_value(std::string_view name, std::size_t index) const {
  return value_at(headers, name, index);
}

std::string Request::get_param_value(std::string_view name, std::size_t index) const {
  return value_at(params, name, index);
}

std::string Response::get_header_value(std::string_view name, std::size_t index) const {
  return value_at(headers, name, index);
}

void Response::set_content(std::string content, std::string_view content_type) {
  body = std::move(content);
  stream.reset();
  // A multimap would keep the old type beside the new one.
  headers.erase("Content-Type");
  headers.emplace("Content-Type", std::string(content_type));
}

void Response::set_stream(std::string_view content_type, std::shared_ptr<Stream> body_stream) {
  body.clear();
  stream = std::move(body_stream);
  headers.erase("Content-Type");
  headers.emplace("Content-Type", std::string(content_type));
}

}  // namespace web
