# Writes a C++ source that holds every file under a folder as bytes, so the inspector's page
# needs no files at run time. Run with:
#   cmake -DUI_DIR=<folder> -DOUT=<file.cpp> -P embed_ui.cmake
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${UI_DIR}" "${UI_DIR}/*")
list(SORT files)

set(body "// Generated from the ui folder by embed_ui.cmake; do not edit.\n")
string(APPEND body "#include \"internal/inspector/ui_files.h\"\n\nnamespace ironwharf::inspector {\nnamespace {\n")
set(table "")
set(i 0)
string(REPEAT "[0-9a-f]" 32 line)
foreach(f IN LISTS files)
  file(READ "${UI_DIR}/${f}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  # Sixteen bytes to a line; a trailing zero keeps empty files legal as arrays.
  string(REGEX REPLACE "(${line})" "\\1\n" bytes "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
  string(APPEND body "const unsigned char file${i}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"${f}\", file${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "const EmbeddedFile kFiles[] = {\n${table}    {{}, nullptr, 0}};\n}  // namespace\n\n")
string(APPEND body "std::span<const EmbeddedFile> UIFiles() { return {kFiles, ${i}}; }\n\n")
string(APPEND body "}  // namespace ironwharf::inspector\n")

# Rewrite only on a change, so that an unchanged folder does not rebuild anything.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL body)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${body}")
