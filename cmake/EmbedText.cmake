# talvo_embed_text(OUT_HEADER NAMESPACE NAME INPUT): writes a header that holds the text of INPUT
# as `inline constexpr std::string_view NAME` in NAMESPACE, as a raw string literal. The build
# fails if the text could end the literal.
function(talvo_embed_text out_header ns name input)
  file(READ ${input} _text)
  string(FIND "${_text}" ")TALVO_EMBED\"" _clash)
  if(NOT _clash EQUAL -1)
    message(FATAL_ERROR "${input} contains the embedding delimiter")
  endif()
  set(_content "// Generated from ${input}; edit that file instead.\n#pragma once\n#include <string_view>\n\nnamespace ${ns} {\ninline constexpr std::string_view ${name} = R\"TALVO_EMBED(${_text})TALVO_EMBED\";\n}\n")
  if(EXISTS ${out_header})
    file(READ ${out_header} _old)
  endif()
  if(NOT "${_old}" STREQUAL "${_content}")
    file(WRITE ${out_header} "${_content}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input})
endfunction()
