# Each program's --help text lives in one file beside its main, <program>.help. The build turns
# it into a header the program prints (`#include "usage.h"`, `kUsage`) and, when a man page
# template <program>.1.in sits beside it, into the program's man page: the template's @HELP@
# stands for the help text, set as preformatted roff. So --help and the man page never drift.
#   offlinealgo_usage(target [DIR])  DIR: where the files sit, relative to this CMakeLists.txt
function(offlinealgo_usage target)
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARGC GREATER 1)
    set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${ARGV1})
  endif()
  set(help ${dir}/${target}.help)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/${target})
  file(READ ${help} OFFLINEALGO_HELP_TEXT)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${help})
  set(OFFLINEALGO_HELP_NAME ${target})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/usage.h.in ${out}/usage.h @ONLY)
  target_include_directories(${target} PRIVATE ${out})

  set(man_in ${dir}/${target}.1.in)
  if(EXISTS ${man_in})
    # roff: a backslash is \e, and a line may not start with a control character.
    string(REPLACE "\\" "\\e" HELP "${OFFLINEALGO_HELP_TEXT}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" HELP "${HELP}")
    set(VERSION ${PROJECT_VERSION})
    configure_file(${man_in} ${PROJECT_BINARY_DIR}/man/man1/${target}.1 @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/man/man1/${target}.1
      DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${target})
  endif()
endfunction()
