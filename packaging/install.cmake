# Desktop integration, installed with the window (component "window"): the menu
# entry, the icon in the hicolor theme (the window sets the same icon name), the
# file type of .cry documents and the AppStream metadata for software centres.
include(GNUInstallDirs)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/velmoran-access.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT window)
foreach(size 16 24 32 48 64 128 256)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/icons/velmoran-access-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME velmoran-access.png COMPONENT window)
endforeach()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/icons/velmoran-access.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT window)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/velmoran-access.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages COMPONENT window)
if(VELMORAN_UPDATE_CHECK)
  set(VELMORAN_UPDATE_CHECK_TEXT
      "At start the window asks the maker's version service once whether a newer version "
      "exists, and offers it in a banner with a download button.")
else()
  set(VELMORAN_UPDATE_CHECK_TEXT
      "Built from the same sources, the window asks the maker's version service once at start "
      "whether a newer version exists. This build leaves that check out: its updates come from "
      "the package manager.")
endif()
string(JOIN "" VELMORAN_UPDATE_CHECK_TEXT ${VELMORAN_UPDATE_CHECK_TEXT})
configure_file(${CMAKE_CURRENT_LIST_DIR}/com.example.velmoran.access.metainfo.xml.in
               ${PROJECT_BINARY_DIR}/packaging/com.example.velmoran.access.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/com.example.velmoran.access.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT window)
