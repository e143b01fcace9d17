# pw_build_time(OUT) - the time of this build in the banner's date form, in UTC:
# "Wed Mar  2 12:44:41 UTC 2022" (the day padded with a blank, as date(1) writes it).
#
# string(TIMESTAMP) takes SOURCE_DATE_EPOCH from the environment when it is set, so a
# reproducible build (Debian's package builds set it) tells the same time on every machine;
# otherwise it is the clock at configure time. One call, so the fields cannot straddle a second.
#
#   cmake -P cmake/build_time.cmake    prints the value on standard output
function(pw_build_time out)
  string(TIMESTAMP stamp "%a %b %d %H:%M:%S %Y" UTC)
  string(REGEX REPLACE "^([A-Za-z]+ [A-Za-z]+) 0" "\\1  " stamp "${stamp}")
  string(REGEX REPLACE " ([0-9]+)$" " UTC \\1" stamp "${stamp}")
  set(${out} "${stamp}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  pw_build_time(stamp)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${stamp}")
endif()
