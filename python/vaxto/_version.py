# The one place the version is written: the package reads it, pip's metadata comes from it and
# CMake's project(VERSION) parses this line, so the library and the package cannot disagree.
__version__ = "0.1.0"
