# The manual page, the shell completions and the Debian packages.
#
# Install components: "cli" (the executable, its manual page and completions)
# becomes the package velmoran-access; "window" (the window module and the
# desktop integration from install.cmake) becomes velmoran-access-window.
# Anything installed with COMPONENT window lands in the second package.
include(GNUInstallDirs)

set(velmoran_packaging_dir ${CMAKE_CURRENT_LIST_DIR})
set(velmoran_packaging_out ${PROJECT_BINARY_DIR}/packaging)
set(velmoran_doc_dir ${CMAKE_INSTALL_DATADIR}/doc)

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
            -P ${velmoran_packaging_dir}/compress.cmake
    DEPENDS ${velmoran_manual_source} ${velmoran_packaging_dir}/compress.cmake
    COMMENT "Building the manual page velmoran-access(1)"
    VERBATIM)
  list(APPEND velmoran_packaging_outputs ${velmoran_manual_page}.gz)
  install(FILES ${velmoran_manual_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT cli)
else()
  message(WARNING "scdoc not found: the manual page is not built (bash scripts/setup.sh installs it)")
endif()

# ---- Debian changelog (a native package: changelog.gz), one copy per package ----
configure_file(${velmoran_packaging_dir}/debian/changelog.in ${velmoran_packaging_out}/changelog
               @ONLY)
add_custom_command(
  OUTPUT ${velmoran_packaging_out}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -DGZIP=${GZIP_EXECUTABLE} -DINPUT=${velmoran_packaging_out}/changelog
          -DOUTPUT=${velmoran_packaging_out}/changelog.gz
          -P ${velmoran_packaging_dir}/compress.cmake
  DEPENDS ${velmoran_packaging_out}/changelog ${velmoran_packaging_dir}/compress.cmake
  COMMENT "Compressing the Debian changelog"
  VERBATIM)
list(APPEND velmoran_packaging_outputs ${velmoran_packaging_out}/changelog.gz)
add_custom_target(velmoran_packaging_files ALL DEPENDS ${velmoran_packaging_outputs})

set(velmoran_components cli)
if(VELMORAN_BUILD_GUI)
  list(APPEND velmoran_components window)
endif()
set(velmoran_package_cli velmoran-access)
set(velmoran_package_window velmoran-access-window)
foreach(component IN LISTS velmoran_components)
  install(FILES ${velmoran_packaging_dir}/debian/copyright ${velmoran_packaging_out}/changelog.gz
          DESTINATION ${velmoran_doc_dir}/${velmoran_package_${component}} COMPONENT ${component})
endforeach()


# ---- shell completions ----
install(FILES ${velmoran_packaging_dir}/completions/velmoran-access.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME velmoran-access COMPONENT cli)
install(FILES ${velmoran_packaging_dir}/completions/_velmoran-access
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT cli)
install(FILES ${velmoran_packaging_dir}/completions/velmoran-access.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d COMPONENT cli)

# ---- Debian packages (cpack, or the "package" target) ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmoran-access)
set(CPACK_PACKAGE_VENDOR Velmoran)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Velmoran Access developers <access@velmoran.example.com>")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_COMPONENTS_ALL ${velmoran_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://velmoran.example.com/access)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_CLI_PACKAGE_NAME ${velmoran_package_cli})
set(CPACK_DEBIAN_CLI_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_CLI_DESCRIPTION
    "describe and decrypt password-encrypted .cry documents
Velmoran Access opens password-encrypted .cry documents, on their own or as
the single .cry entry of a .zip archive, sealed with AES-256-GCM or
ChaCha20-Poly1305 under a key derived with PBKDF2 or Argon2id.
.
This package holds the command line: 'info' describes a document without a
password, 'decrypt' writes the original file. The desktop window is in the
package velmoran-access-window.")

set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME ${velmoran_package_window})
set(CPACK_DEBIAN_WINDOW_PACKAGE_SECTION x11)
set(CPACK_COMPONENT_WINDOW_DEPENDS cli)
set(CPACK_COMPONENT_WINDOW_DESCRIPTION
    "desktop window for decrypting .cry documents
Velmoran Access opens password-encrypted .cry documents, on their own or as
the single .cry entry of a .zip archive.
.
This package holds the desktop window started by 'velmoran-access' without
arguments or by 'velmoran-access open FILE': drop or choose a document, read
its description, type the password and decrypt. It adds the menu entry, the
icons, the .cry file type for the file managers' Open With menus and the
AppStream metadata.")

include(CPack)
