#ifndef CLUBWEB_FEED_H
#define CLUBWEB_FEED_H

// The change feed: a thread that watches the store for other desks' commits on a connection of
// its own and wakes the event streams, with the bookkeeping of the open streams.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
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
// streams with the new revision. A stream waits without a thread: it leaves a wake, which the
// feed calls when there is something to tell.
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
  // What a stream's look at the feed found: it is to end; the revision passed the one it saw;
  // its time to wait has come with nothing new; or nothing yet, its wake kept.
  struct Look {
    enum Kind { kEnd, kPast, kQuiet, kWaiting } kind;
    std::int64_t revision = 0;
  };
  // Looks whether stream `ticket` is to end (or the feed stops), or the revision is past `seen`,
  // or `until` has come; else keeps `wake` and returns kWaiting. The feed calls a kept wake once,
  // under its lock (so a wake only hands off), when one of those happens, and never after
  // close_stream(ticket) has returned.
  Look look(std::int64_t seen, std::chrono::steady_clock::time_point until, std::uint64_t ticket,
            std::function<void()> wake);

 private:
  using Clock = std::chrono::steady_clock;
  struct Waker {
    std::int64_t seen;
    Clock::time_point until;
    std::function<void()> wake;
  };

  void watch();
  // Calls the wakes that have something to tell now; with mutex_ held.
  void wake_due(Clock::time_point now);
  // Calls the wakes whose time has come, until the feed stops.
  void time_wakes();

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
  std::map<std::uint64_t, Waker> wakers_;    // the waiting streams' wakes by ticket
  std::uint64_t tickets_ = 0;
  std::thread thread_;
  std::thread timer_;
};

}  // namespace clubweb

#endif  // CLUBWEB_FEED_H
