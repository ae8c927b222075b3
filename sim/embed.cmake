# Turns the default scenario into a C++ string constant.
file(READ ${INPUT} text)
file(WRITE ${OUTPUT} "// Generated from default_scenario.json\nconst char kDefaultScenarioJson[] = R\"qvnsim_json(${text})qvnsim_json\";\n")
