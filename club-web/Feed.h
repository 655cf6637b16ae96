#ifndef CLUBWEB_FEED_H
#define CLUBWEB_FEED_H

// The change feed: a thread that watches the store for other desks' commits on a connection of
// its own and wakes the event streams, with the bookkeeping of the open streams.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "desk/Store.h"

namespace clubweb {

// Watches the store for other desks' commits on a connection of its own (the store opened again
// read-only), so that the waiting never touches the desk's connection, and wakes the event
// streams with the new revision.
class Feed {
 public:
  Feed(std::unique_ptr<club::Store> store, std::int64_t revision)
      : store_(std::move(store)), revision_(revision) {}
  ~Feed() { stop(); }

  void start();
  // Asks the watch to end and wakes every stream, which then ends; returns at once, so that a
  // stop is not held up by the watch, which may be in the store's tries to reach its server.
  void ask_stop();
  // ask_stop(), then waits for the watch to end.
  void stop();

  std::int64_t revision();
  // Opens an event stream; returns its ticket. At the limit the oldest stream is told to end:
  // most often that of a page that was left, which the server notices only at its next write.
  // A page still open connects again, and is told of what it missed.
  // `session` is the logged-in session that opens it, empty for none.
  std::uint64_t open_stream(std::string session = {});
  void close_stream(std::uint64_t ticket);
  // Tells the streams of `session` to end (at its logout).
  void end_streams_of(std::string_view session);
  // After ask_stop(), waits up to `timeout` for every event stream to have ended: a stream that
  // the server's stop met between two of its writes would be cut off without its last chunk.
  void wait_for_streams(std::chrono::milliseconds timeout);
  // Waits until the revision passes `seen`, the feed stops or stream `ticket` is told to end,
  // or `timeout`; returns the revision, or nothing once the stream is to end.
  std::optional<std::int64_t> wait_past(std::int64_t seen, std::chrono::seconds timeout,
                                        std::uint64_t ticket);

 private:
  void watch();

  std::unique_ptr<club::Store> store_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t revision_;
  bool stopping_ = false;
  struct Stream {
    bool ending = false;  // told to end
    std::string session;
  };
  std::map<std::uint64_t, Stream> streams_;  // the open streams by ticket
  std::uint64_t tickets_ = 0;
  std::thread thread_;
};

}  // namespace clubweb

#endif  // CLUBWEB_FEED_H
