// Building elements. Text from outside the page (device names, stored settings, error sentences) only ever goes
// in as text: nothing here parses markup.

// el('button.primary', {type: 'button'}, 'Create') : the tag with its classes, attributes (a value of false or
// null is left out; "hidden", "disabled" and the like take true) and children (strings become text nodes).
export function el(spec, attrs = {}, ...children) {
  const [tag, ...classes] = spec.split('.');
  const node = document.createElement(tag || 'div');
  if (classes.length) node.className = classes.join(' ');
  for (const [name, value] of Object.entries(attrs)) {
    if (value === false || value === null || value === undefined) continue;
    if (name === 'value' || name === 'maxLength') node[name] = value;
    else node.setAttribute(name, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(typeof child === 'string' ? document.createTextNode(child) : child);
  }
  return node;
}

export const root = (id) => document.getElementById(id);

// Replaces the whole current screen.
export function show(...nodes) {
  root('app').replaceChildren(...nodes);
}

// The brand block: the icon (decorative) and the name.
export function brand() {
  return el('div.brand', {}, el('img', { src: '/icon.png', alt: '', width: 40, height: 40 }), el('span', {}, 'DoveCask'));
}
