# Install rules beside the library's own (gymbrel/CMakeLists.txt installs the library, its
# headers, its CMake package and its pkg-config file): the programs, the manual pages and the
# documentation.

# The name of the package and of its documentation folder.
set(ORDERED_DATA_PACKAGE ordered-data)
set(ORDERED_DATA_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ORDERED_DATA_PACKAGE})
set(ORDERED_DATA_MAINTAINER
    "Seed e3de40aa maintainers <maintainers@users.noreply.c-seed-e3de40aa.example>"
    CACHE STRING "The maintainer line of the Debian package and its changelog")

install(TARGETS seqlab club club-web gymbrel-dump RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

add_subdirectory(man)

# The Debian changelog is compressed like the manual pages, for the same reason.
configure_file(cmake/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
                   COMMAND ${GZIP_PROGRAM} -9nkf changelog.Debian
                   WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/debian
                   DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.Debian
                   VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)

install(FILES README.md cmake/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
        DESTINATION ${ORDERED_DATA_DOCDIR})
