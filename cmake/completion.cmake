# Shell completion scripts for bash, zsh and fish, written at build time by the built program
# itself (so they always match its command tree) and installed where each shell looks by itself.

# Debian's zsh reads vendor-completions under /usr and site-functions under /usr/local, the
# folder upstream zsh reads under its own prefix; anything else may be set here.
set(ORVO_ZSH_COMPLETION_DIR "" CACHE STRING
    "Folder for the zsh completion under the install prefix (empty: chosen by the prefix)")
if(ORVO_ZSH_COMPLETION_DIR)
  set(orvo_zsh_completion_dir ${ORVO_ZSH_COMPLETION_DIR})
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(orvo_zsh_completion_dir ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
else()
  set(orvo_zsh_completion_dir ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
endif()
# For the test that installs into a temporary prefix.
set_property(GLOBAL PROPERTY ORVO_ZSH_COMPLETION_DIR ${orvo_zsh_completion_dir})

# A cross build runs its programs through the emulator the toolchain file names, if any.
if(NOT CMAKE_CROSSCOMPILING OR CMAKE_CROSSCOMPILING_EMULATOR)
  set(orvo_completion_dir ${CMAKE_CURRENT_BINARY_DIR}/completion)
  file(MAKE_DIRECTORY ${orvo_completion_dir})
  set(orvo_completion_files)
  foreach(program IN ITEMS orvo-benchmark orvo-mesh)
    foreach(shell IN ITEMS bash zsh fish)
      set(script ${orvo_completion_dir}/${program}.${shell})
      add_custom_command(OUTPUT ${script}
        COMMAND ${program} completion ${shell} > ${script}
        DEPENDS ${program}
        COMMENT "Writing the ${shell} completion script of ${program}"
        VERBATIM)
      list(APPEND orvo_completion_files ${script})
    endforeach()

    install(FILES ${orvo_completion_dir}/${program}.bash
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
            RENAME ${program})
    install(FILES ${orvo_completion_dir}/${program}.zsh
            DESTINATION ${orvo_zsh_completion_dir}
            RENAME _${program})
    install(FILES ${orvo_completion_dir}/${program}.fish
            DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d
            RENAME ${program}.fish)
  endforeach()
  add_custom_target(orvo_completion_scripts ALL DEPENDS ${orvo_completion_files})
endif()
