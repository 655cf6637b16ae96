# Every outside library that the programs build on, found once for the whole tree. Each comes
# from a Debian package (named in the README and in .ci/run).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
# The embedded store: SQLite.
find_package(SQLite3 REQUIRED)
# The shared store: libpq, PostgreSQL's own client library.
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET GLOBAL libpq)
# Display widths and case and accent folding: utf8proc.
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET GLOBAL libutf8proc)
# Transliteration to ASCII for search and the order of texts in every alphabet: ICU.
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET GLOBAL icu-uc icu-i18n)
# Line editing on a terminal: libedit (BSD licence), through its readline-compatible interface.
pkg_check_modules(LIBEDIT REQUIRED IMPORTED_TARGET GLOBAL libedit)
# JSON for the exports and gymbrel-dump: nlohmann-json.
find_package(nlohmann_json 3 REQUIRED)
# HTTP and HTTPS: Boost.Beast over Boost.Asio (header-only), TLS through Asio's OpenSSL.
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS headers)
find_package(OpenSSL REQUIRED)
# Argon2id password hashes, random session ids and tokens, constant-time comparison: libsodium.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET GLOBAL libsodium)
# The tests' package manager for what Debian does not package: npm, which installs the
# accessibility checker axe-core for the browser tests (without it they skip, but for CI=true).
find_program(NPM_EXECUTABLE npm)
# The load balancer that the tests put before two web desks: Debian's nginx, run as a process of
# the test's own (without it that test skips, but for CI=true).
find_program(NGINX_EXECUTABLE nginx PATHS /usr/sbin)
# Automatic failover for the tests of a lost machine: Debian's patroni with etcd-server, run as
# processes of the test's own (without them that test skips, but for CI=true).
find_program(PATRONI_EXECUTABLE patroni)
find_program(ETCD_EXECUTABLE etcd)
