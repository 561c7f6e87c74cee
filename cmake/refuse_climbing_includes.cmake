# cmake -D "FILES=a;b" -P refuse_climbing_includes.cmake: fails naming every #include in FILES
# whose path climbs out of its folder with "..".
set(found "")
foreach(file ${FILES})
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*\\.\\.")
  foreach(line ${lines})
    string(APPEND found "\n  ${file}: ${line}")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "The module's sources include by folder (\"sample/voice.h\"), not by \"..\":${found}")
endif()
