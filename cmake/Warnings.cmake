# Warning flags for the project's own targets; linked PRIVATE (or as a build
# interface) so that they never leak into an installed package.
add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE -Wall -Wextra -Wpedantic)
