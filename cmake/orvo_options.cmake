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

# Every library and executable of ours links this one target.
add_library(orvo_defaults INTERFACE)
target_link_libraries(orvo_defaults INTERFACE orvo_warnings orvo_sanitizers)
target_include_directories(orvo_defaults INTERFACE ${PROJECT_SOURCE_DIR}/src)
