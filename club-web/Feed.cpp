// The change feed: the watch of the store on the feed's own connection, and the open event
// streams, each told of a new revision or to end.

#include "club-web/Feed.h"

#include <algorithm>
#include <exception>
#include <iostream>

namespace clubweb {
namespace {

// An event stream holds a connection (and no thread) while open: past this many, the oldest is
// told to end.
constexpr std::size_t kMaxStreams = 256;

}  // namespace

void Feed::start() {
  thread_ = std::thread([this] { watch(); });
  timer_ = std::thread([this] { time_wakes(); });
}

// The flag is set and the kept wakes are called under one lock, so a stream that looks later finds
// stopping_ set and leaves no new wake. The notify then rouses the timer, a watch pausing after an
// error, and wait_for_streams().
void Feed::ask_stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_due(Clock::now());
  }
  changed_.notify_all();
}

void Feed::stop() {
  ask_stop();
  for (std::thread* thread : {&thread_, &timer_}) {
    // A thread that was never started or is already joined is not joinable, so a second stop()
    // passes over it. A thread cannot join itself, hence the id check.
    if (thread->joinable() && thread->get_id() != std::this_thread::get_id()) {
      thread->join();
    }
  }
}

std::int64_t Feed::revision() {
  std::lock_guard lock(mutex_);
  return revision_;
}

std::uint64_t Feed::open_stream(std::string session) {
  std::lock_guard lock(mutex_);
  const auto going_on = [](const auto& stream) { return !stream.second.ending; };
  // Streams already told to end don't count, though they stay in the map until closed. With 256
  // going on, the next one marks the first of them; tickets only rise and the map is ordered by
  // them, so that is the oldest.
  if (static_cast<std::size_t>(std::count_if(streams_.begin(), streams_.end(), going_on)) >=
      kMaxStreams) {
    std::find_if(streams_.begin(), streams_.end(), going_on)->second.ending = true;
    wake_due(Clock::now());
    changed_.notify_all();
  }
  streams_.emplace(++tickets_, Stream{false, std::move(session)});
  return tickets_;
}

void Feed::end_streams_of(std::string_view session) {
  {
    std::lock_guard lock(mutex_);
    for (auto& entry : streams_) {
      // An empty session matches nothing, so streams opened without a login are left alone.
      if (!session.empty() && entry.second.session == session) {
        entry.second.ending = true;
      }
    }
    wake_due(Clock::now());
  }
  changed_.notify_all();
}

void Feed::close_stream(std::uint64_t ticket) {
  {
    std::lock_guard lock(mutex_);
    streams_.erase(ticket);
    // Stream and wake go under the lock that wakes are called with, so no wake can run once this
    // returns.
    wakers_.erase(ticket);
  }
  changed_.notify_all();
}

void Feed::wait_for_streams(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return streams_.empty(); });
}

Feed::Look Feed::look(std::int64_t seen, Clock::time_point until, std::uint64_t ticket,
                      std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  const auto it = streams_.find(ticket);
  // The order of the tests matters: an end wins over a new revision, and a new revision over the
  // time running out.
  if (stopping_ || it == streams_.end() || it->second.ending) {
    return {Look::kEnd};
  }
  if (revision_ > seen) {
    return {Look::kPast, revision_};
  }
  if (Clock::now() >= until) {
    return {Look::kQuiet, revision_};
  }
  // Storing the wake under the same lock as the tests leaves no gap in which a revision could pass
  // unnoticed. A stream has one wake at most; a later look replaces it.
  wakers_.insert_or_assign(ticket, Waker{seen, until, std::move(wake)});
  changed_.notify_all();  // the timer's next deadline may be this one
  return {Look::kWaiting};
}

void Feed::wake_due(Clock::time_point now) {
  for (auto it = wakers_.begin(); it != wakers_.end();) {
    const auto stream = streams_.find(it->first);
    const bool due = stopping_ || stream == streams_.end() || stream->second.ending ||
                     revision_ > it->second.seen || now >= it->second.until;
    if (due) {
      // The wake is moved out and its entry erased before the call, so it runs once. mutex_ is
      // held and not recursive: a wake that called back into the feed would deadlock.
      const std::function<void()> wake = std::move(it->second.wake);
      it = wakers_.erase(it);
      wake();
    } else {
      ++it;
    }
  }
}

void Feed::time_wakes() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Each turn calls what is due and works out the earliest deadline afresh, so a spurious or
    // early wake-up does no harm.
    wake_due(Clock::now());
    if (wakers_.empty()) {
      changed_.wait(lock);
    } else {
      Clock::time_point next = Clock::time_point::max();
      for (const auto& entry : wakers_) {
        next = std::min(next, entry.second.until);
      }
      changed_.wait_until(lock, next);
    }
  }
}

void Feed::watch() {
  std::int64_t seen = revision();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        return;
      }
    }
    try {
      // The wait is kept short so that stopping_ is tested again between waits. Neither store call
      // holds mutex_, so streams can look meanwhile.
      if (!store_->wait_for_change(std::chrono::milliseconds(500))) {
        continue;
      }
      const std::int64_t now = store_->changes_since(seen).revision;
      if (now == seen) {
        continue;
      }
      // Reached only when both store calls succeeded; after an exception the next try still
      // compares with the last revision told.
      seen = now;
      {
        std::lock_guard lock(mutex_);
        revision_ = now;
        wake_due(Clock::now());
      }
      changed_.notify_all();
    } catch (const std::exception& error) {
      // The pages still reload on their own actions; the feed tries again after a pause.
      std::cerr << "club-web: the change feed: " << error.what() << std::endl;
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::seconds(5), [&] { return stopping_; });
    }
  }
}

}  // namespace clubweb
