// Lets node find the npm packages that the build installed in its own tree (DC_NPM_DIR), so that the source tree
// needs no node_modules. Loaded with --import (NODE_OPTIONS) by the ctest that runs the unit tests.
import { register } from 'node:module';
import { pathToFileURL } from 'node:url';

const dir = process.env.DC_NPM_DIR;
if (dir) register('./build-modules-resolve.mjs', import.meta.url, { data: pathToFileURL(`${dir}/package.json`).href });
