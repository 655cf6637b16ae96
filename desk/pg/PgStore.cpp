// The PostgreSQL store's opening and its connection: the connection string checked before
// anything is sent, connecting again after a loss, and the reads that run on it.
#include "desk/pg/PgStore.h"

#include <termtext/Escape.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <thread>
#include <utility>

#include "desk/ChangeRules.h"
#include "desk/pg/Connection.h"
#include "desk/pg/Transaction.h"

namespace club {
namespace {

using pg::Lost;
using pg::SqlFailure;

// The waits before each try to connect again: 5 tries over 10 seconds.
constexpr int kReconnectWaitsMs[] = {0, 1000, 2000, 3000, 4000};
// While a front end waits for the server: the first pause between tries and the longest (short,
// so that a standby that takes over is found within a second), and how often the front end is
// asked meanwhile.
constexpr std::chrono::milliseconds kFirstPause{250};
constexpr std::chrono::milliseconds kLongestPause{1000};
constexpr std::chrono::milliseconds kAskEvery{250};

// Refuses a connection string that libpq cannot parse or that holds a password, without ever
// showing one.
void check_conninfo(const std::string& conninfo) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (options == nullptr) {
    // libpq quotes what it cannot parse, which may be a password: its message is shown only
    // when the string cannot hold one.
    std::string message = error != nullptr ? error : "out of memory";
    PQfreemem(error);
    std::string lower = conninfo;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find("password") != std::string::npos || lower.find('@') != std::string::npos) {
      throw StoreError(
          "the connection string of the store is not valid (it is not shown, since it may hold "
          "a password)");
    }
    throw StoreError("the connection string of the store is not valid: " +
                     pg::server_text(message.c_str()));
  }
  bool password = false;
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    password = password || (std::strcmp(option->keyword, "password") == 0 &&
                            option->val != nullptr && option->val[0] != '\0');
  }
  PQconninfoFree(options);
  if (password) {
    throw StoreError(
        "the connection string of the store holds a password, which would show in the list of "
        "processes: give it no password and keep the password in ~/.pgpass (or the file that "
        "PGPASSFILE names), or name a service of pg_service.conf (service=NAME, or PGSERVICE) "
        "whose password is kept there");
  }
}

}  // namespace

PgStore::PgStore(std::string conninfo, std::string registry)
    : conninfo_(std::move(conninfo)),
      shown_name_(termtext::escape(conninfo_)),
      registry_(std::move(registry)),
      conn_(std::make_unique<pg::Connection>(conninfo_)) {
  conn_->set_unanswered([this](std::chrono::milliseconds waited) {
    return !has_waiting() ||
           wait_on(Wait{Wait::Kind::kUnanswered,
                        "the server has not confirmed the change for " +
                            std::to_string(waited.count() / 1000) +
                            " s (a server that must wait for its synchronous standby holds "
                            "every commit while that standby is gone)",
                        waited});
  });
}

PgStore::~PgStore() = default;

std::unique_ptr<PgStore> PgStore::open(const std::string& conninfo, const std::string& registry,
                                       const Accept& accept) {
  check_conninfo(conninfo);
  std::unique_ptr<PgStore> store(new PgStore(conninfo, registry));
  try {
    store->connect();
  } catch (const Lost& lost) {
    store->refuse("cannot be reached: " + lost.message);
  }
  try {
    store->check_schema();
    if (!store->empty_) {
      store->take_made(accept);
    }
  } catch (const Lost& lost) {
    store->refuse("cannot be read: the connection to its server was lost: " + lost.message);
  } catch (const SqlFailure& failure) {
    store->refuse("cannot be read: " + failure.message);
  }
  return store;
}

std::int64_t PgStore::rows_read() const { return conn_->rows_read(); }

void PgStore::refuse(const std::string& what) const {
  throw StoreError("the store " + shown_name_ + " " + what);
}

void PgStore::check_filled() const {
  if (empty_) {
    refuse("holds no registry yet; it must be created first");
  }
}

void PgStore::check_record(int id, const std::optional<Sportsman>& record) const {
  if (const auto why = store_rows::client_problem(id, record, kStoreTextMax)) {
    refuse(*why);
  }
}

void PgStore::check_position(const Position& position) const {
  if (const auto why = rules::bad_position(position)) {
    refuse("cannot take the position: " + *why);
  }
}

void PgStore::connect() {
  try {
    conn_->open();
  } catch (const SqlFailure& failure) {
    refuse("cannot be set up: " + failure.message);
  }
}

void PgStore::reconnect() {
  using Clock = std::chrono::steady_clock;
  const std::string lost = conn_->session();
  const Clock::time_point began = Clock::now();
  std::string message;
  const auto try_once = [&] {
    try {
      connect();
      conn_->end_session(lost);
      // Notifications sent while the connection was down are gone: the desk must look itself.
      missed_ = true;
      notice("the connection to the server " + shown_name_ + " was lost; connected again");
      return true;
    } catch (const Lost& again) {
      message = again.message;
      return false;
    }
  };
  if (!has_waiting()) {
    for (const int wait : kReconnectWaitsMs) {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait));
      if (try_once()) {
        return;
      }
    }
    refuse_away(
        "cannot be used: the connection to its server was lost and could not be made again: " +
        message);
  }
  // The front end is asked between tries, so that its user may give up, and the waits grow so
  // that a server away for long is not asked too often.
  std::chrono::milliseconds pause = kFirstPause;
  while (!try_once()) {
    const Clock::time_point next = Clock::now() + pause;
    for (;;) {
      const Clock::time_point now = Clock::now();
      const Wait wait{Wait::Kind::kUnreachable, "its server cannot be reached: " + message,
                      std::chrono::duration_cast<std::chrono::milliseconds>(now - began)};
      if (!wait_on(wait)) {
        refuse_away("cannot be reached: " + message);
      }
      if (now >= next) {
        break;
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(kAskEvery, next - now));
    }
    pause = std::min(pause * 2, kLongestPause);
  }
}

void PgStore::refuse_away(const std::string& what) const {
  throw StoreAway("the store " + shown_name_ + " " + what);
}

int PgStore::change_socket() const { return conn_->listening() ? conn_->socket() : -1; }

void PgStore::with_connection(const std::function<void()>& body) {
  for (int attempt = 1;; ++attempt) {
    try {
      body();
      return;
    } catch (const Lost& lost) {
      if (attempt == pg::kAttempts) {
        refuse_away("cannot be used: the connection to its server was lost again: " + lost.message);
      }
      reconnect();
    } catch (const SqlFailure& failure) {
      conn_->rollback();
      refuse("cannot be read: " + failure.message);
    }
  }
}

void PgStore::read_transaction(const std::function<void()>& body) {
  // One snapshot for every statement: a commit between them cannot mismatch the revision.
  conn_->exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  try {
    body();
    conn_->exec("COMMIT");
  } catch (...) {
    conn_->rollback();
    throw;
  }
}

}  // namespace club
