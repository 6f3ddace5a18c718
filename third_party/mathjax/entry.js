// TeX to SVG for the program's JavaScript engine (QJSEngine): no DOM, no loader, no timers.
// esbuild bundles this file into one IIFE script that defines the global `QuibbetMath`.
import {mathjax} from 'mathjax-full/js/mathjax.js';
import {TeX} from 'mathjax-full/js/input/tex.js';
import {SVG} from 'mathjax-full/js/output/svg.js';
import {liteAdaptor} from 'mathjax-full/js/adaptors/liteAdaptor.js';
import {RegisterHTMLHandler} from 'mathjax-full/js/handlers/html.js';
import {AllPackages} from 'mathjax-full/js/input/tex/AllPackages.js';

const adaptor = liteAdaptor();
RegisterHTMLHandler(adaptor);

// Without noerrors and noundefined a bad formula throws instead of drawing red boxes, so the
// caller can show the source text.
const tex = new TeX({
  packages: AllPackages.filter((name) => name !== 'noerrors' && name !== 'noundefined'),
  formatError: (jax, err) => { throw err; },
});
const svg = new SVG({fontCache: 'none'});
const doc = mathjax.document('', {InputJax: tex, OutputJax: svg});

// Returns {svg} or {error}. Every call starts with fresh \newcommand definitions and labels.
export function typeset(source, display) {
  try {
    tex.reset();
    const node = doc.convert(String(source), {display: !!display, em: 16, ex: 8, containerWidth: 1280});
    return {svg: adaptor.innerHTML(node)};
  } catch (err) {
    return {error: String(err && err.message ? err.message : err)};
  }
}
