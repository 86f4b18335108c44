# orvex_module(<name> DEPS <dep>...)
#
# Declares the static library orvex_<name> from every .cpp file of the calling directory.
# A dep that names another module (base, http, chat, ...) links orvex_<dep>; anything else
# (fmt::fmt, Boost::headers, ...) is linked as it is. The module list is recorded for the
# layering check (tests/layering): a source may include headers only of its own module and
# of the modules it lists.
#
# Text resources: every prompts/*.md file of the module becomes a constant in the generated
# header "<name>/prompts.h" (namespace orvex::<name>::prompts; foo_bar.md -> kFooBar).
function(orvex_module name)
  cmake_parse_arguments(M "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(orvex_${name} STATIC ${srcs} ${M_SOURCES})
  target_include_directories(orvex_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  set(modules "")
  foreach(dep ${M_DEPS})
    if(TARGET orvex_${dep})
      target_link_libraries(orvex_${name} PUBLIC orvex_${dep})
      list(APPEND modules ${dep})
    elseif(dep MATCHES "::" OR TARGET ${dep})
      target_link_libraries(orvex_${name} PUBLIC ${dep})
    else()
      message(FATAL_ERROR "orvex_module(${name}): unknown dependency '${dep}' "
                          "(modules are declared in layer order in src/CMakeLists.txt)")
    endif()
  endforeach()
  orvex_warnings(orvex_${name})
  set_property(GLOBAL APPEND PROPERTY ORVEX_MODULES ${name})
  set_property(GLOBAL PROPERTY ORVEX_MODULE_DEPS_${name} "${modules}")
  if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/prompts)
    orvex_embed_texts(orvex_${name} ${name} ${CMAKE_CURRENT_SOURCE_DIR}/prompts)
  endif()
endfunction()

# orvex_embed_texts(<target> <module> <dir>): the *.md files of dir as string constants in
# the generated header <module>/prompts.h, rewritten only when a text changes.
function(orvex_embed_texts target module dir)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/generated)
  file(GLOB texts CONFIGURE_DEPENDS ${dir}/*.md)
  list(SORT texts)
  string(CONCAT header
    "// Generated from src/${module}/prompts; do not edit.\n#pragma once\n\n"
    "#include <string_view>\n\nnamespace orvex::${module}::prompts {\n\n")
  foreach(file ${texts})
    get_filename_component(stem ${file} NAME_WE)
    string(REPLACE "_" ";" words ${stem})
    set(constant "k")
    foreach(word ${words})
      string(SUBSTRING ${word} 0 1 first)
      string(SUBSTRING ${word} 1 -1 rest)
      string(TOUPPER ${first} first)
      string(APPEND constant ${first}${rest})
    endforeach()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(READ ${file} text)
    if(text MATCHES "\\)orvex_text\"")
      message(FATAL_ERROR "${file}: holds the raw-string delimiter")
    endif()
    string(APPEND header
      "inline constexpr std::string_view ${constant} = R\"orvex_text(${text})orvex_text\";\n\n")
  endforeach()
  string(APPEND header "}  // namespace orvex::${module}::prompts\n")
  file(WRITE ${gen}/${module}/prompts.h.tmp "${header}")
  configure_file(${gen}/${module}/prompts.h.tmp ${gen}/${module}/prompts.h COPYONLY)
  target_include_directories(${target} PRIVATE ${gen})
endfunction()

# Writes the module map for the layering check: one line "<module>: <deps>" per module.
function(orvex_write_module_map file)
  get_property(modules GLOBAL PROPERTY ORVEX_MODULES)
  set(text "")
  foreach(m ${modules})
    get_property(deps GLOBAL PROPERTY ORVEX_MODULE_DEPS_${m})
    string(REPLACE ";" " " deps "${deps}")
    string(APPEND text "${m}: ${deps}\n")
  endforeach()
  file(WRITE ${file}.tmp "${text}")
  configure_file(${file}.tmp ${file} COPYONLY)
endfunction()
