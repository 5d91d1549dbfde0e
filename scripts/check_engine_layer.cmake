# Fails when a file of the engines (ENGINE_DIR) includes a header of the client library: the
# engines take what they need of the client as arguments (an EngineContext), so that the client
# can sit on top of them.
file(GLOB_RECURSE engine_files "${ENGINE_DIR}/*.cpp" "${ENGINE_DIR}/*.hpp")
set(offending "")
foreach(file IN LISTS engine_files)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]client/")
  foreach(line IN LISTS lines)
    list(APPEND offending "${file}: ${line}")
  endforeach()
endforeach()
if(offending)
  list(JOIN offending "\n  " listed)
  message(FATAL_ERROR "The engines must not include client headers:\n  ${listed}")
endif()
