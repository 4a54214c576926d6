# Writes OUTPUT, a C++ source that defines each of NAMES as a character array
# holding the matching file of FILES, as it is:
#   cmake -DOUTPUT=out.cpp -DNAMES=kA,kB -DFILES=a.html,b.js -P EmbedText.cmake
string(REPLACE "," ";" NAMES "${NAMES}")
string(REPLACE "," ";" FILES "${FILES}")
set(delimiter "orlune_text")
set(source "// Made by cmake/EmbedText.cmake from the files named below: edit those.\n")
foreach(name file IN ZIP_LISTS NAMES FILES)
  file(READ ${file} text)
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} holds the raw string's delimiter")
  endif()
  get_filename_component(shown ${file} NAME)
  string(APPEND source "\n// ${shown}\nextern const char ${name}[];\n"
         "const char ${name}[] = R\"${delimiter}(${text})${delimiter}\";\n")
endforeach()
file(WRITE ${OUTPUT}.new "${source}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
