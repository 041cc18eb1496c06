# Run as a build step of each layer target (cmake -P): fails when a file of the layer includes
# a header of a layer it may not use, or reaches out of its folder with "..". The include roots
# already keep such a header from being found; this names the file, the line and what the
# layer may use, and catches a relative path, which the compiler resolves from the including
# file's own folder without looking at any root.
#
#   -DLAYER=name -DFOLDERS=a;b -DALLOWED=a;b;c -DSOURCE_DIR=platform/src -DSTAMP=file
# Every folder of platform/src that some layer owns counts as a layer folder; an include of a
# path whose first component is not one (a public header, a system header) is not judged.
foreach(var LAYER FOLDERS ALLOWED SOURCE_DIR STAMP LAYER_FOLDERS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_layer_includes: ${var} not set")
  endif()
endforeach()

set(problems "")
foreach(folder ${FOLDERS})
  file(GLOB files ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cc)
  foreach(file ${files})
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include")
    foreach(line ${lines})
      if(NOT line MATCHES "#[ \t]*include[ \t]*[\"<]([^\">]*)[\">]")
        continue()
      endif()
      set(path ${CMAKE_MATCH_1})
      file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
      if(path MATCHES "(^|/)\\.\\.(/|$)")
        string(APPEND problems "  ${shown}: #include \"${path}\": no \"..\" in an include\n")
        continue()
      endif()
      if(NOT path MATCHES "^([^/]+)/")
        continue()
      endif()
      set(first ${CMAKE_MATCH_1})
      list(FIND LAYER_FOLDERS ${first} is_layer)
      list(FIND ALLOWED ${first} allowed)
      if(is_layer GREATER -1 AND allowed EQUAL -1)
        string(APPEND problems "  ${shown}: #include \"${path}\": ${first}/ is not below ${LAYER}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(problems)
  string(REPLACE ";" ", " allowed_text "${ALLOWED}")
  message(FATAL_ERROR "Layer ${LAYER} includes outside what it may use (${allowed_text}):\n"
                      "${problems}See platform/README.md, \"Layers\".")
endif()
file(TOUCH ${STAMP})
