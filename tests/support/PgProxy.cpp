#include "support/PgProxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <list>
#include <stdexcept>
#include <thread>
#include <vector>

namespace test_support {
namespace {

sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    throw std::runtime_error("socket path too long: " + path);
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Loops because send() may take only part of the bytes. MSG_NOSIGNAL turns a vanished peer into an
// error return, where SIGPIPE would by default end the whole program.
bool write_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Big-endian, as the protocol sends integers: bytes 0, 0, 0, 11 give 11. The caller makes sure
// that four bytes exist at `at`; the unsigned cast keeps bytes from 0x80 up from being
// sign-extended.
std::uint32_t read_length(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

// Whether `message`, a typed one of the client's, sends COMMIT: as a simple query, or parsed as
// a statement of the extended protocol (as a pipeline sends it), which the server runs at the
// Execute that follows.
bool sends_commit(const std::string& message) {
  // The explicit length keeps the NUL in the string, so the match covers the whole statement:
  // "COMMIT;" or lower case does not count.
  const std::string commit("COMMIT\0", 7);
  if (message[0] == 'Q') {
    return message.compare(5, std::string::npos, commit) == 0;
  }
  if (message[0] == 'P') {
    // A statement name ending in NUL comes before the text; for an unnamed statement name_end is 5
    // and the text starts at 6.
    const std::size_t name_end = message.find('\0', 5);
    return name_end != std::string::npos &&
           message.compare(name_end + 1, commit.size(), commit) == 0;
  }
  return false;
}

// One client's connection and its own to the server.
struct Pair {
  int client = -1;
  int server = -1;
  std::string pending;          // the client's bytes not yet forwarded: an incomplete message
  bool notified = false;        // whether a NOTIFY was sent since the last COMMIT
  bool started = false;         // whether the startup message went through
  bool cut_at_execute = false;  // whether to cut once the next Execute went through
  bool closed = false;

  void close() {
    for (int* fd : {&client, &server}) {
      if (*fd >= 0) {
        ::shutdown(*fd, SHUT_RDWR);
        ::close(*fd);
        *fd = -1;
      }
    }
    closed = true;
  }
};

}  // namespace

PgProxy::PgProxy(const std::string& dir, const std::string& server_dir, int port)
    : server_socket_(server_dir + "/.s.PGSQL." + std::to_string(port)) {
  const std::string path = dir + "/.s.PGSQL." + std::to_string(port);
  const sockaddr_un address = address_of(path);
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(path.c_str());
  if (listener_ < 0 ||
      ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
    throw std::runtime_error("the proxy cannot listen on " + path + ": " + std::strerror(errno));
  }
  thread_ = std::thread([this] { serve(); });
}

PgProxy::~PgProxy() {
  const char stop = 's';
  (void)!::write(stop_[1], &stop, 1);
  // The thread must have ended before the descriptors it polls are closed.
  thread_.join();
  for (const int fd : {listener_, stop_[0], stop_[1]}) {
    ::close(fd);
  }
}

void PgProxy::refuse_connections(bool refuse) {
  refuse_ = refuse;
  const int asked = ++refusals_asked_;
  // Wakes the proxy, which closes the connections at once, and waits until it has.
  const char wake = 'w';
  (void)!::write(stop_[1], &wake, 1);
  while (refusals_done_.load() < asked) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void PgProxy::serve() {
  std::list<Pair> pairs;
  std::vector<int> kept;  // servers' sides of half-open connections, closed at the end
  for (;;) {
    std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const Pair& pair : pairs) {
      fds.push_back({pair.client, POLLIN, 0});
      fds.push_back({pair.server, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    // The refusals asked so far: read before refuse_, which each of them set first.
    const int asked = refusals_asked_.load();
    if (fds[0].revents != 0) {
      char byte = 's';
      if (::read(stop_[0], &byte, 1) != 1 || byte == 's') {
        break;
      }
    }
    if (refuse_) {
      for (Pair& pair : pairs) {
        pair.close();
      }
    }
    refusals_done_ = asked;
    std::size_t index = 2;
    for (Pair& pair : pairs) {
      const short from_client = fds[index++].revents, from_server = fds[index++].revents;
      if (pair.closed) {
        continue;
      }
      char buffer[65536];
      if (from_server != 0) {
        const ssize_t got = ::recv(pair.server, buffer, sizeof buffer, 0);
        if (got <= 0 || !write_all(pair.client, buffer, static_cast<std::size_t>(got))) {
          pair.close();
          continue;
        }
      }
      if (from_client == 0) {
        continue;
      }
      const ssize_t got = ::recv(pair.client, buffer, sizeof buffer, 0);
      if (got <= 0) {
        pair.close();
        continue;
      }
      pair.pending.append(buffer, static_cast<std::size_t>(got));
      // Forwards each whole message; the startup message (and an SSL or GSS request before it)
      // has no type byte.
      for (;;) {
        const std::size_t header = pair.started ? 5 : 4;
        if (pair.pending.size() < header) {
          break;
        }
        const std::uint32_t length = read_length(pair.pending, header - 4);
        const std::size_t size = header - 4 + length;
        if (length < 4 || pair.pending.size() < size) {
          break;
        }
        const std::string message = pair.pending.substr(0, size);
        pair.pending.erase(0, size);
        const bool typed = pair.started;
        if (!pair.started) {
          const std::uint32_t code = size >= 8 ? read_length(message, 4) : 0;
          pair.started = code != 80877103 && code != 80877104;
        }
        const bool commit = typed && sends_commit(message);
        const bool of_change = pair.notified;
        if (typed && (message[0] == 'Q' || message[0] == 'P')) {
          pair.notified = !commit && (pair.notified || message.find("NOTIFY") != std::string::npos);
        }
        Cut cut =
            commit && remaining_ > 0 && (of_change || !changes_only_) ? cut_.load() : Cut::kNone;
        if (cut != Cut::kNone && --remaining_ == 0) {
          cut_ = Cut::kNone;
          if (refuse_after_cut_) {
            refuse_ = true;
          }
        }
        if (cut == Cut::kBeforeCommit) {
          ++cuts_;
          pair.close();
          break;
        }
        if (cut == Cut::kHalfOpen) {
          ++cuts_;
          ::shutdown(pair.client, SHUT_RDWR);
          ::close(pair.client);
          pair.client = -1;
          kept.push_back(pair.server);
          pair.server = -1;
          pair.closed = true;
          break;
        }
        if (!write_all(pair.server, message.data(), message.size())) {
          pair.close();
          break;
        }
        // A parsed COMMIT runs at its Execute: the cut comes after that.
        if (cut == Cut::kAfterCommit && message[0] == 'P') {
          pair.cut_at_execute = true;
          cut = Cut::kNone;
        }
        if (pair.cut_at_execute && message[0] == 'E') {
          pair.cut_at_execute = false;
          cut = Cut::kAfterCommit;
        }
        if (cut == Cut::kAfterCommit) {
          ++cuts_;
          pair.close();
          break;
        }
      }
    }
    pairs.remove_if([](const Pair& pair) { return pair.closed; });
    // Accepted after the pairs that poll() watched were served.
    if (fds[1].revents & POLLIN) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        Pair pair;
        pair.client = client;
        pair.server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = address_of(server_socket_);
        if (refuse_ || pair.server < 0 ||
            ::connect(pair.server, reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
                0) {
          pair.close();
        } else {
          pairs.push_back(std::move(pair));
        }
      }
    }
  }
  // Nothing is forwarded any more: no refusal waits for it.
  refusals_done_ = std::numeric_limits<int>::max();
  for (Pair& pair : pairs) {
    pair.close();
  }
  for (const int fd : kept) {
    ::close(fd);
  }
}

}  // namespace test_support
