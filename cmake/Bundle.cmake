# Lays out a Linux application bundle in the build tree: the shell executable as `corvanta`, the
# server `corvanta-server` beside it, the icons, and the marker that names the folder as this
# application's bundle (identifier and version). The product and the test bundles both come from
# here, so they have one shape.
#
#   corvanta_bundle(<target> DIR <folder> SHELL <executable target> SERVER <file>
#                   [SERVER_DEPENDS <target>] VERSION <version> IDENTIFIER <identifier>)
set(CORVANTA_BUNDLE_ICONS 32x32.png 128x128.png 128x128@2x.png icon.png)

function(corvanta_bundle target)
  cmake_parse_arguments(B "" "DIR;SHELL;SERVER;SERVER_DEPENDS;VERSION;IDENTIFIER" "" ${ARGN})
  # The same text the shell's marker writer produces.
  file(GENERATE OUTPUT ${B_DIR}/corvanta-bundle.json
       CONTENT "{\n  \"identifier\": \"${B_IDENTIFIER}\",\n  \"version\": \"${B_VERSION}\"\n}\n")
  set(icon_sources "")
  set(icon_outputs "")
  foreach(icon IN LISTS CORVANTA_BUNDLE_ICONS)
    list(APPEND icon_sources ${PROJECT_SOURCE_DIR}/icons/${icon})
    list(APPEND icon_outputs ${B_DIR}/icons/${icon})
  endforeach()
  add_custom_command(
    OUTPUT ${B_DIR}/corvanta ${B_DIR}/corvanta-server ${icon_outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${B_DIR}/icons
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${B_SHELL}> ${B_DIR}/corvanta
    COMMAND ${CMAKE_COMMAND} -E copy ${B_SERVER} ${B_DIR}/corvanta-server
    COMMAND ${CMAKE_COMMAND} -E copy ${icon_sources} ${B_DIR}/icons/
    DEPENDS ${B_SHELL} ${B_SERVER_DEPENDS} ${B_SERVER} ${icon_sources}
    COMMENT "Laying out the bundle ${B_DIR}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${B_DIR}/corvanta ${B_DIR}/corvanta-server ${icon_outputs})
endfunction()
