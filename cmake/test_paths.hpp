// Where a test finds its fixtures: DC_TESTDATA_DIR (the component's testdata/) and DC_SOURCE_DIR (the checkout).
// The values live in a small generated file per test executable, so that this header, and every object that
// includes it, is the same in every checkout.
#pragma once

extern const char* const dc_testdata_dir_value;
extern const char* const dc_source_dir_value;

#define DC_TESTDATA_DIR dc_testdata_dir_value
#define DC_SOURCE_DIR dc_source_dir_value
