# Builds a directory into the program as a read-only file set.
#
# Each file goes in through the assembler's .incbin, so megabytes of browser
# libraries cost a copy, not a compile of hex literals. A generated C++ index
# names every file by its path relative to the directory, with "/" separators.
function(embed_file_set target set_name dir)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
  list(SORT files)
  set(asm "/* generated: the files of ${dir} */\n\t.section .rodata\n")
  set(index "// generated: index of the files of ${dir}\n#include \"config/file_set.h\"\n\nextern \"C\" {\n")
  set(entries "")
  set(n 0)
  foreach(f IN LISTS files)
    file(RELATIVE_PATH rel "${dir}" "${f}")
    if(rel MATCHES "[\"\\\\\n]")
      message(FATAL_ERROR "embed: unsupported file name ${rel}")
    endif()
    set(sym "${set_name}_f${n}")
    string(APPEND asm "\t.balign 16\n\t.globl ${sym}\n${sym}:\n\t.incbin \"${f}\"\n\t.globl ${sym}_end\n${sym}_end:\n\t.byte 0\n")
    string(APPEND index "extern const char ${sym}[];\nextern const char ${sym}_end[];\n")
    string(APPEND entries "    {\"${rel}\", ${sym}, ${sym}_end},\n")
    math(EXPR n "${n} + 1")
  endforeach()
  string(APPEND asm "\t.section .note.GNU-stack,\"\",@progbits\n")
  string(APPEND index "}\n\nnamespace {\nconst EmbeddedFile kFiles[] = {\n${entries}    {nullptr, nullptr, nullptr},\n};\n}  // namespace\n\n")
  string(APPEND index "const FileSet ${set_name}{\"${set_name}\", kFiles, ${n}};\n")

  set(out "${CMAKE_BINARY_DIR}/embed/${set_name}")
  file(CONFIGURE OUTPUT "${out}.S" CONTENT "${asm}" @ONLY)
  file(CONFIGURE OUTPUT "${out}_index.cpp" CONTENT "${index}" @ONLY)
  set_source_files_properties("${out}.S" PROPERTIES OBJECT_DEPENDS "${files}")
  add_library(${target} STATIC "${out}.S" "${out}_index.cpp")
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
endfunction()

# What the server sends for each file of a set embedded above, prepared at
# build time by the precompress tool: an entity tag from the content and,
# for text files, the gzip form, in a library holding the table that
# src/web/static_variants.h declares. Rebuilt whenever a file changes.
function(precompress_file_set target set_name dir tool)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
  list(SORT files)
  set(out "${CMAKE_BINARY_DIR}/embed/${set_name}_variants")
  add_custom_command(
    OUTPUT "${out}.S" "${out}.cpp"
    COMMAND ${tool} ${set_name} ${dir} ${out} ${files}
    DEPENDS ${tool} ${files}
    COMMENT "Compressing the files of ${dir}"
    VERBATIM)
  add_library(${target} STATIC "${out}.S" "${out}.cpp")
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
endfunction()
