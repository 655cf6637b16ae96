// The change feed: the watch of the store on the feed's own connection, and the open event
// streams, each told of a new revision or to end.

#include "club-web/Feed.h"

#include <web/Server.h>

#include <algorithm>
#include <exception>
#include <iostream>

namespace clubweb {
namespace {

// An event stream holds a server thread while open: a quarter of them at most, so that pages
// are always served beside them.
constexpr std::size_t kMaxStreams = web::ServerLimits{}.threads / 4;

}  // namespace

void Feed::start() {
  thread_ = std::thread([this] { watch(); });
}

void Feed::ask_stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
}

void Feed::stop() {
  ask_stop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    thread_.join();
  }
}

std::int64_t Feed::revision() {
  std::lock_guard lock(mutex_);
  return revision_;
}

std::uint64_t Feed::open_stream(std::string session) {
  std::lock_guard lock(mutex_);
  const auto going_on = [](const auto& stream) { return !stream.second.ending; };
  if (static_cast<std::size_t>(std::count_if(streams_.begin(), streams_.end(), going_on)) >=
      kMaxStreams) {
    std::find_if(streams_.begin(), streams_.end(), going_on)->second.ending = true;
    changed_.notify_all();
  }
  streams_.emplace(++tickets_, Stream{false, std::move(session)});
  return tickets_;
}

void Feed::end_streams_of(std::string_view session) {
  {
    std::lock_guard lock(mutex_);
    for (auto& entry : streams_) {
      if (!session.empty() && entry.second.session == session) {
        entry.second.ending = true;
      }
    }
  }
  changed_.notify_all();
}

void Feed::close_stream(std::uint64_t ticket) {
  {
    std::lock_guard lock(mutex_);
    streams_.erase(ticket);
  }
  changed_.notify_all();
}

void Feed::wait_for_streams(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return streams_.empty(); });
}

std::optional<std::int64_t> Feed::wait_past(std::int64_t seen, std::chrono::seconds timeout,
                                            std::uint64_t ticket) {
  std::unique_lock lock(mutex_);
  const auto ending = [&] {
    const auto it = streams_.find(ticket);
    return stopping_ || it == streams_.end() || it->second.ending;
  };
  changed_.wait_for(lock, timeout, [&] { return ending() || revision_ > seen; });
  if (ending()) {
    return std::nullopt;
  }
  return revision_;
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
      if (!store_->wait_for_change(std::chrono::milliseconds(500))) {
        continue;
      }
      const std::int64_t now = store_->changes_since(seen).revision;
      if (now == seen) {
        continue;
      }
      seen = now;
      {
        std::lock_guard lock(mutex_);
        revision_ = now;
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
