// The owner of a shared precompiled header (cmake/pch.cmake): it compiles the header and nothing of its own.
