# The packages' changelog (packaging/changelog, in the form of debian/changelog): its newest
# entry must be of the project's version, and its date is the date of what the build writes
# from the sources (the manual page), so that the same sources give the same files.
#   halvane_changelog_date(<changelog> <variable>)   sets <variable> to 2027-01-04
function(halvane_changelog_date changelog out_var)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
  file(STRINGS ${changelog} _lines)
  list(GET _lines 0 _head)
  if(NOT _head MATCHES "^halvane-bridge \\(([^)]+)\\) [^;]+; urgency=")
    message(FATAL_ERROR "${changelog}: the first line must start an entry: "
      "\"halvane-bridge (<version>) <distribution>; urgency=<urgency>\"")
  endif()
  if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "${changelog}: the newest entry is of version ${CMAKE_MATCH_1}, the project ${PROJECT_VERSION} "
      "(HALVANE_VERSION in cmake/halvane_cmakeConfig.cmake): add an entry for it")
  endif()
  # The entry's last line: " -- Name <address>  Mon, 04 Jan 2027 12:00:00 +0000".
  set(_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^ -- .+ <.+>  [A-Z][a-z][a-z], ([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
      set(_day ${CMAKE_MATCH_1})
      set(_year ${CMAKE_MATCH_3})
      list(FIND _months ${CMAKE_MATCH_2} _month)
      if(_month LESS 0)
        break()
      endif()
      math(EXPR _month "${_month} + 1")
      foreach(_part _day _month)
        string(LENGTH "${${_part}}" _digits)
        if(_digits EQUAL 1)
          string(PREPEND ${_part} 0)
        endif()
      endforeach()
      set(${out_var} "${_year}-${_month}-${_day}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${changelog}: the newest entry has no last line of the form "
    "\" -- Name <address>  Mon, 04 Jan 2027 12:00:00 +0000\"")
endfunction()
