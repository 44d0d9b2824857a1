// The page's start-up script as a classic deferred script. A module script on the page costs the web view a module
// graph before the load event (about as much as the rest of the page's loading); a deferred classic script runs at
// the same point (after the page is parsed, before DOMContentLoaded, in order with the stylesheet), so the first
// screen is still drawn before the first paint.
//
// The modules fetched later (the workspace, the drawer, the search) stay modules and import the start-up code's
// bindings (the clock, the bridge's listeners, later.js, start) as before, from a small link module instead of the
// start-up chunk: the start-up script, wrapped so that nothing of it lands in the global scope, fetches the link
// module and hands it its bindings before its first import() of a later module goes out. The start-up chunk's
// exports are functions, classes and constants only, so the bindings handed over are the ones it keeps using.
//
// The rewriting happens as each chunk is rendered, before the minifier and before the file names' content hashes
// are computed, so every name is the hash of what is served.
import { createHash } from 'node:crypto';
import { posix } from 'node:path';

const PREFIX = '$dc'; // the names the wrapper adds; the chunk must not use any
const IDENTIFIER = /^[A-Za-z_$][\w$]*$/;

// Every node below `node`, depth first, with its parent's key.
function* nodes(node) {
  if (!node || typeof node !== 'object') return;
  if (Array.isArray(node)) {
    for (const n of node) yield* nodes(n);
    return;
  }
  if (typeof node.type === 'string') yield node;
  for (const [key, value] of Object.entries(node)) {
    if (key !== 'type' && value && typeof value === 'object') yield* nodes(value);
  }
}

function applyEdits(code, edits) {
  let out = code;
  for (const { start, end, text } of [...edits].sort((a, b) => b.start - a.start)) {
    out = out.slice(0, start) + text + out.slice(end);
  }
  return out;
}

// The link module for the start-up chunk's export names: its source and its file name beside the chunks.
export function linkModule(exportNames, dir = 'assets') {
  for (const name of exportNames) {
    if (!IDENTIFIER.test(name) || name === 'default') throw new Error(`the start-up chunk exports ${JSON.stringify(name)}`);
  }
  const list = exportNames.join(', ');
  const source =
    '// The start-up script\'s bindings that the modules fetched later import, handed over before they are fetched.\n' +
    (exportNames.length ? `export let ${list};\n` : '') +
    `export default function (${PREFIX}Shared) {\n  ({ ${list} } = ${PREFIX}Shared);\n}\n`;
  const hash = createHash('sha256').update(source).digest('base64url').slice(0, 8);
  return { source, fileName: posix.join(dir, `link-${hash}.js`) };
}

// The start-up chunk as a classic script: its exports handed to the link module, each import() of a later module
// made after the hand-over, the whole in a strict function of its own.
export function entryScript(code, ast, linkSpecifier) {
  const fail = (what) => {
    throw new Error(`the start-up chunk ${what}; it cannot run as a classic script`);
  };
  if (code.includes(PREFIX)) fail(`uses a name starting with ${PREFIX}`);
  const kinds = new Map(); // top-level name -> 'const' | 'function' | 'class' | 'let' | 'var'
  const exported = []; // [local, exported]
  const edits = [];
  for (const statement of ast.body) {
    switch (statement.type) {
      case 'ImportDeclaration':
        fail('imports another chunk');
        break;
      case 'ExportNamedDeclaration':
        if (statement.source || statement.declaration) fail('has an export other than a list of its own names');
        for (const s of statement.specifiers) exported.push([s.local.name, s.exported.name ?? s.exported.value]);
        edits.push({ start: statement.start, end: statement.end, text: '' });
        break;
      case 'ExportDefaultDeclaration':
      case 'ExportAllDeclaration':
        fail('has a default or star export');
        break;
      case 'FunctionDeclaration':
        kinds.set(statement.id.name, 'function');
        break;
      case 'ClassDeclaration':
        kinds.set(statement.id.name, 'class');
        break;
      case 'VariableDeclaration':
        for (const d of statement.declarations) {
          for (const n of nodes(d.id)) if (n.type === 'Identifier') kinds.set(n.name, statement.kind);
        }
        break;
    }
  }
  for (const [local, name] of exported) {
    const kind = kinds.get(local);
    if (kind !== 'const' && kind !== 'function' && kind !== 'class') fail(`exports ${local} (${kind ?? 'undeclared'})`);
    if (!IDENTIFIER.test(name)) fail(`exports the name ${JSON.stringify(name)}`);
  }
  for (const n of nodes(ast)) {
    if (n.type === 'MetaProperty') fail('uses import.meta');
    if (n.type === 'ImportExpression') {
      if (!code.startsWith('import', n.start)) fail('has an import() the parser placed wrongly');
      edits.push({ start: n.start, end: n.start, text: `${PREFIX}Link().then(() => ` });
      edits.push({ start: n.end, end: n.end, text: ')' });
    }
  }
  const handed = exported.map(([local, name]) => (local === name ? local : `${name}: ${local}`)).join(', ');
  return (
    '(function () {\n' +
    '"use strict";\n' +
    `let ${PREFIX}Linking = null;\n` +
    `function ${PREFIX}Link() {\n` +
    `  return (${PREFIX}Linking ??= import(${JSON.stringify(linkSpecifier)}).then(\n` +
    `    (${PREFIX}Module) => ${PREFIX}Module.default({ ${handed} }),\n` +
    `    (${PREFIX}Error) => {\n      ${PREFIX}Linking = null;\n      throw ${PREFIX}Error;\n    }));\n` +
    '}\n' +
    applyEdits(code, edits) +
    '\n})();\n'
  );
}

