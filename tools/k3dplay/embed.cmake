# Turns the page's template and script into C++ strings: cmake -DOUT=file.cpp
# -DFILES="NAME=path|NAME=path" -P embed.cmake
string(REPLACE "|" ";" FILES "${FILES}")
set(text "// Made by embed.cmake from the page's files; edit those.\nnamespace k3dplay {\n")
foreach(entry ${FILES})
  string(REGEX MATCH "^([A-Za-z0-9_]+)=(.*)$" _ "${entry}")
  set(name "${CMAKE_MATCH_1}")
  file(READ "${CMAKE_MATCH_2}" body)
  string(FIND "${body}" ")k3dpage\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${CMAKE_MATCH_2} holds the raw string's end marker")
  endif()
  # The page's policy allows its inline script and style by their hashes.
  string(SHA256 digest "${body}")
  string(APPEND text "extern const char* const ${name};\n"
         "const char* const ${name} = R\"k3dpage(${body})k3dpage\";\n"
         "extern const char* const ${name}Sha256;\n"
         "const char* const ${name}Sha256 = \"${digest}\";\n")
endforeach()
string(APPEND text "}  // namespace k3dplay\n")
# Rewritten only when it changes, so that nothing rebuilds for nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
