# The shell scripts of scripts/, each test a bash program that exits 0 when it passes and 77 when
# this machine cannot run it.
foreach(name install names postgres_folder)
  add_test(NAME scripts.${name} COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/${name}_test.sh ${PROJECT_SOURCE_DIR})
  set_tests_properties(scripts.${name} PROPERTIES LABELS scripts TIMEOUT 120 SKIP_RETURN_CODE 77)
endforeach()
