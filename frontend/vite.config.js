// Vite builds the page into the build tree: the output folder comes on the command line, and the icon, drawn at
// build time, from the folder that DC_PUBLIC_DIR names. The config imports nothing, so that it loads without a
// node_modules beside it.
export default {
  root: import.meta.dirname,
  publicDir: process.env.DC_PUBLIC_DIR || false,
  cacheDir: process.env.DC_VITE_CACHE_DIR || undefined,
  logLevel: 'warn',
  build: {
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        // Letters, digits, "-" and "_" in the eight-character content hash of the asset names.
        hashCharacters: 'base64',
      },
    },
  },
};
