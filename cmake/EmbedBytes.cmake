# Writes OUTPUT, a C++ source that defines NAME as a byte array holding FILE,
# and NAME##Size as its length:
#   cmake -DOUTPUT=out.cpp -DNAME=kModule -DFILE=module.wasm -P EmbedBytes.cmake
file(READ ${FILE} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# A line of 24 bytes at a time, for a compiler's and a reader's sake.
string(REGEX REPLACE "((0x..,){24})" "\\1\n  " bytes "${bytes}")
get_filename_component(shown ${FILE} NAME)
file(WRITE ${OUTPUT}.new "// Made by cmake/EmbedBytes.cmake from ${shown}: do not edit.\n"
  "#include <cstddef>\n\n"
  "extern const unsigned char ${NAME}[];\nextern const size_t ${NAME}Size;\n"
  "const unsigned char ${NAME}[] = {\n  ${bytes}\n};\n"
  "const size_t ${NAME}Size = ${size};\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
