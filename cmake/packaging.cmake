# Installs the manual page and describes the packages that CPack builds from the install rules:
# the Debian package (DEB), the RPM package (RPM) and a tarball for any other distribution (TGZ),
# for the architecture the build is for. `cpack -G DEB` in the build folder makes one;
# scripts/package.sh the Debian package of the default build, scripts/release.sh every package of
# the release builds for amd64 and arm64.

# The manual pages, one a program: the version filled in, then compressed as Debian wants it (-n
# keeps the name and time out of the header, so the same page gives the same bytes). man reads
# either form.
find_program(ORVO_GZIP gzip)
foreach(program IN ITEMS orvo-benchmark orvo-mesh)
  set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
  configure_file(${PROJECT_SOURCE_DIR}/man/${program}.1.in ${page} @ONLY)
  if(ORVO_GZIP)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${ORVO_GZIP} -9 -n -c ${page} > ${page}.gz
      DEPENDS ${page}
      COMMENT "Compressing the manual page of ${program}"
      VERBATIM)
    list(APPEND orvo_man_pages ${page}.gz)
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  else()
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()
if(ORVO_GZIP)
  add_custom_target(orvo_man_page ALL DEPENDS ${orvo_man_pages})
endif()
# For the tests that hold each page to its program's help texts.
set_property(GLOBAL PROPERTY ORVO_MAN_PAGE ${PROJECT_BINARY_DIR}/man/orvo-benchmark.1)
set_property(GLOBAL PROPERTY ORVO_MESH_MAN_PAGE ${PROJECT_BINARY_DIR}/man/orvo-mesh.1)

# Neither has a fixed value yet; whoever publishes the packages sets them.
set(ORVO_PACKAGE_MAINTAINER "orvo-benchmark maintainers <maintainers@orvo-benchmark.invalid>"
    CACHE STRING "Maintainer of the packages (Debian's Maintainer field, the changelog's author)")
set(ORVO_PACKAGE_HOMEPAGE "" CACHE STRING "Homepage of the packages (empty: none)")

# --- What every package carries besides the install rules' files -------------------------------

# The Debian package's copyright file and changelog, which Debian's policy wants compressed (-n
# keeps the name and time out of the header, as for the manual page).
set(orvo_package_files ${PROJECT_BINARY_DIR}/package-files)
if(ORVO_PACKAGE_HOMEPAGE)
  set(ORVO_COPYRIGHT_SOURCE "Source: ${ORVO_PACKAGE_HOMEPAGE}\n")
else()
  set(ORVO_COPYRIGHT_SOURCE "")
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in ${orvo_package_files}/copyright
               @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog
               ${orvo_package_files}/changelog.Debian @ONLY)
# Its top entry is the package's version; a release without its entry is stopped here.
file(STRINGS ${orvo_package_files}/changelog.Debian orvo_changelog_top LIMIT_COUNT 1)
if(NOT orvo_changelog_top MATCHES "^orvo-benchmark \\(${PROJECT_VERSION}-1\\) ")
  message(FATAL_ERROR "packaging/debian/changelog begins with \"${orvo_changelog_top}\", not with "
                      "an entry for ${PROJECT_VERSION}-1: add one for this release")
endif()
if(ORVO_GZIP)
  add_custom_command(OUTPUT ${orvo_package_files}/changelog.Debian.gz
    COMMAND ${ORVO_GZIP} -9 -n -c ${orvo_package_files}/changelog.Debian
            > ${orvo_package_files}/changelog.Debian.gz
    DEPENDS ${orvo_package_files}/changelog.Debian
    COMMENT "Compressing the Debian changelog"
    VERBATIM)
  add_custom_target(orvo_package_files ALL DEPENDS ${orvo_package_files}/changelog.Debian.gz)
endif()

# --- The packages --------------------------------------------------------------------------------

# Named for the machine the build is for (arm64 for the cross build), not for the one it runs on;
# where no name is known, CPack names the build machine's (dpkg's for the Debian package).
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" orvo_processor)
if(orvo_processor MATCHES "^(x86_64|amd64)$")
  set(orvo_debian_architecture amd64)
  set(orvo_rpm_architecture x86_64)
elseif(orvo_processor MATCHES "^(aarch64|arm64)$")
  set(orvo_debian_architecture arm64)
  set(orvo_rpm_architecture aarch64)
else()
  message(STATUS "Packages: no architecture name known for ${CMAKE_SYSTEM_PROCESSOR}; "
                 "CPack takes the build machine's")
  set(orvo_debian_architecture "")
  set(orvo_rpm_architecture "")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvo-benchmark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
string(REGEX REPLACE " *<.*" "" CPACK_PACKAGE_VENDOR "${ORVO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_CONTACT ${ORVO_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "network benchmark between cluster nodes, driving iperf3")
# The extended description, one string per line (CPack puts the summary above it in the Debian
# control file and indents each line).
string(JOIN "\n" orvo_description
  "orvo-benchmark measures the network path between two nodes of a cluster."
  "On one node, its network server command starts iperf3 in server mode,"
  "announces the port and prints the statistics of every test run against it;"
  "on another, its network client command runs one reverse-mode test and"
  "prints bandwidth and round-trip statistics as aligned text or as JSON."
  "Inside a Slurm allocation, orvo-mesh measures every ordered pair of the"
  "allocation's nodes with it and prints the bandwidth and round-trip"
  "matrices as text, as JSON or as an SVG heatmap.")
# The tarball, and the folder it holds: orvo-benchmark-VERSION-linux-ARCH, ARCH as Debian names it.
if(orvo_debian_architecture)
  set(CPACK_PACKAGE_FILE_NAME
      ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-linux-${orvo_debian_architecture})
else()
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-linux-${orvo_processor})
endif()
set(CPACK_STRIP_FILES ON)
# CPACK_PACKAGING_INSTALL_PREFIX is left to each generator: /usr for the Debian and RPM packages,
# the tarball's own folder for the tarball.

