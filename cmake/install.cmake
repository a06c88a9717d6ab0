# `cmake --install` (and `make install`): the program for the current user, in the layout the
# updater writes under $XDG_DATA_HOME/app.tolvex.ulo (versions/<version>, `current`), with the
# launcher ~/.local/bin/ulo, the desktop entry and the icons (scripts/user-install). Only the
# user's own folders are written, so the install prefix is not used. `make uninstall` removes it.
install(CODE "
  if(NOT \"\$ENV{DESTDIR}\" STREQUAL \"\")
    message(FATAL_ERROR \"this install is for the current user and writes only into their folders: DESTDIR is not used\")
  endif()
  execute_process(
    COMMAND bash \"${PROJECT_SOURCE_DIR}/scripts/user-install\" install
            --program \"$<TARGET_FILE:ulo>\" --helper \"$<TARGET_FILE:ulo-voice-model>\" --ort \"${ULO_ORT_DIR}\"
    RESULT_VARIABLE ulo_install_rc)
  if(NOT ulo_install_rc EQUAL 0)
    message(FATAL_ERROR \"the install for the current user failed\")
  endif()
")
