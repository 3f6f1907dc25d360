# Dependencies run one way: app -> protocol, firmware, device; firmware -> device.
# The simulated bus (simbus) sits beside app: it plugs into device and firmware,
# which never name it. Run as a build step (cmake -P) so that an include
# pointing the wrong way fails the build:
#   device    includes nothing of app, protocol, firmware or simbus
#   protocol  includes nothing of app, firmware or simbus
#   firmware  includes nothing of app, protocol or simbus
#   simbus    includes nothing of app or protocol
# none of these includes a widget or the generated window header, and no file
# under src/ (app included) includes the simulators (sim/) or the tests (tests/).
# SOURCE_DIR names the tree to check.
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "CheckLayout.cmake: set SOURCE_DIR to the tree to check")
endif()
set(widget_pattern "#include[ \t]*[<\"](QtWidgets/|QtGui/|ui_|Q(Widget|MainWindow|Application|GuiApplication|Dialog|MessageBox|FileDialog|PushButton|Label|LineEdit|SpinBox|DoubleSpinBox|ComboBox|AbstractButton|AbstractSlider|PlainTextEdit|ProgressBar)[>\"])")
# folder|widgets refused (yes/no)|include prefixes refused...
set(rules
  "app|no|sim/|tests/"
  "device|yes|sim/|tests/|app/|protocol/|firmware/|simbus/"
  "protocol|yes|sim/|tests/|app/|firmware/|simbus/"
  "firmware|yes|sim/|tests/|app/|protocol/|simbus/"
  "simbus|yes|sim/|tests/|app/|protocol/")
set(failures "")
foreach(rule IN LISTS rules)
  string(REPLACE "|" ";" parts "${rule}")
  list(POP_FRONT parts folder no_widgets)
  file(GLOB_RECURSE files "${SOURCE_DIR}/src/${folder}/*.h" "${SOURCE_DIR}/src/${folder}/*.cpp")
  foreach(f IN LISTS files)
    file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include")
    foreach(line IN LISTS lines)
      set(bad FALSE)
      foreach(refused IN LISTS parts)
        if(line MATCHES "#[ \t]*include[ \t]*[\"<](\\./|\\.\\./)*${refused}")
          set(bad TRUE)
        endif()
      endforeach()
      if(no_widgets AND line MATCHES "${widget_pattern}")
        set(bad TRUE)
      endif()
      if(bad)
        string(APPEND failures "  ${f}: ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()
# A folder under src/ that no rule names would escape the check.
file(GLOB folders LIST_DIRECTORIES true "${SOURCE_DIR}/src/*")
foreach(f IN LISTS folders)
  get_filename_component(name "${f}" NAME)
  if(IS_DIRECTORY "${f}" AND NOT name MATCHES "^(app|device|protocol|firmware|simbus)$")
    string(APPEND failures "  ${f}: a folder the layout check has no rule for\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "Includes that point the wrong way or reach for widgets:\n${failures}")
endif()
