# Finds the Python interpreter and headers the module is built for, and pybind11; sets
# `found_var` to ON when all are there. Debian's pybind11 and pytest belong to /usr/bin/python3,
# while a python3 that comes first on PATH (pyenv, conda) usually has neither, so /usr/bin/python3
# is preferred unless Python_EXECUTABLE is given (setup.py passes the interpreter running pip).
macro(quor_find_python found_var)
  if(NOT Python_EXECUTABLE AND EXISTS /usr/bin/python3)
    set(Python_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Python interpreter of the module")
  endif()
  find_package(Python 3.7 QUIET COMPONENTS Interpreter Development.Module)
  if(Python_FOUND)
    find_package(pybind11 2.6 CONFIG QUIET)
  endif()
  if(Python_FOUND AND pybind11_FOUND)
    set(${found_var} ON)
    message(STATUS "Python module for ${Python_EXECUTABLE} (pybind11 ${pybind11_VERSION})")
  else()
    set(${found_var} OFF)
    message(STATUS "No Python module: pybind11 or the Python headers not found")
  endif()
endmacro()
