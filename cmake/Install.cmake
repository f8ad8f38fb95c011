# `cmake --install`: the shell as a desktop program. The binary goes to bin/, its manual page
# to share/man/man1/, the desktop entry named by the identifier to share/applications/, and the
# icons to the hicolor theme by size, each named by the identifier, which is also the entry's
# icon name. icon.ico is for Windows.
include(GNUInstallDirs)

find_program(TALVO_GZIP gzip REQUIRED)
# Compresses a generated file beside itself as <file>.gz, at the highest level and without a
# time stamp in the header, so that the same input always gives the same bytes. The result is
# made by the default build.
function(talvo_gzip file)
  get_filename_component(_name ${file} NAME)
  add_custom_command(OUTPUT ${file}.gz
                     COMMAND ${TALVO_GZIP} -9 -n -k -f ${file}
                     DEPENDS ${file} VERBATIM)
  string(MAKE_C_IDENTIFIER "talvo_gzip_${_name}" _target)
  add_custom_target(${_target} ALL DEPENDS ${file}.gz)
endfunction()

set(TALVO_PACKAGE_DESCRIPTION "Talvo desktop standalone — orvanel")

install(TARGETS talvo-orvanel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

configure_file(${CMAKE_SOURCE_DIR}/cmake/talvo-orvanel.1.in ${TALVO_GENERATED_DIR}/talvo-orvanel.1
               @ONLY)
talvo_gzip(${TALVO_GENERATED_DIR}/talvo-orvanel.1)
install(FILES ${TALVO_GENERATED_DIR}/talvo-orvanel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

configure_file(${CMAKE_SOURCE_DIR}/cmake/desktop-entry.desktop.in
               ${TALVO_GENERATED_DIR}/${TALVO_IDENTIFIER}.desktop @ONLY)
install(FILES ${TALVO_GENERATED_DIR}/${TALVO_IDENTIFIER}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# file in desktop-icons/ and its size in pixels
set(_icons 32x32.png 32x32 128x128.png 128x128 128x128@2x.png 256x256 icon.png 512x512)
while(_icons)
  list(POP_FRONT _icons _file _size)
  install(FILES ${CMAKE_SOURCE_DIR}/desktop-icons/${_file}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}/apps
          RENAME ${TALVO_IDENTIFIER}.png)
endwhile()
