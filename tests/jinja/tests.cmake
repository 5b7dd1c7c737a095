brimor_tests(jinja jinja)
