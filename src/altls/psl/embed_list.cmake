# Writes OUT, a C++ source holding the text of the Public Suffix List at LIST as the byte array
# veln_public_suffix_list. When the list's header carries no "// VERSION:" line, one naming
# VERSION (the distribution package's version) is put in front, so that notices can say which
# snapshot refused a zone.
file(READ "${LIST}" text)
if(NOT text MATCHES "// VERSION:" AND VERSION)
  set(text "// VERSION: ${VERSION}\n${text}")
endif()
string(LENGTH "${text}" size)
file(WRITE "${OUT}.tmp" "${text}")
file(READ "${OUT}.tmp" hex HEX)
file(REMOVE "${OUT}.tmp")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" hex "${hex}")
file(WRITE "${OUT}" "// Generated from ${LIST}; do not edit.\n"
  "extern \"C\" const unsigned char veln_public_suffix_list[] = {\n${hex}0};\n"
  "extern \"C\" const unsigned long veln_public_suffix_list_size = ${size};\n")
