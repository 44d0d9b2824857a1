// Vite builds the page into the build tree: the output folder comes on the command line, and the icon, drawn at
// build time, from the folder that DC_PUBLIC_DIR names. The config imports nothing but its own tool (which imports
// only node's), so that it loads without a node_modules beside it; the page's packages (the search's stemmer) are
// found in the build's npm folder, which DC_NPM_DIR names. The start-up script is built as a classic deferred script
// (tools/classic-entry.mjs).
import { classicEntry } from './tools/classic-entry.mjs';

const npm = process.env.DC_NPM_DIR;
const fromBuildNpm = {
  name: 'dovecask-build-npm',
  async resolveId(source, importer, options) {
    if (!npm || importer === undefined || /^(?:\.|\/|[a-z]+:|\0)/.test(source)) return null;
    const found = await this.resolve(source, importer, { ...options, skipSelf: true });
    return found ?? this.resolve(source, `${npm}/package.json`, { ...options, skipSelf: true });
  },
};

export default {
  plugins: [fromBuildNpm, classicEntry()],
  root: import.meta.dirname,
  publicDir: process.env.DC_PUBLIC_DIR || false,
  cacheDir: process.env.DC_VITE_CACHE_DIR || undefined,
  logLevel: 'warn',
  build: {
    emptyOutDir: true,
    assetsInlineLimit: 0,
    // The modules that come later are fetched by import() alone: no preload links added to the page.
    modulePreload: false,
    rollupOptions: {
      output: {
        // Letters, digits, "-" and "_" in the eight-character content hash of the asset names.
        hashCharacters: 'base64',
        // The search (with its stemmer), shared by the workspace and the AI drawer, is a module of its own, under a
        // name of its own rather than its entry file's "index".
        manualChunks: (id) => (/\/src\/search\/|\/node_modules\/stemmer\//.test(id) ? 'search' : undefined),
      },
    },
  },
};
