// The shared precompiled header of the tests and fuzz targets (cmake/pch.cmake): the libraries' headers, gtest,
// and the fixture paths' declarations that every test unit reads first.
#pragma once

#include "library.hpp"

#include <gtest/gtest.h>

#include "../test_paths.hpp"