// A later chunk's static imports of the start-up chunk, pointed at the link module.
export function relinkImports(code, ast, entrySpecifier, linkSpecifier) {
  const edits = [];
  for (const statement of ast.body) {
    if (!statement.source || statement.source.value !== entrySpecifier) continue;
    if (statement.type !== 'ImportDeclaration') {
      throw new Error(`a chunk re-exports the start-up chunk (${statement.type})`);
    }
    if (statement.specifiers.some((s) => s.type !== 'ImportSpecifier')) {
      throw new Error('a chunk imports the start-up chunk other than by name');
    }
    edits.push({ start: statement.source.start, end: statement.source.end, text: JSON.stringify(linkSpecifier) });
  }
  for (const n of nodes(ast)) {
    if (n.type === 'ImportExpression' && n.source?.value === entrySpecifier) {
      throw new Error('a chunk imports the start-up chunk with import()');
    }
  }
  return applyEdits(code, edits);
}

const specifier = (from, to) => `./${posix.relative(posix.dirname(from), to)}`;

// The Vite plugin: the entry chunk becomes the classic script, the later chunks import the link module, the link
// module is written beside them, and the page loads the script with defer.
export function classicEntry() {
  let link = null;
  const entryOf = (chunks) => {
    const entries = Object.values(chunks).filter((c) => c.isEntry);
    if (entries.length !== 1) throw new Error(`expected one entry chunk, found ${entries.length}`);
    return entries[0];
  };
  return {
    name: 'dovecask-classic-entry',
    apply: 'build',
    renderStart() {
      link = null;
    },
    renderChunk(code, chunk, options, meta) {
      const entry = entryOf(meta.chunks);
      link ??= linkModule(entry.exports, posix.dirname(entry.fileName));
      const ast = this.parse(code);
      if (chunk.isEntry) {
        const script = entryScript(code, ast, specifier(chunk.fileName, link.fileName));
        this.parse(script); // a top-level await, say, fails here rather than in the page
        return { code: script, map: null };
      }
      return {
        code: relinkImports(code, ast, specifier(chunk.fileName, entry.fileName), specifier(chunk.fileName, link.fileName)),
        map: null,
      };
    },
    // After Vite's own, which writes index.html.
    generateBundle: {
      order: 'post',
      handler(options, bundle) {
        const entry = entryOf(bundle);
        link ??= linkModule(entry.exports, posix.dirname(entry.fileName));
        this.emitFile({ type: 'asset', fileName: link.fileName, source: link.source });
        const page = bundle['index.html'];
        if (!page) this.error('no index.html in the bundle');
        const moduleTag = `<script type="module" crossorigin src="/${entry.fileName}"></script>`;
        const html = String(page.source);
        if (html.split(moduleTag).length !== 2) {
          this.error(`index.html does not load /${entry.fileName} once as a module`);
        }
        page.source = html.replace(moduleTag, `<script defer src="/${entry.fileName}"></script>`);
      },
    },
  };
}
