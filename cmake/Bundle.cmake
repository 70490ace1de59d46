# Lays out a Linux application bundle in the build tree: the launcher as `corvanta`, the full
# shell beside it as `corvanta-shell`, the server `corvanta-server`, the page bridge's
# web-process part in `webkit-extension/` (where the shell loads it from, beside itself), the
# icons, and the marker that names the folder as this application's bundle (identifier and
# version). The product and
# the test bundles both come from here, so they have one shape.
#
#   corvanta_bundle(<target> DIR <folder> SHELL <executable target> SERVER <file>
#                   [SERVER_DEPENDS <target>] VERSION <version> IDENTIFIER <identifier>)
#
# The launcher is the `corvanta` target of this build; it hands off on the socket of the
# build's identifier, so IDENTIFIER must be that one.
set(CORVANTA_BUNDLE_ICONS 32x32.png 128x128.png 128x128@2x.png icon.png)
# The application's icon in a hicolor tree at every size desktops ask for, drawn at build time:
# the window's icons, the tray item's pixels, and what the packages and the desktop entry script
# install.
set(CORVANTA_HICOLOR_SIZES 16 24 32 48 64 128 256 512)

function(corvanta_bundle target)
  cmake_parse_arguments(B "" "DIR;SHELL;SERVER;SERVER_DEPENDS;VERSION;IDENTIFIER" "" ${ARGN})
  if(NOT B_IDENTIFIER STREQUAL CORVANTA_IDENTIFIER)
    message(FATAL_ERROR "the bundle ${B_DIR} needs a launcher built for ${B_IDENTIFIER}")
  endif()
  # The same text the shell's marker writer produces.
  file(GENERATE OUTPUT ${B_DIR}/corvanta-bundle.json
       CONTENT "{\n  \"identifier\": \"${B_IDENTIFIER}\",\n  \"version\": \"${B_VERSION}\"\n}\n")
  set(icon_sources "")
  set(icon_outputs "")
  foreach(icon IN LISTS CORVANTA_BUNDLE_ICONS)
    list(APPEND icon_sources ${PROJECT_SOURCE_DIR}/icons/${icon})
    list(APPEND icon_outputs ${B_DIR}/icons/${icon})
  endforeach()
  set(hicolor_outputs "")
  foreach(size IN LISTS CORVANTA_HICOLOR_SIZES)
    list(APPEND hicolor_outputs ${B_DIR}/icons/hicolor/${size}x${size}/apps/${B_IDENTIFIER}.png)
  endforeach()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_custom_command(
    OUTPUT ${hicolor_outputs}
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tools/gen/make_icons.py --hicolor
            ${B_DIR}/icons ${B_IDENTIFIER}
    DEPENDS ${PROJECT_SOURCE_DIR}/tools/gen/make_icons.py
    COMMENT "Drawing the icons of ${B_DIR}"
    VERBATIM)
  set(linux_dir ${PROJECT_SOURCE_DIR}/packaging/linux)
  set(desktop_outputs ${B_DIR}/desktop-entry ${B_DIR}/share/${B_IDENTIFIER}.desktop.in)
  add_custom_command(
    OUTPUT ${desktop_outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${B_DIR}/share
    COMMAND ${CMAKE_COMMAND} -E copy ${linux_dir}/desktop-entry ${B_DIR}/desktop-entry
    COMMAND ${CMAKE_COMMAND} -E copy ${linux_dir}/corvanta.desktop.in
            ${B_DIR}/share/${B_IDENTIFIER}.desktop.in
    DEPENDS ${linux_dir}/desktop-entry ${linux_dir}/corvanta.desktop.in
    VERBATIM)
  set(programs ${B_DIR}/corvanta ${B_DIR}/corvanta-shell ${B_DIR}/corvanta-server)
  set(extension_commands "")
  set(extension_depends "")
  if(TARGET corvanta_web_extension)
    list(APPEND programs ${B_DIR}/webkit-extension/libcorvanta-page-bridge.so)
    set(extension_commands
        COMMAND ${CMAKE_COMMAND} -E make_directory ${B_DIR}/webkit-extension
        COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:corvanta_web_extension>
                ${B_DIR}/webkit-extension/libcorvanta-page-bridge.so)
    set(extension_depends corvanta_web_extension)
  endif()
  add_custom_command(
    OUTPUT ${programs} ${icon_outputs}
    ${extension_commands}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${B_DIR}/icons
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:corvanta> ${B_DIR}/corvanta
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${B_SHELL}> ${B_DIR}/corvanta-shell
    COMMAND ${CMAKE_COMMAND} -E copy ${B_SERVER} ${B_DIR}/corvanta-server
    COMMAND ${CMAKE_COMMAND} -E copy ${icon_sources} ${B_DIR}/icons/
    DEPENDS corvanta ${B_SHELL} ${B_SERVER_DEPENDS} ${B_SERVER} ${icon_sources}
            ${extension_depends}
    COMMENT "Laying out the bundle ${B_DIR}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${programs} ${icon_outputs} ${hicolor_outputs}
                                          ${desktop_outputs})
endfunction()
