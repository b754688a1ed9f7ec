# Compiler settings shared by every target of the project, as INTERFACE targets rather than global flags.

add_library(orvo_warnings INTERFACE)
target_compile_options(orvo_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast
  -Wnon-virtual-dtor -Woverloaded-virtual -Wimplicit-fallthrough
  $<$<BOOL:${ORVO_WERROR}>:-Werror>)

add_library(orvo_sanitizers INTERFACE)
if(ORVO_SANITIZE)
  # GCC's -Wmaybe-uninitialized reports false positives inside the standard library once the
  # sanitizers' instrumentation changes what it can prove.
  target_compile_options(orvo_sanitizers INTERFACE
    -fsanitize=${ORVO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all
    $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  target_link_options(orvo_sanitizers INTERFACE -fsanitize=${ORVO_SANITIZE})
endif()

# The hardening Debian 12's dpkg-buildflags gives with hardening=+all, for every build that ships:
# the sanitizers bring their own checks and runtimes, which these would only get in the way of.
add_library(orvo_hardening INTERFACE)
if(NOT ORVO_SANITIZE)
  target_compile_options(orvo_hardening INTERFACE
    -fstack-protector-strong -Wformat -Werror=format-security -Wdate-time
    -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.)
  target_compile_definitions(orvo_hardening INTERFACE _FORTIFY_SOURCE=2)
  target_link_options(orvo_hardening INTERFACE -Wl,-z,relro -Wl,-z,now)
endif()

# Every library and executable of ours links this one target.
add_library(orvo_defaults INTERFACE)
target_link_libraries(orvo_defaults INTERFACE orvo_warnings orvo_sanitizers orvo_hardening)
target_include_directories(orvo_defaults INTERFACE ${PROJECT_SOURCE_DIR}/src)
