// The console desk between its user's keys: other desks' changes taken in as the store tells of
// them, and a store whose server cannot be reached waited for, at the menu and in a change.

#include <iostream>

#include "club/Session.h"

namespace club {
namespace {

using Clock = std::chrono::steady_clock;

// The pauses between looks for a server that cannot be reached: the first and the longest.
constexpr std::chrono::milliseconds kFirstPause{1000};
constexpr std::chrono::milliseconds kLongestPause{4000};

}  // namespace

void Session::say(const std::string& text) {
  // At a terminal the line being typed is shown again after it.
  if (input_.interactive()) {
    std::cout << '\n' << std::flush;
  }
  std::cerr << "club: " << text << std::endl;
}

void Session::went_away(const StoreAway& away) {
  if (!away_) {
    say(std::string(away.what()) +
        "; this desk goes on with its own copy, which may be behind, and tries the server again "
        "in the background");
    pause_ = kFirstPause;
  }
  away_ = true;
  next_try_ = Clock::now() + pause_;
  pause_ = std::min(pause_ * 2, kLongestPause);
}

bool Session::refresh() {
  try {
    desk_.refresh();
  } catch (const StoreAway& away) {
    went_away(away);
    return false;
  }
  if (away_) {
    away_ = false;
    say("the store " + desk_.store_name() +
        " can be reached again; this desk has taken in what other desks changed meanwhile");
  }
  return true;
}

bool Session::follow() {
  if (away_) {
    // Said when it is back; nothing while it stays away.
    return Clock::now() >= next_try_ && refresh();
  }
  try {
    if (desk_.store().wait_for_change(std::chrono::milliseconds(0))) {
      return !refresh();
    }
  } catch (const StoreAway& away) {
    went_away(away);
    return true;
  } catch (const StoreError&) {
    // The next action meets the failure and ends the desk with its message.
  }
  return false;
}

bool Session::wait_on(const Store::Wait& wait) {
  if (!committing_) {
    // Reads wait for a slow answer; a server out of reach is tried again in the background.
    return wait.kind == Store::Wait::Kind::kUnanswered;
  }
  if (input_.take_interrupt()) {
    say("the change is given up");
    return false;
  }
  if (said_wait_ != wait.kind) {
    said_wait_ = wait.kind;
    say("the store " + desk_.store_name() + ": " + wait.reason +
        "; the change is kept and sent once the server answers" +
        (input_.interactive() ? " (Ctrl-C gives it up)" : ""));
  }
  return true;
}

}  // namespace club
