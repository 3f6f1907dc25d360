# Runs cmake/CheckLayout.cmake on small trees made here, one per case: a
# tree whose includes all point the allowed way passes, and each tree with
# one planted bad include is refused with that file named.
#   cmake -DPROJECT_ROOT=<project> -DWORK=<scratch folder> -P TestCheckLayout.cmake
cmake_minimum_required(VERSION 3.25)
set(check "${PROJECT_ROOT}/cmake/CheckLayout.cmake")
file(REMOVE_RECURSE "${WORK}")

# A tree with every folder of src/ and only includes the layout allows.
function(make_tree dir)
  file(WRITE "${dir}/src/device/uPort.h" "#pragma once\n#include <QString>\n")
  file(WRITE "${dir}/src/protocol/uReply.h" "#pragma once\n#include \"device/uPort.h\"\n")
  file(WRITE "${dir}/src/firmware/uFlash.cpp" "#include \"device/uPort.h\"\n#include <QObject>\n")
  file(WRITE "${dir}/src/simbus/uBus.cpp" "#include \"device/uPort.h\"\n#include \"firmware/uFlash.h\"\n")
  file(WRITE "${dir}/src/app/main.cpp"
    "#include <QApplication>\n#include \"app/uWindow.h\"\n#include \"protocol/uReply.h\"\n"
    "#include \"firmware/uFlash.h\"\n#include \"simbus/uBus.h\"\n#include \"ui_uWindow.h\"\n")
endfunction()

set(failures "")
# Each case: name|file under src/|line planted in it ("" for the clean tree)
# [|what the refusal must name under src/, when not the file].
set(cases
  "clean||"
  "device includes a simulator|device/uBad.cpp|#include \"sim/uVirtualController.h\""
  "app includes test support|app/uBad.cpp|#include \"tests/support/WaitFor.h\""
  "protocol reaches sim by a relative path|protocol/uBad.h|#include \"../../sim/uFakeSysfs.h\""
  "firmware includes sim with angle brackets|firmware/uBad.cpp|#  include <sim/uEp0Server.h>"
  "firmware includes the simulated bus|firmware/uBad.cpp|#include \"simbus/uSimulatedBus.h\""
  "device includes the simulated bus|device/uBad.cpp|#include \"simbus/uDfuTransportSimBus.h\""
  "device includes firmware|device/uBad.h|#include \"firmware/STDFU.h\""
  "simbus includes app|simbus/uBad.cpp|#include \"app/uFrmMain.h\""
  "simbus includes a widget|simbus/uBad.cpp|#include <QWidget>"
  "a folder without a rule|extra/uBad.cpp|#include \"device/uPort.h\"|extra")
set(index 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 name)
  list(GET parts 1 file)
  list(GET parts 2 line)
  set(named "${file}")
  list(LENGTH parts count)
  if(count GREATER 3)
    list(GET parts 3 named)
  endif()
  math(EXPR index "${index} + 1")
  set(dir "${WORK}/${index}")
  make_tree("${dir}")
  if(file)
    file(WRITE "${dir}/src/${file}" "// planted\n${line}\n")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${dir} -P ${check}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT file)
    if(NOT rc EQUAL 0)
      string(APPEND failures "${name}: refused a tree it should pass:\n${err}\n")
    endif()
  elseif(rc EQUAL 0)
    string(APPEND failures "${name}: passed a tree with '${line}' in src/${file}\n")
  elseif(NOT err MATCHES "src/${named}")
    string(APPEND failures "${name}: refused, but did not name src/${named}:\n${err}\n")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
if(failures)
  message(FATAL_ERROR "The layout check judged wrongly:\n${failures}")
endif()
message(STATUS "layout check: ${index} trees judged as expected")
