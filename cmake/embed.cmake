# Writes a text file as a C++ raw string literal, for a source to #include:
#   cmake -DIN=file -DOUT=file.inc -P embed.cmake
# The file is rewritten only when its text changes.
file(READ "${IN}" text)
string(FIND "${text}" ")EMBEDDED\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the literal's closing delimiter")
endif()
set(literal "R\"EMBEDDED(${text})EMBEDDED\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" before)
  if(before STREQUAL literal)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${literal}")
