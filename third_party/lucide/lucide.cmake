# Outline icons from npm lucide-static, installed into the build tree on first configure and
# built into quibbet_ui as resources under :/icons/<name>.svg. Only the names listed in
# icons.txt are embedded.
set(QUIBBET_LUCIDE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(QUIBBET_LUCIDE_WORK ${CMAKE_BINARY_DIR}/lucide)
set(QUIBBET_LUCIDE_ICONS_DIR ${QUIBBET_LUCIDE_WORK}/node_modules/lucide-static/icons)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${QUIBBET_LUCIDE_DIR}/icons.txt ${QUIBBET_LUCIDE_DIR}/package-lock.json)

# The icon names must be known when configuring, so the install runs now rather than at build.
file(MAKE_DIRECTORY ${QUIBBET_LUCIDE_WORK})
file(COPY_FILE ${QUIBBET_LUCIDE_DIR}/package-lock.json ${QUIBBET_LUCIDE_WORK}/package-lock.json ONLY_IF_DIFFERENT)
file(COPY_FILE ${QUIBBET_LUCIDE_DIR}/package.json ${QUIBBET_LUCIDE_WORK}/package.json ONLY_IF_DIFFERENT)
if(NOT EXISTS ${QUIBBET_LUCIDE_ICONS_DIR}
   OR ${QUIBBET_LUCIDE_DIR}/package-lock.json IS_NEWER_THAN ${QUIBBET_LUCIDE_WORK}/node_modules/.package-lock.json)
  find_program(QUIBBET_NPM npm REQUIRED)
  message(STATUS "Installing the icon set (npm ci in ${QUIBBET_LUCIDE_WORK})")
  execute_process(COMMAND ${QUIBBET_NPM} ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${QUIBBET_LUCIDE_WORK} RESULT_VARIABLE npm_result)
  if(NOT npm_result EQUAL 0 OR NOT EXISTS ${QUIBBET_LUCIDE_ICONS_DIR})
    message(FATAL_ERROR "npm ci of the icon set failed in ${QUIBBET_LUCIDE_WORK}")
  endif()
endif()

file(STRINGS ${QUIBBET_LUCIDE_DIR}/icons.txt lucide_lines)
set(QUIBBET_LUCIDE_FILES)
foreach(line IN LISTS lucide_lines)
  string(STRIP "${line}" name)
  if(name STREQUAL "" OR name MATCHES "^#")
    continue()
  endif()
  if(NOT EXISTS ${QUIBBET_LUCIDE_ICONS_DIR}/${name}.svg)
    message(FATAL_ERROR "icons.txt names ${name}, which lucide-static does not have")
  endif()
  list(APPEND QUIBBET_LUCIDE_FILES ${QUIBBET_LUCIDE_ICONS_DIR}/${name}.svg)
endforeach()

function(quibbet_add_icons target)
  qt_add_resources(${target} quibbet_icons PREFIX /icons BASE ${QUIBBET_LUCIDE_ICONS_DIR}
    FILES ${QUIBBET_LUCIDE_FILES})
endfunction()
