// The desk accounts' side of club-web: opening the store for its accounts, the account commands
// and the check of the TLS certificate and key.

#include "club-web/Accounts.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <termtext/Escape.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <utility>
#include <variant>

namespace clubweb {
namespace {

// Reads the new password of account `name`: twice from the terminal, which must agree, or one
// line of standard input. Throws web::PasswordError.
std::string new_password(const std::string& name, bool from_stdin) {
  if (from_stdin) {
    // One line with no second reading: piped input has nobody to retype it, and the empty prompt
    // leaves nothing to show.
    return web::read_password(web::PasswordSource::kStandardInput, "");
  }
  // `name` goes into the prompt as it is, so the caller must pass it already escaped, as
  // run_account_command does with `shown`.
  std::string first =
      web::read_password(web::PasswordSource::kTerminal, "New password for " + name + ": ");
  std::string again = web::read_password(web::PasswordSource::kTerminal, "The same again: ");
  // The result is kept in a flag so that `again` can be wiped before the branch, whichever way the
  // comparison goes.
  const bool same = first == again;
  web::forget(again);
  if (!same) {
    web::forget(first);
    throw web::PasswordError("the two passwords differ; nothing was changed");
  }
  // The plain password leaves here unwiped; the caller must pass it to web::forget once it is
  // hashed.
  return first;
}

// Returns OpenSSL's words for its latest error, and clears its errors.
std::string tls_reason() {
  const unsigned long code = ERR_peek_last_error();
  // The text is looked up before the errors are cleared. It is a static string of OpenSSL's, so it
  // outlives the clearing, and it is null for a code that has no registered reason.
  const char* reason = code == 0 ? nullptr : ERR_reason_error_string(code);
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown reason";
}

}  // namespace

std::string StoreLogins::secret() {
  std::lock_guard lock(mutex_);
  // The random value is only a candidate: the secret to use is the one web_secret returns.
  return store_->accounts().web_secret(web::random_secret());
}

void StoreLogins::put_session(std::string_view key, const StoredSession& session) {
  std::lock_guard lock(mutex_);
  // The fields are matched by position, so their order must follow the members of the store's
  // session type. get_session unpacks the same five in the same order; a change to one needs the
  // other.
  store_->accounts().put_web_session(
      key, {session.account, session.csrf_token, session.stamp, session.started, session.expires});
}

std::optional<web::LoginStore::StoredSession> StoreLogins::get_session(std::string_view key) {
  std::lock_guard lock(mutex_);
  const auto found = store_->accounts().web_session(key);
  if (!found) {
    return std::nullopt;
  }
  return StoredSession{found->account, found->csrf_token, found->stamp, found->started,
                       found->expires};
}

void StoreLogins::set_session_expiry(std::string_view key, Millis expires) {
  std::lock_guard lock(mutex_);
  store_->accounts().set_web_session_expiry(key, expires);
}

void StoreLogins::drop_session(std::string_view key, Millis now) {
  std::lock_guard lock(mutex_);
  store_->accounts().drop_web_session(key, now);
}

// Converts the store's counts to the web layer's type, lets `change` edit them, and copies them
// back. `change` runs while mutex_ is held, so it must not call into this object again: the mutex
// is not recursive.
void StoreLogins::change_counts(const std::vector<std::string>& keys, Millis forget_before,
                                const std::function<void(std::vector<Count>&)>& change) {
  std::lock_guard lock(mutex_);
  store_->accounts().change_login_counts(keys, forget_before,
                                         [&](std::vector<club::AccountStore::LoginCount>& counts) {
                                           std::vector<Count> mine;
                                           for (const auto& count : counts) {
                                             mine.push_back({count.failures, count.last_failure});
                                           }
                                           change(mine);
                                           // Entries go back by index, so `change` must keep their
                                           // number and order. If it turns the first of two
                                           // entries from 3 failures to 4, counts[0] gets the 4
                                           // and counts[1] is rewritten with its own values.
                                           for (std::size_t i = 0; i < counts.size(); ++i) {
                                             counts[i] = {mine[i].failures, mine[i].last_failure};
                                           }
                                         });
}

void say(const club::NotOpened& refusal) {
  std::cerr << "club-web: " << refusal.message << std::endl;
  if (refusal.meant) {
    std::cerr << "club-web: did you mean " << termtext::escape(*refusal.meant) << "?" << std::endl;
  }
}

// Returns 2 for a name that is refused before any store is opened, 1 when opening or the command
// fails, and 0 on success.
int run_account_command(AccountCommand command, const std::string& name, const std::string& file,
                        const std::string& conninfo, bool password_stdin) {
  // For messages only; the store is given the raw `name`.
  const std::string shown = termtext::escape(name);
  if (command != AccountCommand::kList) {
    if (const auto problem = web::account_name_problem(name)) {
      std::cerr << "club-web: '" << shown << "' is not an account name: " << *problem << std::endl;
      return 2;
    }
  }
  club::prepare_process();
  std::variant<std::unique_ptr<club::Store>, club::NotOpened> opened = club::open_accounts(
      file, conninfo, command == AccountCommand::kList, kOpener,
      [](const std::string& text) { std::cerr << "club-web: " << text << std::endl; });
  if (const auto* refusal = std::get_if<club::NotOpened>(&opened)) {
    say(*refusal);
    return 1;
  }
  // NotOpened was ruled out above, so the variant holds its first alternative, the store.
  const std::unique_ptr<club::Store> store = std::move(std::get<0>(opened));
  try {
    switch (command) {
    case AccountCommand::kList: {
      const std::vector<std::string> names = store->accounts().account_names();
      for (const std::string& account : names) {
        std::cout << termtext::escape(account) << "\n";
      }
      // Flushing first makes a failed write, such as on a full disk, show in the stream's state,
      // which decides the exit status below.
      std::cout << std::flush;
      if (names.empty()) {
        // The hint goes to standard error, so a script reading the list gets empty output, and an
        // empty list still counts as success.
        std::cerr << "club-web: " << termtext::escape(file)
                  << " has no desk accounts; add one with club-web --add-user NAME "
                  << termtext::escape(file) << std::endl;
      }
      return std::cout ? 0 : 1;
    }
    case AccountCommand::kRemove:
      if (!store->accounts().remove_account(name)) {
        std::cerr << "club-web: there is no account " << shown << std::endl;
        return 1;
      }
      std::cout << "Removed account " << shown << "; its sessions end at their next request"
                << std::endl;
      return 0;
    case AccountCommand::kAdd: {
      // Asked for only once the store is open, so nobody types a password for a store that is then
      // refused.
      std::string password = new_password(shown, password_stdin);
      std::string hash;
      try {
        hash = web::hash_password(password);
      } catch (...) {
        // Wipes the plain password when hashing throws, then lets the handlers below report the
        // error.
        web::forget(password);
        throw;
      }
      web::forget(password);
      // True means the account is new, false that an existing one got the new hash; both are
      // successes.
      if (store->accounts().set_account(name, hash)) {
        std::cout << "Made account " << shown << std::endl;
      } else {
        std::cout << "Gave account " << shown
                  << " a new password; its sessions end at their next request" << std::endl;
      }
      return 0;
    }
    case AccountCommand::kNone:
      break;
    }
  } catch (const web::PasswordError& error) {
    std::cerr << "club-web: " << error.what() << std::endl;
  } catch (const club::StoreError& error) {
    std::cerr << "club-web: " << error.what() << std::endl;
  } catch (const std::runtime_error& error) {
    std::cerr << "club-web: " << error.what() << std::endl;
  }
  // Reached after a caught exception, and by kNone, which does nothing.
  return 1;
}

std::optional<std::string> tls_problem(const web::TlsFiles& files) {
  const std::string cert = termtext::escape(files.certificate);
  const std::string key = termtext::escape(files.private_key);
  // Both files are tried by hand first, so that a missing or forbidden one is reported with the
  // system's own reason.
  for (const auto& [path, what] : {std::pair{files.certificate, "the certificate "},
                                   std::pair{files.private_key, "the key "}}) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return "cannot read " + std::string(what) + termtext::escape(path) + ": " +
             std::strerror(errno);
    }
    struct stat st;
    // Opening a directory for reading succeeds, so the type needs its own check. A link to a
    // regular file passes, since open follows it.
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) {
      return std::string(what) + termtext::escape(path) + " is not a file";
    }
  }
  const std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context(SSL_CTX_new(TLS_server_method()),
                                                             SSL_CTX_free);
  if (!context) {
    return "cannot start TLS: " + tls_reason();
  }
  // Answers a passphrase request with length zero; OpenSSL's default would stop to prompt on the
  // terminal.
  SSL_CTX_set_default_passwd_cb(context.get(), [](char*, int, int, void*) { return 0; });
  // Drops errors left by earlier calls on this thread, so that tls_reason speaks of the loads
  // below.
  ERR_clear_error();
  // The key first: loaded after the certificate, a key of another one fails as if unreadable.
  if (SSL_CTX_use_PrivateKey_file(context.get(), files.private_key.c_str(), SSL_FILETYPE_PEM) !=
      1) {
    return "the key " + key + " is not a PEM private key without a passphrase (" + tls_reason() +
           ")";
  }
  // The file's first certificate is taken as the server's own and those after it as its chain, so
  // their order matters.
  if (SSL_CTX_use_certificate_chain_file(context.get(), files.certificate.c_str()) != 1) {
    return "the certificate " + cert + " is not a PEM certificate (" + tls_reason() + ")";
  }
  // A certificate that does not match the key already loaded still loads without error, so the
  // mismatch is found only here.
  if (SSL_CTX_check_private_key(context.get()) != 1) {
    ERR_clear_error();
    return "the key " + key + " is not the key of the certificate " + cert;
  }
  return std::nullopt;
}

}  // namespace clubweb
