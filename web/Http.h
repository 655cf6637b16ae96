#ifndef WEB_HTTP_H
#define WEB_HTTP_H

// A request as the desk's handlers see it and the response they fill in, independent of the
// server that reads and writes them, so that handlers can be driven without a socket.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

namespace web {

// Orders header names without regard to case, as HTTP compares them.
struct CaseLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// Header fields by name, in the order they came for one name.
using Headers = std::multimap<std::string, std::string, CaseLess>;
// A query's parameters by name.
using Params = std::multimap<std::string, std::string, std::less<>>;

// Returns the value of a hexadecimal digit, or -1 for any other byte.
int hex_value(char c);

// Returns `text` with its %HH escapes decoded, and '+' as a space when `plus_is_space` (a query
// or a form; in a path '+' is itself); a %-escape that is not one stays as written.
std::string percent_decode(std::string_view text, bool plus_is_space);

// Returns the parameters of a query string ("a=1&b=x+y"): '+' is a space and %HH a byte; a
// broken %-escape is kept as it is written.
Params parse_query(std::string_view query);

// Thrown by a handler that runs at once (Request::at_once) where it would have to wait (for the
// store, or for a lock held long): the server then runs the request again on a worker.
struct NeedsWorker {};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as the request line gives it: the path and the query
  std::string path;    // the target up to '?'
  Params params;       // the query's parameters
  Headers headers;
  std::string body;
  std::string remote_addr;  // the peer's address, as text
  std::smatch matches;      // the route's pattern matched on `path`
  // Whether the handler runs at once, on the thread that reads the connections: it must not
  // wait, and throws NeedsWorker where it would.
  bool at_once = false;

  bool has_header(std::string_view name) const { return headers.contains(name); }
  // The `index`th value of header `name`, or "" when there is none.
  std::string get_header_value(std::string_view name, std::size_t index = 0) const;
  std::size_t get_header_value_count(std::string_view name) const { return headers.count(name); }
  void set_header(std::string name, std::string value) {
    headers.emplace(std::move(name), std::move(value));
  }
  bool has_param(std::string_view name) const { return params.contains(name); }
  std::string get_param_value(std::string_view name, std::size_t index = 0) const;
};

// A body written piece by piece as its pieces become ready, without holding a thread while it
// waits for them (an event stream). The server calls next() on one of its workers, one call at
// a time; close() once, when the connection ends or the stream has ended.
class Stream {
 public:
  struct Step {
    enum Kind { kPiece, kWait, kEnd } kind;
    std::string piece;  // for kPiece
  };

  virtual ~Stream() = default;
  // Returns the next piece, or kEnd, or kWait when nothing is ready: the stream then calls
  // `wake` once, from any thread, when next() has something to say, and not after close().
  virtual Step next(std::function<void()> wake) = 0;
  virtual void close() = 0;
};

struct Response {
  int status = -1;  // -1: not set, answered as 200
  Headers headers;
  std::string body;
  std::shared_ptr<Stream> stream;  // when set, the body is the stream's pieces, chunked

  bool has_header(std::string_view name) const { return headers.contains(name); }
  std::string get_header_value(std::string_view name, std::size_t index = 0) const;
  std::size_t get_header_value_count(std::string_view name) const { return headers.count(name); }
  // Adds a header (a name may be given more than once, as Set-Cookie is).
  void set_header(std::string name, std::string value) {
    headers.emplace(std::move(name), std::move(value));
  }
  void set_content(std::string content, std::string_view content_type);
  // Answers with `stream`'s pieces as they come.
  void set_stream(std::string_view content_type, std::shared_ptr<Stream> body);
};

}  // namespace web

#endif  // WEB_HTTP_H
