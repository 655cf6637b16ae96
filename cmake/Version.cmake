# The project's version, in one place. The top-level project() takes it from here, and so does
# the gymbrel library, also when a host builds the library alone through add_subdirectory.
set(ORDERED_DATA_VERSION 1.0.0)
