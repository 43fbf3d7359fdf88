# Lays out the tool plugins ("clipboard", "notes", "nav", "screenshot") in a plugins folder: each folder gets the tool
# program copied in as "<id>-plugin" (a copy, not a link: the host refuses a program that leads out of
# its folder) and a plugin.json when it has none (one the user or the host changed is kept).
#
#   cmake -DPROGRAM=<tolvane-pelora-tool> -DPLUGINS_DIR=<dir> -DVERSION=<x.y.z> -P ToolPluginLayout.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var PROGRAM PLUGINS_DIR VERSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "ToolPluginLayout.cmake needs -D${var}=")
  endif()
endforeach()

function(lay_out id name scopes width height)
  set(dir "${PLUGINS_DIR}/${id}")
  file(MAKE_DIRECTORY "${dir}")
  file(COPY_FILE "${PROGRAM}" "${dir}/${id}-plugin" ONLY_IF_DIFFERENT)
  file(CHMOD "${dir}/${id}-plugin" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
  if(NOT EXISTS "${dir}/plugin.json")
    file(WRITE "${dir}/plugin.json" "{
  \"id\": \"${id}\",
  \"internal_id\": \"${id}\",
  \"name\": \"${name}\",
  \"version\": \"${VERSION}\",
  \"description\": \"苇集 · ${name}\",
  \"author\": \"tolvane-pelora\",
  \"category\": \"tool\",
  \"binary\": \"${id}-plugin\",
  \"config\": {},
  \"enabled\": true,
  \"data_scopes\": [${scopes}],
  \"ui_mode\": \"window\",
  \"window\": {\"width\": ${width}, \"height\": ${height}, \"min_width\": 360, \"min_height\": 480, \"resizable\": true}
}
")
  endif()
endfunction()

lay_out(clipboard "剪贴板" "\"history\"" 480 720)
lay_out(notes "笔记" "\"notes\"" 1100 760)
lay_out(nav "网址导航" "\"links\"" 1100 760)
lay_out(screenshot "截图" "" 900 700)
