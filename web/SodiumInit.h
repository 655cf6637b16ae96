#ifndef WEB_SODIUMINIT_H
#define WEB_SODIUMINIT_H

// For the units of web/ alone: libsodium is started once, before its first use.

namespace web::detail {

// Starts libsodium on the first call (thread-safe); throws std::runtime_error when it cannot.
void start_sodium();

}  // namespace web::detail

#endif  // WEB_SODIUMINIT_H
