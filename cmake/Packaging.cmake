# The Debian package, made by `cpack -G DEB` from a Release build (see the `release` preset):
# one package with the programs, their manual pages, the library and its headers.
set(CPACK_PACKAGE_NAME ${ORDERED_DATA_PACKAGE})
set(CPACK_PACKAGE_VENDOR "Seed e3de40aa maintainers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sports club desk, its record library and seqlab")
# The long description, wrapped for the package's control file: lintian wants lines under 80
# characters, and an empty line separates paragraphs. It names every program of the package.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "A front desk for a sports club's client list, the library under it, and\n"
       "a workbench for the standard sequence containers.\n"
       "\n"
       "club-web serves the desk to a web browser and club runs it at a console.\n"
       "Several desks work on one registry at once, kept in an SQLite file or a\n"
       "PostgreSQL database, with the history of every change and its undo.\n"
       "\n"
       "gymbrel is a static library that keeps a sports club's client list in a\n"
       "binary file of 176-byte record images, writes a text report and answers six\n"
       "queries; gymbrel-dump shows data and result files as a table, CSV or JSON.\n"
       "\n"
       "seqlab is an interactive workbench for the vector, list and deque of the\n"
       "C++ standard library: it writes random numbers to a file, then loads,\n"
       "transforms and writes them back, each stage by a technique picked by a key.\n"
       "\n"
       "The package holds the four programs (club, club-web, gymbrel-dump and\n"
       "seqlab) with their manual pages, and the library with its headers, its\n"
       "CMake package and its pkg-config file.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORDERED_DATA_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the libraries that the programs link, found by dpkg-shlibdeps (dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
