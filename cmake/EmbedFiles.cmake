# Turns every file below ROOT into a C++ source OUT that defines
#   std::span<const NAMESPACE::EmbeddedFile> NAMESPACE::FUNC()   (NAMESPACE: pelora::shell::detail unless given)
# with one entry per file ("/" + its path below ROOT), sorted by path. The bytes are pulled in by the
# assembler's .incbin (fast for large bundles); each file's MD5 is written into the source as well,
# so a changed file changes the source and no compiler cache can hand back stale bytes. A missing or
# empty ROOT gives an empty table. OUT is rewritten only when its text changes.
#
#   cmake -DROOT=<dir> -DOUT=<file.cpp> -DFUNC=<name> [-DHEADER=<h> -DNAMESPACE=<ns> -DPREFIX=<p> -DEXCLUDE=<dir>]
#         -P EmbedFiles.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var ROOT OUT FUNC)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "EmbedFiles.cmake needs -D${var}=")
  endif()
endforeach()
# Optional: the header that declares EmbeddedFile and the namespace FUNC is defined in.
if(NOT DEFINED HEADER)
  set(HEADER "shell/assets.h")
endif()
if(NOT DEFINED NAMESPACE)
  set(NAMESPACE "pelora::shell::detail")
endif()
# Optional: a path prefix for every entry ("/vendor" lists "/vendor/<path>").
if(NOT DEFINED PREFIX)
  set(PREFIX "")
endif()

set(files)
if(IS_DIRECTORY "${ROOT}")
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${ROOT}" "${ROOT}/*")
  # Optional: a subfolder of ROOT left out (the pages of another program).
  if(DEFINED EXCLUDE AND NOT EXCLUDE STREQUAL "")
    list(FILTER files EXCLUDE REGEX "^${EXCLUDE}/")
  endif()
  list(SORT files)
endif()

function(c_escape out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(asm "")
set(decls "")
set(entries "")
set(digests "")
set(i 0)
foreach(rel ${files})
  set(abs "${ROOT}/${rel}")
  file(MD5 "${abs}" md5)
  set(sym "pelora_embed_${FUNC}_${i}")
  # The path is escaped twice: once for the assembler's string, once for the C++ literal around it.
  c_escape(asm_path "${abs}")
  c_escape(asm_path "${asm_path}")
  c_escape(c_rel "${PREFIX}/${rel}")
  string(APPEND asm "    \".globl ${sym}_begin\\n.hidden ${sym}_begin\\n.globl ${sym}_end\\n.hidden ${sym}_end\\n\"\n")
  string(APPEND asm "    \".balign 16\\n${sym}_begin:\\n.incbin \\\"${asm_path}\\\"\\n${sym}_end:\\n.byte 0\\n\"\n")
  string(APPEND decls "extern \"C\" const unsigned char ${sym}_begin[];\nextern \"C\" const unsigned char ${sym}_end[];\n")
  string(APPEND entries "      {\"${c_rel}\", ${sym}_begin, ${sym}_end},\n")
  string(APPEND digests "    \"${md5} ${c_rel}\",\n")
  math(EXPR i "${i} + 1")
endforeach()

set(text "// Generated from ${ROOT} by cmake/EmbedFiles.cmake. Do not edit.\n")
string(APPEND text "#include <span>\n\n#include \"${HEADER}\"\n\n")
if(files)
  string(APPEND text "__asm__(\n    \".pushsection .rodata.pelora_embed,\\\"a\\\",@progbits\\n\"\n${asm}    \".popsection\\n\");\n\n")
  string(APPEND text "${decls}\n")
  string(APPEND text "namespace {\n// Contents fingerprint: a changed file must change this source.\n[[maybe_unused]] const char* const kDigests[] = {\n${digests}};\n}  // namespace\n\n")
endif()
string(APPEND text "namespace ${NAMESPACE} {\n\nstd::span<const EmbeddedFile> ${FUNC}() {\n")
if(files)
  string(APPEND text "  static const EmbeddedFile kFiles[] = {\n${entries}  };\n  return kFiles;\n")
else()
  string(APPEND text "  return {};\n")
endif()
string(APPEND text "}\n\n}  // namespace ${NAMESPACE}\n")

file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
