# Installs the manual page and describes the Debian package that CPack builds from the install
# rules (`cpack -G DEB` in the build folder, or scripts/package.sh).

# The manual page: the version filled in, then compressed as Debian wants it (-n keeps the name
# and time out of the header, so the same page gives the same bytes). man reads either form.
set(orvo_man_page ${PROJECT_BINARY_DIR}/man/orvo-benchmark.1)
configure_file(${PROJECT_SOURCE_DIR}/man/orvo-benchmark.1.in ${orvo_man_page} @ONLY)
find_program(ORVO_GZIP gzip)
if(ORVO_GZIP)
  add_custom_command(OUTPUT ${orvo_man_page}.gz
    COMMAND ${ORVO_GZIP} -9 -n -c ${orvo_man_page} > ${orvo_man_page}.gz
    DEPENDS ${orvo_man_page}
    COMMENT "Compressing the manual page"
    VERBATIM)
  add_custom_target(orvo_man_page ALL DEPENDS ${orvo_man_page}.gz)
  install(FILES ${orvo_man_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  install(FILES ${orvo_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
# For the test that holds the page to the help texts.
set_property(GLOBAL PROPERTY ORVO_MAN_PAGE ${orvo_man_page})

# Neither has a fixed value yet; whoever publishes the package sets them.
set(ORVO_PACKAGE_MAINTAINER "orvo-benchmark maintainers <maintainers@orvo-benchmark.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
set(ORVO_PACKAGE_HOMEPAGE "" CACHE STRING "Homepage field of the Debian package (empty: none)")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvo-benchmark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "network benchmark between cluster nodes, driving iperf3")
# The extended description, one string per line of the control file (CPack puts the summary
# above it and indents each line).
string(JOIN "\n" CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "orvo-benchmark measures the network path between two nodes of a cluster."
  "On one node, its network server command starts iperf3 in server mode,"
  "announces the port and prints the statistics of every test run against it;"
  "on another, its network client command runs one reverse-mode test and"
  "prints bandwidth and round-trip statistics as aligned text or as JSON.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ORVO_PACKAGE_MAINTAINER})
if(ORVO_PACKAGE_HOMEPAGE)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${ORVO_PACKAGE_HOMEPAGE})
endif()
# The architecture is left to CPack, which asks dpkg. dpkg-shlibdeps adds the shared libraries
# the binary links (libstdc++ and Boost.JSON are linked in) to iperf3, which the tool runs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS iperf3)
# Tab completion in bash needs bash-completion's loader; apt installs it along by default.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_STRIP_FILES ON)

# The install rules put the zsh completion where zsh reads it under the build's own prefix
# (/usr/local by default), but the package always installs under /usr, where Debian's zsh reads
# vendor-completions. The staged file is moved there before the package is made.
set(orvo_package_layout ${PROJECT_BINARY_DIR}/cpack_debian_layout.cmake)
file(CONFIGURE OUTPUT ${orvo_package_layout} @ONLY CONTENT [=[
# Written by cmake/packaging.cmake: run by CPack on the staged files before making the package.
set(share "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share")
file(GLOB_RECURSE staged "${share}/zsh/_orvo-benchmark")
set(wanted "${share}/zsh/vendor-completions/_orvo-benchmark")
foreach(file IN LISTS staged)
  if(NOT file STREQUAL wanted)
    file(MAKE_DIRECTORY "${share}/zsh/vendor-completions")
    file(RENAME "${file}" "${wanted}")
    get_filename_component(folder "${file}" DIRECTORY)
    file(GLOB left "${folder}/*")
    if(NOT left)
      file(REMOVE_RECURSE "${folder}")
    endif()
  endif()
endforeach()
]=])
set(CPACK_PRE_BUILD_SCRIPTS ${orvo_package_layout})

include(CPack)