# The Debian package: orvo-benchmark_VERSION-1_ARCH.deb.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
if(orvo_debian_architecture)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${orvo_debian_architecture})
endif()
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION ${orvo_description})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ORVO_PACKAGE_MAINTAINER})
if(ORVO_PACKAGE_HOMEPAGE)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${ORVO_PACKAGE_HOMEPAGE})
endif()
# The binary is static (src/CMakeLists.txt), so it needs no library: iperf3, which it runs, is
# the one dependency, and the same package installs on every Debian and Ubuntu release.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS iperf3)
# Tab completion in bash needs bash-completion's loader; apt installs it along by default.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
# orvo-mesh runs its tests as Slurm job steps, with srun and scontrol, on a cluster's login or
# compute node; orvo-benchmark alone needs no Slurm.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS slurm-client)

# The RPM package: orvo-benchmark-VERSION-1.ARCH.rpm.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
if(orvo_rpm_architecture)
  set(CPACK_RPM_PACKAGE_ARCHITECTURE ${orvo_rpm_architecture})
endif()
set(CPACK_RPM_PACKAGE_DESCRIPTION ${orvo_description})
set(CPACK_RPM_PACKAGE_LICENSE Apache-2.0)
# Its files are where the shells and man look for them, so it cannot be installed elsewhere.
set(CPACK_PACKAGE_RELOCATABLE OFF)
if(ORVO_PACKAGE_HOMEPAGE)
  set(CPACK_RPM_PACKAGE_URL ${ORVO_PACKAGE_HOMEPAGE})
endif()
# As for the Debian package: iperf3 alone. rpmbuild's own scan of the files is off: it would
# require rtld(GNU_HASH), glibc's dynamic loader, which the static binary never loads.
set(CPACK_RPM_PACKAGE_REQUIRES iperf3)
set(CPACK_RPM_PACKAGE_AUTOREQ OFF)
# Recommends has no CPack variable of its own; this text goes into rpmbuild's package preamble
# as it is. The files are stripped and compressed already, and rpmbuild's own stripping knows
# only the build machine's architecture, so its post-install step is skipped.
set(CPACK_RPM_SPEC_MORE_DEFINE
    "Recommends: bash-completion\nSuggests: slurm\n%define __spec_install_post /bin/true")
# xz, which every RPM release since RHEL 6 reads (rpmbuild's own default is zstd).
set(CPACK_RPM_COMPRESSION_TYPE xz)
# The licence file, marked as one, where RHEL keeps licences.
set(CPACK_RPM_USER_FILELIST "%license /usr/share/licenses/orvo-benchmark/LICENSE")
# Folders the system's own packages hold (filesystem, man-db) are not claimed; the completion
# folders are, as no shell need be installed.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/man /usr/share/man/man1 /usr/share/licenses)

# What each package adds to the staged files, and where its zsh completion goes, by generator.
set(orvo_package_layout ${PROJECT_BINARY_DIR}/cpack_layout.cmake)
file(CONFIGURE OUTPUT ${orvo_package_layout} @ONLY CONTENT [=[
# Written by cmake/packaging.cmake: run by CPack on the staged files of each package before it is
# made (CPACK_GENERATOR names the package's generator).
if(CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/")
  set(CPACK_PACKAGING_INSTALL_PREFIX "")
endif()
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")

# Copies FROM to TO under the staged root, readable by all.
function(stage from to)
  if(NOT EXISTS "${from}")
    message(FATAL_ERROR "${from} is missing: build the target orvo_package_files first")
  endif()
  get_filename_component(folder "${root}/${to}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  file(COPY_FILE "${from}" "${root}/${to}")
  file(CHMOD "${root}/${to}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

# The install rules put the zsh completion where zsh reads it under the build's own prefix
# (/usr/local by default, site-functions), but Debian's zsh reads vendor-completions under /usr,
# and RHEL's zsh, like upstream's, site-functions.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(zsh_folder share/zsh/vendor-completions)
  stage("@orvo_package_files@/copyright" share/doc/orvo-benchmark/copyright)
  stage("@orvo_package_files@/changelog.Debian.gz" share/doc/orvo-benchmark/changelog.Debian.gz)
  stage("@PROJECT_SOURCE_DIR@/packaging/debian/lintian-overrides"
        share/lintian/overrides/orvo-benchmark)
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(zsh_folder share/zsh/site-functions)
  stage("@PROJECT_SOURCE_DIR@/LICENSE" share/licenses/orvo-benchmark/LICENSE)
else()
  set(zsh_folder share/zsh/site-functions)
  stage("@PROJECT_SOURCE_DIR@/README.md" README.md)
  stage("@PROJECT_SOURCE_DIR@/LICENSE" LICENSE)
endif()

foreach(program IN ITEMS orvo-benchmark orvo-mesh)
  file(GLOB_RECURSE staged "${root}/share/zsh/_${program}")
  set(wanted "${root}/${zsh_folder}/_${program}")
  foreach(file IN LISTS staged)
    if(NOT file STREQUAL wanted)
      file(MAKE_DIRECTORY "${root}/${zsh_folder}")
      file(RENAME "${file}" "${wanted}")
      get_filename_component(folder "${file}" DIRECTORY)
      file(GLOB left "${folder}/*")
      if(NOT left)
        file(REMOVE_RECURSE "${folder}")
      endif()
    endif()
  endforeach()
endforeach()
]=])
set(CPACK_PRE_BUILD_SCRIPTS ${orvo_package_layout})

include(CPack)
