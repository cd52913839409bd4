# Desktop integration installed by `cmake --install`: the menu entry and the
# application icon in the hicolor theme (the window sets the same icon name).
include(GNUInstallDirs)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/velmoran-access.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 32 128 256)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/icons/velmoran-access-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME velmoran-access.png)
endforeach()
