brimor_tests(jinja jinja)
# The differential test renders its corpus with python3-jinja2 as well, through reference.py.
target_compile_definitions(
  jinja_test PRIVATE BRIMOR_JINJA_CORPUS="${PROJECT_SOURCE_DIR}/tests/jinja/corpus"
                     BRIMOR_JINJA_REFERENCE="${PROJECT_SOURCE_DIR}/tests/jinja/reference.py")
# The engine's side of fuzz/jinja_differential.py.
add_executable(jinja_render ${PROJECT_SOURCE_DIR}/tests/jinja/render/jinja_render.cpp)
target_link_libraries(jinja_render PRIVATE jinja)
# A short round of random templates against python3-jinja2, with a fixed seed so that a run says
# the same each time; longer rounds with other seeds find what to add to the corpus.
add_test(NAME jinja.DifferentialFuzzRound
         COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/fuzz/jinja_differential.py $<TARGET_FILE:jinja_render>
                 --seconds 20 --seed 1)
set_tests_properties(jinja.DifferentialFuzzRound PROPERTIES LABELS jinja TIMEOUT 120)
