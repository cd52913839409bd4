# The manual page, the shell completions and the documentation.
#
# Install components: "cli" (the executable, its manual page, completions and
# documentation), packaged as velmoran-access; "window" (the window module and
# the desktop integration from install.cmake), packaged as
# velmoran-access-window (debian/*.install name the files of each package).
include(GNUInstallDirs)

set(velmoran_packaging_dir ${CMAKE_CURRENT_LIST_DIR})
set(velmoran_packaging_out ${PROJECT_BINARY_DIR}/packaging)

# ---- manual page (scdoc source), compressed as Debian installs manual pages ----
find_program(SCDOC_EXECUTABLE scdoc)
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(velmoran_manual_source ${PROJECT_SOURCE_DIR}/docs/manual/velmoran-access.1.scd)
set(velmoran_manual_page ${velmoran_packaging_out}/velmoran-access.1)
set(velmoran_packaging_outputs)
if(SCDOC_EXECUTABLE)
  add_custom_command(
    OUTPUT ${velmoran_manual_page} ${velmoran_manual_page}.gz
    COMMAND ${CMAKE_COMMAND} -DSCDOC=${SCDOC_EXECUTABLE} -DGZIP=${GZIP_EXECUTABLE}
            -DINPUT=${velmoran_manual_source} -DOUTPUT=${velmoran_manual_page}.gz
            -DVERSION=${PROJECT_VERSION}
            -P ${velmoran_packaging_dir}/compress.cmake
    DEPENDS ${velmoran_manual_source} ${velmoran_packaging_dir}/compress.cmake
    COMMENT "Building the manual page velmoran-access(1)"
    VERBATIM)
  list(APPEND velmoran_packaging_outputs ${velmoran_manual_page}.gz)
  install(FILES ${velmoran_manual_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT cli)
else()
  message(WARNING "scdoc not found: the manual page is not built (bash scripts/setup.sh installs it)")
endif()

add_custom_target(velmoran_packaging_files ALL DEPENDS ${velmoran_packaging_outputs})

# ---- documentation: the README (a user's guide to both faces) and the licence ----
# The Debian package leaves LICENSE out: its copyright file holds the licence.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velmoran-access COMPONENT cli)

# ---- shell completions ----
install(FILES ${velmoran_packaging_dir}/completions/velmoran-access.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME velmoran-access COMPONENT cli)
install(FILES ${velmoran_packaging_dir}/completions/_velmoran-access
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT cli)
install(FILES ${velmoran_packaging_dir}/completions/velmoran-access.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d COMPONENT cli)
