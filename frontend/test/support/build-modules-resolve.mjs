// Resolve hook: a bare package name that node cannot find from the importing file is looked up from the build's
// npm folder instead.
let fallbackParent;

export function initialize(parent) {
  fallbackParent = parent;
}

export async function resolve(specifier, context, next) {
  try {
    return await next(specifier, context);
  } catch (e) {
    const bare = !/^(?:\.|\/|[a-z]+:)/.test(specifier);
    if (!bare || e?.code !== 'ERR_MODULE_NOT_FOUND' || !fallbackParent) throw e;
    return next(specifier, { ...context, parentURL: fallbackParent });
  }
}
